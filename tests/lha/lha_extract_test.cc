// Listing and extraction through the library's interface, on archives made
// by a real tool (tests/fixtures/make_lha_fixtures.sh) and on damaged copies
// of them: what is listed, which file each request makes, and the statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvarc_ext.h"
#include "lha/lha_test_util.h"
#include "support/msb_bit_writer.h"
#include "util/crc16.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

Bytes Content(std::string_view name) { return ReadFile(Fixture("lha/content/" + std::string(name))); }

// Opens a private copy of a fixture through kvArcOpenArch (type detection
// included). A copy: opening probes for exclusive access, which another test
// running at the same time on the same file would deny.
struct Opened : Handle {
  explicit Opened(std::string_view fixture, bool wide = false) {
    const std::string path = CopyFixture("lha/" + std::string(fixture), dir);
    if (wide) kvArcExtSetReading(get(), KVARC_READ_WIDE);
    ok = kvArcOpenArch(get(), 1, path.c_str()) == 1;
  }
  ScratchDir dir;
  bool ok = false;
};

const std::vector<std::string> kLevel12Names = {"notes.txt", "data.bin", "docs\\",
                                                "docs\\guide.txt", "sub\\", "sub\\deep\\",
                                                "sub\\deep\\readme.txt"};

struct ListCase {
  const char* fixture;
  uint32_t type;
  std::vector<std::string> names;
};

TEST(LhaExtract, ListsAndExtractsEveryMember) {
  std::vector<std::string> level2 = kLevel12Names;
  level2.push_back("empty.txt");
  const std::vector<ListCase> cases = {
      {"level0.lzh", ARC_TYPE_LHA, {"notes.txt", "data.bin", "docs\\guide.txt"}},
      {"level1.lzh", ARC_TYPE_LHA, kLevel12Names},
      {"level2.lzh", ARC_TYPE_LHA, level2},
      {"stored.lzh", ARC_TYPE_LHA, {"notes.txt", "window.txt"}},
      {"window_multiple.lzh", ARC_TYPE_LHA, {"window.txt"}},
      {"sfx.exe", ARC_TYPE_LHA_SFX, kLevel12Names},
      // Stored in capitals with DOS separators; listed in small letters.
      {"dos_names.lzh", ARC_TYPE_LHA, {"notes.txt", "data.bin", "docs\\guide.txt"}},
      // The directory part lacks its closing separator; one is put in.
      {"amiga_dir.lzh", ARC_TYPE_LHA, level2},
      // First headers of more than 128 bytes (a level-2 one from the start).
      {"long_name_level1.lzh", ARC_TYPE_LHA, {kLongName, "notes.txt"}},
      {"long_name_level2.lzh", ARC_TYPE_LHA, {kLongName, "notes.txt"}},
  };
  for (const ListCase& c : cases) {
    Opened h(c.fixture);
    ASSERT_TRUE(h.ok) << c.fixture;
    EXPECT_EQ(h->archive_type, c.type) << c.fixture;
    EXPECT_EQ(h->status, ARC_STATUS_OK) << c.fixture;
    const LhaListing listed = ListWithSizes(h.get());
    EXPECT_EQ(listed.names, c.names) << c.fixture;
    EXPECT_EQ(listed.end, ARC_STATUS_NO_ENTRY) << c.fixture;
    // Each entry's original size: that of its content, 0 for a directory.
    std::vector<uint32_t> sizes;
    for (const std::string& name : c.names) {
      const std::string last = name.substr(name.find_last_of('\\') + 1);
      sizes.push_back(last.empty() || last == "empty.txt" ? 0 : static_cast<uint32_t>(Content(last).size()));
    }
    EXPECT_EQ(listed.sizes, sizes) << c.fixture;
    ScratchDir out;
    for (const std::string& name : c.names) {
      const Extraction x = ExtractInto(h.get(), name, out.path());
      if (name.back() == '\\') {
        EXPECT_EQ(x, (Extraction{ARC_STATUS_UNSUPPORTED, std::nullopt})) << c.fixture << " " << name;
        continue;
      }
      const std::string last = name.substr(name.find_last_of('\\') + 1);
      EXPECT_EQ(x.status, ARC_STATUS_OK) << c.fixture << " " << name;
      EXPECT_EQ(x.output, last == "empty.txt" ? Bytes{} : Content(last)) << c.fixture << " " << name;
    }
    // Listed again after requests answered from what the first listing
    // learned: the same.
    const LhaListing again = ListWithSizes(h.get());
    EXPECT_EQ(again.names, listed.names) << c.fixture;
    EXPECT_EQ(again.sizes, listed.sizes) << c.fixture;
  }
}

struct RequestCase {
  const char* what;
  const char* fixture;
  std::string request;
  uint32_t status;
  const char* output;   // the file made in the directory, or nullptr
  const char* content;  // what it holds (a content file), or nullptr
};

TEST(LhaExtract, Requests) {
  const std::vector<RequestCase> cases = {
      {"the separators are alike", "level2.lzh", "docs/guide.txt", 0, "guide.txt", "guide.txt"},
      {"0xFF too", "level2.lzh", "sub\xFF" "deep\xFFreadme.txt", 0, "readme.txt", "readme.txt"},
      {"letters without regard to case", "level2.lzh", "SUB\\Deep/README.txt", 0, "README.txt", "readme.txt"},
      {"DOS names found by the listed ones", "dos_names.lzh", "docs\\guide.txt", 0, "guide.txt", "guide.txt"},
      {"the Amiga directory", "amiga_dir.lzh", "docs\\guide.txt", 0, "guide.txt", "guide.txt"},
      {"no such entry", "level2.lzh", "docs\\missing.txt", ARC_STATUS_NO_ENTRY, nullptr, nullptr},
      {"a name is not its directory part", "level2.lzh", "guide.txt", ARC_STATUS_NO_ENTRY, nullptr, nullptr},
      {"a directory entry", "level2.lzh", "sub\\deep\\", ARC_STATUS_UNSUPPORTED, nullptr, nullptr},
      {"a method not decoded here", "unknown_method.lzh", "notes.txt", ARC_STATUS_UNSUPPORTED, nullptr, nullptr},
      {"the other entries of that archive", "unknown_method.lzh", "data.bin", 0, "data.bin", "data.bin"},
      {"a CRC that does not match keeps what was decoded", "crc_mismatch.lzh", "notes.txt", ARC_STATUS_CORRUPT,
       "notes.txt", "notes.txt"},
      {"a block header that cannot be decoded", "bad_block.lzh", "notes.txt", ARC_STATUS_CORRUPT, nullptr, nullptr},
      {"a member cut short by the archive's end", "truncated.lzh", "notes.txt", ARC_STATUS_CORRUPT, nullptr,
       nullptr},
      {"a window's worth of output, twice", "window_multiple.lzh", "window.txt", 0, "window.txt", "window.txt"},
  };
  for (const RequestCase& c : cases) {
    Opened h(c.fixture);
    ASSERT_TRUE(h.ok) << c.fixture;
    ScratchDir out;
    // The host's string is read, never changed.
    std::vector<char> request(c.request.begin(), c.request.end());
    request.push_back(0);
    ArcFindData find{};
    find.entry_name = request.data();
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), c.status == 0 ? 1u : 0u) << c.what;
    EXPECT_EQ(h->status, c.status) << c.what;
    EXPECT_EQ(std::string(request.data()), c.request) << c.what;
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(out.path())) made.push_back(e.path().filename().string());
    if (!c.output) {
      EXPECT_TRUE(made.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(made, std::vector<std::string>{c.output}) << c.what;
    EXPECT_EQ(ReadFile(out.path() / c.output), Content(c.content)) << c.what;
  }
}

// lh6 and lh7 members (made by lha -o6, -o7) are decoded in wide reading
// and refused with 6 in strict reading; the stored member beside them is
// read in both.
TEST(LhaExtract, LargerDictionariesInWideReadingOnly) {
  struct Case {
    const char* fixture;
    const char* name;
    bool wide_only;
  } cases[] = {
      {"lh6.lzh", "notes.txt", true},  {"lh6.lzh", "window.txt", true}, {"lh7.lzh", "notes.txt", true},
      {"lh7.lzh", "window.txt", true}, {"lh7.lzh", "data.bin", false},
  };
  for (const Case& c : cases) {
    for (const bool wide : {false, true}) {
      Opened h(c.fixture, wide);
      ASSERT_TRUE(h.ok) << c.fixture;
      ScratchDir out;
      const Extraction x = ExtractInto(h.get(), c.name, out.path());
      if (c.wide_only && !wide) {
        EXPECT_EQ(x, (Extraction{ARC_STATUS_UNSUPPORTED, std::nullopt})) << c.fixture << " " << c.name;
      } else {
        EXPECT_EQ(x, (Extraction{ARC_STATUS_OK, Content(c.name)})) << c.fixture << " " << c.name << " " << wide;
      }
    }
  }
}

// A 7-byte lh7 member whose codes never end (a block of 65536 'A's, then
// blocks read from the zero bits past its data, each 65536 zero bytes) gives
// exactly the size it states, up to 100000 bytes per packed byte; a claim
// beyond that is refused before anything is decoded.
TEST(LhaExtract, AnEndlessLh7StreamStopsAtItsStatedSize) {
  MsbBitWriter w;
  w.Bits(0, 16).Bits(0, 5).Bits(0, 5).Bits(0, 9).Bits('A', 9).Bits(0, 5).Bits(0, 5);
  const Bytes packed = w.bytes();
  ASSERT_EQ(packed.size(), 7u);
  struct Case {
    uint32_t original;
    uint32_t status;
  } cases[] = {{1000, ARC_STATUS_OK}, {700000, ARC_STATUS_OK}, {700001, ARC_STATUS_UNSUPPORTED}};
  for (const Case& c : cases) {
    Bytes want(c.original, 0);
    std::fill_n(want.begin(), std::min<uint32_t>(c.original, 65536), uint8_t{'A'});
    LhaTestEntry e;
    e.level = 2;
    e.method = "-lh7-";
    e.name = "bomb.bin";
    e.packed = packed;
    e.original = c.original;
    e.crc = ComputeCrc16(want);
    ScratchDir dir, out;
    const std::string path = dir.Sub("bomb.lzh");
    WriteFile(path, LhaTestArchive({e}));
    Handle h;
    ASSERT_TRUE(OpenAsLha(h.get(), path, /*wide=*/true));
    const Extraction x = ExtractInto(h.get(), "bomb.bin", out.path());
    EXPECT_EQ(x.status, c.status) << c.original;
    if (c.status == ARC_STATUS_OK) {
      ASSERT_TRUE(x.output) << c.original;
      EXPECT_TRUE(*x.output == want) << c.original;
    } else {
      EXPECT_FALSE(x.output) << c.original;
    }
  }
}

// Corrupt data found by a decoder stays the archive's status: every later
// extraction through the handle answers 9. A CRC that does not match does
// not.
TEST(LhaExtract, CorruptDataIsRememberedACrcMismatchIsNot) {
  ScratchDir out;
  Opened bad("bad_block.lzh");
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(ExtractInto(bad.get(), "data.bin", out.path()).status, ARC_STATUS_OK);
  EXPECT_EQ(ExtractInto(bad.get(), "notes.txt", out.path()).status, ARC_STATUS_CORRUPT);
  EXPECT_EQ(ExtractInto(bad.get(), "data.bin", out.path()), (Extraction{ARC_STATUS_CORRUPT, std::nullopt}));
  EXPECT_EQ(ExtractInto(bad.get(), "missing", out.path()).status, ARC_STATUS_CORRUPT);

  Opened crc("crc_mismatch.lzh");
  ASSERT_TRUE(crc.ok);
  EXPECT_EQ(ExtractInto(crc.get(), "notes.txt", out.path()).status, ARC_STATUS_CORRUPT);
  EXPECT_EQ(ExtractInto(crc.get(), "docs\\guide.txt", out.path()), (Extraction{0, Content("guide.txt")}));
}

TEST(LhaExtract, AnExistingFileIsNeverOverwritten) {
  Opened h("level1.lzh");
  ASSERT_TRUE(h.ok);
  ScratchDir out;
  WriteFile(out.path() / "notes.txt", "the host's own file");
  ArcFindData find{};
  find.entry_name = "notes.txt";
  EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
  EXPECT_EQ(ReadFile(out.path() / "notes.txt"), ToBytes("the host's own file"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
}

TEST(LhaExtract, ToAFileOfAnotherName) {
  Opened h("level2.lzh");
  ASSERT_TRUE(h.ok);
  ScratchDir out;
  ArcFindData find{};
  find.entry_name = "docs\\guide.txt";
  const std::string target = out.Sub("renamed.txt");
  EXPECT_EQ(kvArcExtract2File(h.get(), &find, target.c_str()), 1u);
  EXPECT_EQ(ReadFile(target), Content("guide.txt"));
  EXPECT_FALSE(fs::exists(out.path() / "guide.txt"));
}

// The first header lies beyond the 20000 bytes the search covers: nothing
// is listed, nothing found.
TEST(LhaExtract, AProgramTooLongForTheSearch) {
  Handle h;
  ASSERT_TRUE(OpenAsLha(h.get(), Fixture("lha/sfx_far.exe")));
  EXPECT_TRUE(ListEntries(h.get()).empty());
  // The find record names nothing then (no name of the finished walk).
  ArcFindData find{};
  const char* host_name = "host";
  find.entry_name = host_name;
  EXPECT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_NO_ENTRY);
  EXPECT_EQ(find.entry_name, nullptr);
  ScratchDir out;
  EXPECT_EQ(ExtractInto(h.get(), "notes.txt", out.path()).status, ARC_STATUS_NO_ENTRY);
}

// Listing learns where each entry is; a change of the archive file (its size
// or time) is noticed, and the next request walks the new file.
TEST(LhaExtract, AChangedArchiveIsReadAfresh) {
  ScratchDir dir;
  const std::string path = CopyFixture("lha/level2.lzh", dir, "a.lzh");
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ASSERT_EQ(ListEntries(h.get()).size(), 8u);
  // The same file (the handle keeps it open) gets other contents in place.
  {
    const Bytes other = ReadFile(Fixture("lha/stored.lzh"));
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  ScratchDir out;
  EXPECT_EQ(ExtractInto(h.get(), "window.txt", out.path()), (Extraction{0, Content("window.txt")}));
  EXPECT_EQ(ExtractInto(h.get(), "data.bin", out.path()).status, ARC_STATUS_NO_ENTRY);
}

// A change that keeps the size is noticed by the file's times: the same
// archive with another CRC gives status 9 after a listing of the first one.
TEST(LhaExtract, AChangeOfTheSameSizeIsNoticed) {
  ScratchDir dir;
  const std::string path = CopyFixture("lha/level2.lzh", dir, "a.lzh");
  // An old time, so that the change below surely gives the file another one.
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(24 * 365));
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ASSERT_EQ(ListEntries(h.get()).size(), 8u);
  ScratchDir out;
  ASSERT_EQ(ExtractInto(h.get(), "notes.txt", out.path()).status, ARC_STATUS_OK);
  const Bytes other = ReadFile(Fixture("lha/crc_mismatch.lzh"));
  ASSERT_EQ(other.size(), fs::file_size(path));
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  EXPECT_EQ(ExtractInto(h.get(), "notes.txt", out.path()).status, ARC_STATUS_CORRUPT);
}

// Stored members are copied for exactly their original size, from their own
// packed data only: data that ends first, at the header's packed size or at
// the archive's end, is status 9 and makes no file.
TEST(LhaExtract, StoredMembersAndTheirSizes) {
  struct Case {
    const char* what;
    uint32_t original;
    uint32_t stated;
    bool last;  // the member's data runs to the end of the file
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"sizes as they are", 10, 10, false, 0},
      {"a packed size larger than the original", 10, 12, false, 0},
      {"an original size larger than the packed data", 12, 10, false, ARC_STATUS_CORRUPT},
      {"packed data past the archive's end", 12, 12, true, ARC_STATUS_CORRUPT},
  };
  for (const Case& c : cases) {
    LhaTestEntry e;
    e.level = 1;
    e.name = "stored.txt";
    const std::string data = "0123456789ab";
    e.packed = ToBytes(data.substr(0, c.last ? 10 : c.stated));
    e.original = c.original;
    e.stated_size = c.stated;
    e.crc = ComputeCrc16(ToBytes(data.substr(0, c.original)));
    ScratchDir dir, out;
    const std::string path = dir.Sub("stored.lzh");
    WriteFile(path, LhaTestArchive({e}, /*end_marker=*/!c.last));
    Handle h;
    ASSERT_TRUE(OpenAsLha(h.get(), path)) << c.what;
    const Extraction x = ExtractInto(h.get(), "stored.txt", out.path());
    EXPECT_EQ(x.status, c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(x.output, ToBytes(data.substr(0, c.original))) << c.what;
    } else {
      EXPECT_FALSE(x.output) << c.what;
    }
  }
}

// A host lists an archive and extracts every entry, one call each: after the
// listing, no request walks the headers before its entry again. Counted in
// reads of the archive file: a walk from the start for each request would
// take some N * N / 128 reads here.
TEST(LhaExtract, EveryRequestAfterAListingReadsNearItsEntryOnly) {
  constexpr size_t kEntries = 3000;
  std::vector<LhaTestEntry> entries;
  for (size_t i = 0; i < kEntries; ++i) {
    LhaTestEntry e;
    e.level = 1;
    e.name = "member" + std::to_string(i) + ".txt";
    e.packed = Bytes(1000, static_cast<uint8_t>('a' + i % 26));
    entries.push_back(std::move(e));
  }
  ScratchDir dir, out;
  const std::string path = dir.Sub("many.lzh");
  WriteFile(path, LhaTestArchive(entries));
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  std::vector<std::string> names = ListEntries(h.get());
  ASSERT_EQ(names.size(), kEntries);
  for (const bool backwards : {false, true}) {
    if (backwards) std::reverse(names.begin(), names.end());
    fault::Arm(fault::Op::kRead, 0);  // counts, fails nothing
    for (const std::string& n : names) ASSERT_EQ(ExtractInto(h.get(), n, out.path()).status, 0u) << n;
    const int reads = fault::Seen(fault::Op::kRead);
    fault::Reset();
    EXPECT_LT(reads, static_cast<int>(2 * kEntries)) << (backwards ? "backwards" : "in order");
  }
}

// Truncated and bit-flipped copies of every fixture: each request ends with
// a status, and whatever is written stays in the output directory.
TEST(LhaExtract, DamagedArchivesGiveStatuses) {
  ScratchDir dir, out;
  size_t runs = 0;
  for (const auto& f : fs::directory_iterator(Fixture("lha"))) {
    if (!f.is_regular_file()) continue;
    const Bytes original = ReadFile(f.path());
    std::vector<Bytes> damaged;
    for (size_t cut = 1; cut < original.size(); cut += original.size() / 13 + 1) {
      damaged.emplace_back(original.begin(), original.begin() + static_cast<ptrdiff_t>(cut));
    }
    for (size_t at = 0; at < original.size(); at += original.size() / 29 + 1) {
      Bytes b = original;
      b[at] ^= static_cast<uint8_t>(1u << (at % 8));
      damaged.push_back(std::move(b));
    }
    for (const Bytes& b : damaged) {
      const std::string path = dir.Sub("damaged.lzh");
      WriteFile(path, b);
      Handle h;
      if (!OpenAsLha(h.get(), path)) continue;
      std::vector<std::string> names = ListEntries(h.get());
      names.push_back("notes.txt");
      for (const std::string& n : names) {
        const Extraction x = ExtractInto(h.get(), n, out.path());
        EXPECT_TRUE(x.status == 0 || x.status == 1 || x.status == 4 || x.status == 6 || x.status == 9)
            << f.path() << " " << n << ": " << x.status;
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 500u);
}

}  // namespace
}  // namespace kvarc::testing
