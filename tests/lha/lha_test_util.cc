/*
 * Drives the library through its handle to open, extract from and list LHA files, and builds LHA
 * archives in memory. A handle has to be opened before it is extracted from or listed, and the
 * results come back as plain values a test can compare. The builder computes each header field,
 * but lets an entry override some so that a header can contradict its data.
 */
#include "lha/lha_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/format.h"
#include "archive/entry_list.h"
#include "host/platform.h"
#include "kvarc_ext.h"
#include "lha/lha_archive.h"
#include "lha/lha_context.h"
#include "util/crc16.h"
#include "util/strings.h"

namespace kvarc::testing {

namespace fs = std::filesystem;

bool OpenAsLha(ArcHandle* h, const std::string& path, bool wide) {
  // Clearing comes first, since it would wipe the wide setting and the fields filled below.
  std::memset(h, 0, sizeof *h);
  if (wide && kvArcExtSetReading(h, KVARC_READ_WIDE) != 1) return false;
  host::File f = host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting);
  if (!f.IsOpen()) return false;
  h->archive_type = ARC_TYPE_LHA;
  h->read_only = 1;
  CopyBounded(h->archive_path, path);
  h->archive_file = f.Release();
  EntryListCreate(*h);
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
    // Leaves dir empty again, so that the next extraction's output is not mixed with this one.
    fs::remove(e.path());
  }
  return out;
}

LhaListing ListWithSizes(ArcHandle* h) {
  LhaListing out;
  ArcFindData find{};
  // A marker, set again after each entry: if a find call leaves entry_size unwritten, the listing
  // shows the marker, not the previous entry's size.
  find.entry_size = 0xDEADBEEF;
  uint32_t r = kvArcFindFirst(h, &find);
  for (; r == ARC_STATUS_OK; r = kvArcFindNext(h, &find)) {
    out.names.emplace_back(find.entry_name ? find.entry_name : "");
    out.sizes.push_back(find.entry_size);
    find.entry_size = 0xDEADBEEF;
  }
  out.end = r;
  return out;
}

Bytes Extension(uint8_t type, std::string_view data) {
  Bytes e(1 + data.size());
  e[0] = type;
  std::copy(data.begin(), data.end(), e.begin() + 1);
  return e;
}

namespace {

void PutLe16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void AppendLe16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The chain after its first size field: each extended header with the size
// of the next one (0 after the last).
Bytes Chain(const std::vector<Bytes>& extensions) {
  Bytes chain;
  for (size_t i = 0; i < extensions.size(); ++i) {
    chain.insert(chain.end(), extensions[i].begin(), extensions[i].end());
    AppendLe16(chain, i + 1 < extensions.size() ? extensions[i + 1].size() + 2 : 0);
  }
  return chain;
}

// A stated size counts the extended header plus the two-byte size field behind it: a type and
// three data bytes give 4 + 2 = 6.
uint32_t FirstSize(const std::vector<Bytes>& extensions) {
  return extensions.empty() ? 0 : static_cast<uint32_t>(extensions[0].size() + 2);
}

}  // namespace

Bytes LhaTestArchive(const std::vector<LhaTestEntry>& entries, bool end_marker) {
  Bytes out;
  for (const LhaTestEntry& e : entries) {
    // Taken over the packed bytes, so the default fits the unpacked data only when the method
    // stores it unchanged.
    const uint16_t crc = e.crc.value_or(ComputeCrc16(e.packed));
    std::vector<Bytes> extensions = e.extensions;
    Bytes h(21, 0);
    std::memcpy(h.data() + 2, e.method.data(), 5);
    PutLe32(h, 11, e.original.value_or(static_cast<uint32_t>(e.packed.size())));
    PutLe32(h, 15, 0x58227BCC);
    h[19] = 0x20;
    h[20] = e.level;
    uint32_t stated = static_cast<uint32_t>(e.packed.size());
    if (e.level == 2) {
      if (!e.name.empty()) extensions.insert(extensions.begin(), Extension(0x01, e.name));
      AppendLe16(h, crc);
      h.push_back(static_cast<uint8_t>(e.system_id));
      AppendLe16(h, FirstSize(extensions));
      const Bytes chain = Chain(extensions);
      h.insert(h.end(), chain.begin(), chain.end());
      // The level 2 size covers the chain too: name a.txt gives 26 fixed bytes plus 6 + 2, so 34.
      PutLe16(h, 0, static_cast<uint32_t>(h.size()));
    } else {
      h.push_back(static_cast<uint8_t>(e.name.size()));
      h.insert(h.end(), e.name.begin(), e.name.end());
      Bytes tail;
      AppendLe16(tail, crc);
      if (e.level != 0) {
        tail.push_back(static_cast<uint8_t>(e.system_id));
        AppendLe16(tail, FirstSize(extensions));
      }
      if (e.tail) tail = *e.tail;
      h.insert(h.end(), tail.begin(), tail.end());
      // Leaves out the size and sum bytes, and the chain is not yet in h: at level 1, name a.txt
      // makes 32 bytes here, stated as 30. The chain is counted in the stated packed size instead.
      h[0] = static_cast<uint8_t>(h.size() - 2);
      if (e.level != 0) stated += static_cast<uint32_t>(Chain(extensions).size());
    }
    PutLe32(h, 7, e.stated_size.value_or(stated));
    if (e.level != 2) {
      // The sum covers the packed size written just above, so it has to come after it, and before
      // the chain, which it leaves out. A nonzero sum_delta makes the stored sum wrong.
      uint8_t sum = e.sum_delta;
      for (size_t i = 2; i < h.size(); ++i) sum = static_cast<uint8_t>(sum + h[i]);
      h[1] = sum;
      if (e.level != 0) {
        const Bytes chain = Chain(extensions);
        h.insert(h.end(), chain.begin(), chain.end());
      }
    }
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), e.packed.begin(), e.packed.end());
  }
  if (end_marker) out.push_back(0);
  return out;
}

void ForgetWalks(ArcHandle* h) {
  if (LhaContext* ctx = ContextAs<LhaContext>(*h)) ctx->NoteArchiveChanged();
}

}  // namespace kvarc::testing
