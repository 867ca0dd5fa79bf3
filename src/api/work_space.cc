// The handle's private work directory for temporary files.
#include <array>
#include <string>
#include <string_view>

#include "api/generic.h"
#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "util/strings.h"

namespace kvarc {
namespace {

constexpr std::string_view kWorkDirPrefix = "KVT";
// The prefixes of the temporary files the library leaves in a work directory.
constexpr std::array<std::string_view, 5> kTempPrefixes = {"ZIP", "HPX", "UUE", "UUT", "LHA"};

std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void SetWorkSpace(ArcHandle* h, const char* directory) {
  if (!h) return;
  const std::string given = directory ? directory : "";
  std::string base;
  if (h->work_dir[0] == '\0' && given.empty()) {
    base = host::TempDirectory();
  } else if (!given.empty() && host::DirectoryExists(given) && given.size() <= kMaxNameChars) {
    base = given;
  } else if (!given.empty()) {
    base = host::CreateDirectory(given) ? given : host::TempDirectory();
  }
  std::string work = host::CreateTempDirectory(base, kWorkDirPrefix).value_or(std::string());
  // A directory whose path the handle cannot hold whole is not used.
  if (work.size() > kMaxNameChars) {
    host::RemoveDirectory(work);
    work.clear();
  }
  CopyBounded(h->work_dir, work.empty() ? host::TempDirectory() : work);
}

void CleanUpWorkSpace(ArcHandle& h) {
  const std::string dir = WithoutTrailingSlash(std::string(BufferText(h.work_dir)));
  if (dir.size() <= 5) return;
  for (const std::string& keep : {host::CurrentDirectory(), host::TempDirectory()}) {
    if (EqualsIgnoreCase(dir, WithoutTrailingSlash(keep))) return;
  }
  // Only a directory this library made, and inside it only the library's own
  // temporary files.
  if (!host::IsTempName(host::PathGetFileName(dir), kWorkDirPrefix)) return;
  host::RemoveTempFilesAndDirectory(dir, kTempPrefixes);
}

}  // namespace kvarc
