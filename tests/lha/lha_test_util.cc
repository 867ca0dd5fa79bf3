#include "lha/lha_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/format.h"
#include "host/host_list.h"
#include "host/platform.h"
#include "lha/lha_archive.h"
#include "lha/lha_context.h"
#include "util/strings.h"

namespace kvarc::testing {

namespace fs = std::filesystem;

bool OpenAsLha(ArcHandle* h, const std::string& path) {
  std::memset(h, 0, sizeof *h);
  host::File f = host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting);
  if (!f.IsOpen()) return false;
  h->archive_type = ARC_TYPE_LHA;
  h->read_only = 1;
  CopyBounded(h->archive_path, path);
  h->archive_file = f.Release();
  host::ListCreate(&h->entry_list);
  return LhaFormat().Open(*h, path);
}

Extraction ExtractInto(ArcHandle* h, std::string_view name, const fs::path& dir) {
  const std::string n(name);
  ArcFindData find{};
  find.entry_name = n.c_str();
  Extraction out;
  kvArcExtract(h, &find, dir.c_str());
  out.status = h->status;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (out.output) ADD_FAILURE() << "more than one file from " << n;
    out.output = ReadFile(e.path());
    fs::remove(e.path());
  }
  return out;
}

void ForgetWalks(ArcHandle* h) {
  if (LhaContext* ctx = ContextAs<LhaContext>(*h)) ctx->NoteArchiveChanged();
}

}  // namespace kvarc::testing
