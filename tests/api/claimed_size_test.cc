// What an archive claims is checked against the file before anything is
// allocated for it: archives that claim 2^31 entries, names and extra fields
// longer than the file, or members of 4 GiB are opened, listed and
// extracted with a few hundred kilobytes, whatever each one's answer is.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kvarc.h"
#include "lha/lha_test_util.h"
#include "support/test_support.h"
#include "util/crc32.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

void Le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Detection takes no file shorter than 150 bytes: every member holds this.
const std::string kContent(200, 'h');

// A ZIP archive of one stored member "a.txt" holding kContent; the central
// record's name, extra and comment lengths, its ZIP64 field and the ZIP64
// end record's count are what the case makes them.
struct ZipClaims {
  uint16_t central_name_length = 5;
  uint16_t central_extra_length = 0;
  uint16_t central_comment_length = 0;
  bool huge_zip64_sizes = false;  // the member claims 2^32 + 5 bytes, through a ZIP64 field
  uint64_t zip64_entries = 0;     // nonzero: a ZIP64 end record with this count
};

Bytes ClaimingZip(const ZipClaims& c) {
  Bytes zip;
  Bytes extra;
  if (c.huge_zip64_sizes) {
    Le(extra, 0x0001, 2);
    Le(extra, 16, 2);
    Le(extra, (uint64_t{1} << 32) + kContent.size(), 8);
    Le(extra, kContent.size(), 8);
  }
  const uint32_t size32 = c.huge_zip64_sizes ? 0xFFFFFFFFu : static_cast<uint32_t>(kContent.size());
  const uint32_t crc = ComputeCrc32(std::span(reinterpret_cast<const uint8_t*>(kContent.data()), kContent.size()));
  // local header
  Le(zip, 0x04034b50, 4);
  Le(zip, 45, 2);
  Le(zip, 0, 2);
  Le(zip, 0, 2);  // stored
  Le(zip, 0, 4);
  Le(zip, crc, 4);
  Le(zip, size32, 4);
  Le(zip, size32, 4);
  Le(zip, 5, 2);
  Le(zip, extra.size(), 2);
  Text(zip, "a.txt");
  zip.insert(zip.end(), extra.begin(), extra.end());
  Text(zip, kContent);
  const uint64_t directory = zip.size();
  Le(zip, 0x02014b50, 4);
  Le(zip, 45, 2);
  Le(zip, 45, 2);
  Le(zip, 0, 2);
  Le(zip, 0, 2);
  Le(zip, 0, 4);
  Le(zip, crc, 4);
  Le(zip, size32, 4);
  Le(zip, size32, 4);
  Le(zip, c.central_name_length, 2);
  Le(zip, c.central_extra_length ? c.central_extra_length : extra.size(), 2);
  Le(zip, c.central_comment_length, 2);
  Le(zip, 0, 2);
  Le(zip, 0, 2);
  Le(zip, 0, 4);
  Le(zip, 0, 4);
  Text(zip, "a.txt");
  zip.insert(zip.end(), extra.begin(), extra.end());
  const uint64_t directory_size = zip.size() - directory;
  if (c.zip64_entries) {
    const uint64_t end64 = zip.size();
    Le(zip, 0x06064b50, 4);
    Le(zip, 44, 8);
    Le(zip, 45, 2);
    Le(zip, 45, 2);
    Le(zip, 0, 4);
    Le(zip, 0, 4);
    Le(zip, c.zip64_entries, 8);
    Le(zip, c.zip64_entries, 8);
    Le(zip, uint64_t{1} << 40, 8);  // a directory of a terabyte
    Le(zip, directory, 8);
    Le(zip, 0x07064b50, 4);
    Le(zip, 0, 4);
    Le(zip, end64, 8);
    Le(zip, 1, 4);
  }
  Le(zip, 0x06054b50, 4);
  Le(zip, 0, 2);
  Le(zip, 0, 2);
  Le(zip, c.zip64_entries ? 0xFFFF : 1, 2);
  Le(zip, c.zip64_entries ? 0xFFFF : 1, 2);
  Le(zip, c.zip64_entries ? 0xFFFFFFFFu : directory_size, 4);
  Le(zip, c.zip64_entries ? 0xFFFFFFFFu : directory, 4);
  Le(zip, 0xFFFF, 2);  // a comment longer than the file
  return zip;
}

// A cabinet whose header claims 65535 files, holding one folder and one
// stored file that claims 4 GiB.
Bytes ClaimingCabinet() {
  Bytes cab;
  const size_t data_at = 36 + 8 + 16 + 6;
  const size_t total = data_at + 8 + kContent.size();
  Text(cab, "MSCF");
  Le(cab, 0, 4);
  Le(cab, total, 4);  // cbCabinet: detection checks it
  Le(cab, 0, 4);
  Le(cab, 36 + 8, 4);  // coffFiles
  Le(cab, 0, 4);
  Le(cab, 3, 1);
  Le(cab, 1, 1);
  Le(cab, 1, 2);       // one folder: its entry is there
  Le(cab, 0xFFFF, 2);  // files
  Le(cab, 0, 2);
  Le(cab, 1, 2);
  Le(cab, 0, 2);
  Le(cab, data_at, 4);
  Le(cab, 1, 2);
  Le(cab, 0, 2);  // stored
  Le(cab, 0xFFFFFFF0u, 4);
  Le(cab, 0, 4);
  Le(cab, 0, 2);
  Le(cab, 0x5021, 2);
  Le(cab, 0, 2);
  Le(cab, 0x20, 2);
  Text(cab, "a.txt");
  cab.push_back(0);
  Le(cab, 0, 4);
  Le(cab, kContent.size(), 2);
  Le(cab, kContent.size(), 2);
  Text(cab, kContent);
  return cab;
}

// An LHA archive of one entry, padded past what detection needs.
Bytes PaddedLha(const LhaTestEntry& e) {
  Bytes b = LhaTestArchive({e});
  b.resize(b.size() + 200, 0);
  return b;
}

struct Case {
  const char* what;
  const char* file_name;
  Bytes bytes;
};

std::vector<Case> Cases() {
  LhaTestEntry huge_original;  // level 2: an lh5 member that claims 4 GiB
  huge_original.level = 2;
  huge_original.method = "-lh5-";
  huge_original.name = "a.txt";
  huge_original.packed = Bytes(16, 0x55);
  huge_original.original = 0xFFFFFFF0u;
  LhaTestEntry huge_packed;  // level 1: packed data that claims 4 GiB
  huge_packed.name = "b.txt";
  huge_packed.packed = Bytes(5, 'x');
  huge_packed.stated_size = 0xFFFFFFF0u;
  LhaTestEntry stored_huge;  // a stored member that claims 4 GiB of 5 bytes
  stored_huge.name = "a.txt";
  stored_huge.packed = Bytes(5, 'x');
  stored_huge.original = 0xFFFFFFF0u;
  stored_huge.stated_size = 0xFFFFFFF0u;
  return {
      {"ZIP64 end record claiming 2^31 entries and a 1 TiB directory", "entries.zip",
       ClaimingZip({.zip64_entries = uint64_t{1} << 31})},
      {"central record claiming a 64 KiB name, extra field and comment past the end", "name.zip",
       ClaimingZip({.central_name_length = 0xFFFF, .central_extra_length = 0xFFFF, .central_comment_length = 0xFFFF})},
      {"stored member claiming 4 GiB through its ZIP64 field", "sizes.zip", ClaimingZip({.huge_zip64_sizes = true})},
      {"LHA lh5 member claiming 4 GiB", "original.lzh", PaddedLha(huge_original)},
      {"LHA member whose packed size is 4 GiB", "packed.lzh", PaddedLha(huge_packed)},
      {"LHA stored member claiming 4 GiB", "stored.lzh", PaddedLha(stored_huge)},
      {"cabinet claiming 65535 files and 4 GiB", "files.cab", ClaimingCabinet()},
  };
}

TEST(ClaimedSizes, AllocateLittleWhateverTheArchiveClaims) {
  // Buffers of the decoders and the file layer are fixed; nothing an archive
  // claims may add more than this to them.
  constexpr size_t kLargestRequest = 1 << 20;
  constexpr size_t kMostHeld = 2 << 20;
  ScratchDir dir;
  int opened = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = dir.path() / c.file_name;
    WriteFile(path, c.bytes);
    const std::filesystem::path out = dir.path() / (std::string(c.file_name) + ".out");
    std::filesystem::create_directory(out);
    fault::ResetHeapCounts();
    const size_t held_before = fault::ReadHeapCounts().peak_bytes;
    size_t listed = 0;
    {
      // Detection may refuse what it sees; whatever it reads counts too.
      Handle h;
      if (!kvArcOpenArch(h.get(), 1, path.string().c_str())) {
        continue;
      }
      ++opened;
      ArcFindData find{};
      std::vector<std::string> names;
      for (uint32_t r = kvArcFindFirst(h.get(), &find); r == ARC_STATUS_OK; r = kvArcFindNext(h.get(), &find)) {
        names.push_back(find.entry_name);
      }
      listed = names.size();
      for (const std::string& name : {std::string("a.txt"), std::string("b.txt")}) {
        ArcFindData request{};
        request.entry_name = name.c_str();
        kvArcExtract(h.get(), &request, out.string().c_str());
      }
    }
    const fault::HeapCounts counts = fault::ReadHeapCounts();
    EXPECT_LE(listed, 2u);
    EXPECT_LT(counts.largest_request, kLargestRequest);
    EXPECT_LT(counts.peak_bytes - held_before, kMostHeld);
  }
  EXPECT_GE(opened, 5);
}

}  // namespace
}  // namespace kvarc::testing
