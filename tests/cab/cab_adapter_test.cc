// Cabinets through the library's exports: open, list, extract, over
// cabinets made by gcab (tests/fixtures/cab) and built here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cab/cab_test_util.h"
#include "kvarc.h"
#include "kvarc_ext.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// The sample files make_fixtures.sh puts into the gcab cabinets.
const Bytes& Notes() {
  // The bytes are built on the first call and kept, so the case tables and the later comparisons
  // can all use the same object by reference.
  static const Bytes b = FixtureText(40);
  return b;
}
const Bytes& Data() {
  static const Bytes b = FixtureBinary(3000);
  return b;
}
const Bytes& Long() {
  static const Bytes b = FixtureText(1100);
  return b;
}

// Holds one open handle for a test case. The constructor does not stop on failure: it leaves the
// answer of the open in ok, and the tests read the rest from the handle's fields.
struct Opened {
  explicit Opened(const std::string& path, bool wide = false) {
    // The reading has to be chosen before the open on the next line. Without wide the call is
    // skipped altogether, so the handle keeps the reading it starts with.
    if (wide) kvArcExtSetReading(h.get(), KVARC_READ_WIDE);
    ok = kvArcOpenArch(h.get(), 1, path.c_str());
  }
  // Drops the result of kvArcExtract and answers the status the call leaves in the handle, which
  // tells the kinds of failure apart. The case tables below compare against that status.
  uint32_t Extract(const std::string& name, const std::string& dir) {
    ArcFindData find{};
    find.entry_name = name.c_str();
    kvArcExtract(h.get(), &find, dir.c_str());
    return h->status;
  }
  Handle h;
  uint32_t ok = 0;
};

// Counts regular files directly in dir, without going into subdirectories. A dir that does not
// exist makes the iterator throw, so callers pass one that is there.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(CabAdapter, OpenChecksTheCabinetAndKeepsItReadOnly) {
  ScratchDir dir;
  // Works on a copy because the next line takes its write permission away, which must not happen
  // to the shared fixture.
  const std::string read_only = CopyFixture("cab/stored_dirs.cab", dir, "read_only.cab");
  chmod(read_only.c_str(), 0444);
  Bytes v104 = ReadFile(Fixture("cab/stored_dirs.cab"));
  // Offset 24 of a cabinet header is the minor version, so this turns version 1.3 into 1.4 and
  // leaves all else as it was.
  v104[24] = 0x04;
  WriteFile(dir.Sub("v104.cab"), v104);
  // 257 characters in all: the handle holds it, the reader's 256 bytes do not.
  const std::string deep = dir.Sub(std::string(257 - dir.path().string().size() - 1 - 6, 'd'));
  fs::create_directory(deep);
  // With a scratch path of 20 characters the directory name gets 257 - 20 - 1 - 6 = 230 letters,
  // and 20 + 1 + 230 + 6 is 257 again. The sum needs a scratch path of at most 249 characters to
  // leave a name at all.
  ASSERT_EQ((deep + "/x.cab").size(), 257u);
  fs::copy_file(Fixture("cab/stored_dirs.cab"), deep + "/x.cab");
  struct Case {
    const char* what;
    std::string path;
    uint32_t status;
  };
  const Case cases[] = {
      {"a cabinet", Fixture("cab/mszip_dirs.cab"), ARC_STATUS_READ_ONLY_TYPE},
      {"a cabinet that may not be written is read all the same", read_only, ARC_STATUS_READ_ONLY_TYPE},
      {"another version is not a cabinet", dir.Sub("v104.cab"), ARC_STATUS_UNSUPPORTED},
      {"a path the reader cannot hold", deep + "/x.cab", ARC_STATUS_FILE_ERROR},
  };
  for (const Case& c : cases) {
    Opened a(c.path);
    EXPECT_EQ(a.ok, 1u) << c.what;  // the open succeeds; the status tells
    EXPECT_EQ(a.h->status, c.status) << c.what;
    EXPECT_EQ(a.h->archive_type, static_cast<uint32_t>(ARC_TYPE_CAB)) << c.what;
    EXPECT_EQ(a.h->read_only, 1u) << c.what;
    EXPECT_EQ(a.h->archive_file, 0u) << c.what;
    ArcFindData find{};
    find.entry_name = "notes.txt";
    // The delete is refused in each case, also where the open left an error status, and the
    // refusal replaces that status with its own.
    EXPECT_EQ(kvArcDelete(a.h.get(), &find), 0u);
    EXPECT_EQ(a.h->status, static_cast<uint32_t>(ARC_STATUS_READ_ONLY)) << c.what;
  }
}

TEST(CabAdapter, NamesListWholeAndLowerCasedAndExtractUnderTheirBaseName) {
  struct Case {
    const char* fixture;
    std::vector<std::string> names;
    // The base names carry the letters as the cabinet stores them, unlike the listed names:
    // "sub\\deep\\data.bin" in the list is written as "Data.BIN".
    std::vector<std::pair<std::string, Bytes>> outputs;  // base name, contents
  };
  const Case cases[] = {
      {"cab/stored_dirs.cab",
       {"notes.txt", "sub\\deep\\data.bin", "empty.txt"},
       {{"notes.txt", Notes()}, {"Data.BIN", Data()}, {"empty.txt", {}}}},
      {"cab/mszip_dirs.cab",
       {"notes.txt", "sub\\deep\\data.bin", "sub\\long.txt", "empty.txt"},
       {{"notes.txt", Notes()}, {"Data.BIN", Data()}, {"Long.txt", Long()}, {"empty.txt", {}}}},
  };
  for (const Case& c : cases) {
    Opened a(Fixture(c.fixture));
    ASSERT_EQ(a.h->status, static_cast<uint32_t>(ARC_STATUS_READ_ONLY_TYPE));
    EXPECT_EQ(ListEntries(a.h.get()), c.names) << c.fixture;
    ScratchDir out;
    // The lower-cased names from the list are what extraction is asked for, so this also shows
    // that a listed name finds its file again.
    for (const std::string& name : c.names) {
      EXPECT_EQ(a.Extract(name, out.path().string()), static_cast<uint32_t>(ARC_STATUS_OK)) << name;
    }
    // Together with the reads below this shows that directories are dropped: "sub\\long.txt" must
    // stand directly in out, since files in a subdirectory would not be counted.
    EXPECT_EQ(FilesIn(out.path().string()), c.outputs.size());
    for (const auto& [base, contents] : c.outputs) {
      EXPECT_EQ(ReadFile(out.path() / base), contents) << c.fixture << " " << base;
    }
  }
}

TEST(CabAdapter, ExtractionOutcomes) {
  struct Case {
    const char* what;
    const char* fixture;
    std::string name;
    uint32_t status;
    const char* output;  // the base name written, or nullptr for none
    Bytes contents;
  };
  const Case cases[] = {
      {"of two files of one name the first", "cab/same_name_twice.cab", "same.txt", ARC_STATUS_OK, "same.txt",
       FixtureText(5)},
      {"names compare without regard to case", "cab/mszip_dirs.cab", "SUB\\DEEP\\DATA.BIN", ARC_STATUS_OK,
       "Data.BIN", Data()},
      {"a name no file carries", "cab/mszip_dirs.cab", "data.bin", ARC_STATUS_NO_ENTRY, nullptr, {}},
      {"a name longer than any file's", "cab/mszip_dirs.cab", std::string(300, 'n'), ARC_STATUS_NO_ENTRY, nullptr,
       {}},
      {"a checksum mismatch", "cab/checksum_mismatch.cab", "sub\\long.txt", ARC_STATUS_CORRUPT, nullptr, {}},
      {"bad deflate data", "cab/bad_deflate.cab", "notes.txt", ARC_STATUS_CORRUPT, nullptr, {}},
      {"data that ends early", "cab/cut_in_data.cab", "sub\\deep\\data.bin", ARC_STATUS_CORRUPT, nullptr, {}},
      {"an empty file before the cut", "cab/cut_in_data.cab", "empty.txt", ARC_STATUS_OK, "empty.txt", {}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh handle and an empty output directory, so neither a status nor a file
    // of an earlier case can satisfy a later one.
    Opened a(Fixture(c.fixture));
    ScratchDir out;
    EXPECT_EQ(a.Extract(c.name, out.path().string()), c.status) << c.what;
    EXPECT_EQ(FilesIn(out.path().string()), c.output ? 1u : 0u) << c.what;
    if (c.output) {
      EXPECT_EQ(ReadFile(out.path() / c.output), c.contents) << c.what;
    }
    // The handle records the name asked for even when extraction fails, in the letters given and
    // cut to 258 characters: the name of 300 letters is kept as its first 258, while shorter ones
    // stay whole.
    EXPECT_EQ(std::string(a.h->requested_name), c.name.substr(0, 258)) << c.what;
    EXPECT_EQ(std::string(a.h->extract_dir), out.path().string()) << c.what;
  }
}

TEST(CabAdapter, OutputsReplaceFilesAndExtract2FileRenames) {
  ScratchDir out;
  Opened a(Fixture("cab/mszip_dirs.cab"));
  // Fills the file with other content first: any tail of it that outlived the extraction would
  // make the comparison below fail.
  WriteFile(out.path() / "notes.txt", Bytes(10000, 'o'));
  EXPECT_EQ(a.Extract("notes.txt", out.path().string()), static_cast<uint32_t>(ARC_STATUS_OK));
  EXPECT_EQ(ReadFile(out.path() / "notes.txt"), Notes());
  ArcFindData find{};
  find.entry_name = "sub\\long.txt";
  const std::string target = out.Sub("renamed.txt");
  // This call takes the whole output path, where kvArcExtract takes a directory and adds the base
  // name itself. Hence no "Long.txt" may appear beside the target.
  EXPECT_EQ(kvArcExtract2File(a.h.get(), &find, target.c_str()), 1u);
  EXPECT_EQ(ReadFile(target), Long());
  EXPECT_FALSE(fs::exists(out.path() / "Long.txt"));
  // A directory that does not exist: nothing is written.
  EXPECT_EQ(a.Extract("notes.txt", out.Sub("missing")), static_cast<uint32_t>(ARC_STATUS_FILE_ERROR));
  EXPECT_EQ(a.Extract("notes.txt", std::string(300, 'x')), static_cast<uint32_t>(ARC_STATUS_FILE_ERROR));
}

TEST(CabAdapter, UnsafeOutputNamesAreRefused) {
  ScratchDir dir;
  TestCabinet c;
  // The names differ in what follows the last separator: "..", "c:", nothing at all, and "final".
  // The entry of 200 letters is never extracted, so it plays no part in the count of outputs.
  c.AddFolder(0, {{"dir\\..", ToBytes("dots")}, {"c:", ToBytes("drive")}, {"sub/", ToBytes("slash")},
                  {"dir/name\\final", ToBytes("fine")}, {std::string(200, 'p'), ToBytes("padding")}});
  WriteFile(dir.Sub("names.cab"), BuildCabinet(c));
  Opened a(dir.Sub("names.cab"));
  ScratchDir out;
  struct Case {
    const char* name;
    uint32_t status;
  };
  // Both "\" and "/" separate directories, even mixed in one name: "dir/name\\final" comes out as
  // "final". The refused names must leave nothing behind, so exactly one file is expected after
  // the loop.
  for (const Case& k : {Case{"dir\\..", ARC_STATUS_FILE_ERROR}, Case{"c:", ARC_STATUS_FILE_ERROR},
                        Case{"sub/", ARC_STATUS_FILE_ERROR}, Case{"dir/name\\final", ARC_STATUS_OK}}) {
    EXPECT_EQ(a.Extract(k.name, out.path().string()), k.status) << k.name;
  }
  EXPECT_EQ(FilesIn(out.path().string()), 1u);
  EXPECT_EQ(ReadFile(out.path() / "final"), ToBytes("fine"));
  EXPECT_EQ(FilesIn(dir.path().string()), 1u) << "nothing written beside the cabinet";
}

// set.cab's one folder, which holds a.bin and b.txt, ends in set2.cab (its
// last data block is split between them; tests/fixtures/cab/set, made by
// kvarc mkcab --max-size). Wide reading follows it into the next cabinet
// when that stands beside the first under the name the first gives; strict
// reading keeps to the one cabinet named, and a name that leads anywhere else
// is never followed.
TEST(CabAdapter, WideReadingFollowsASetIntoTheNextCabinetBesideIt) {
  struct Case {
    const char* what;
    bool wide;
    const char* next_name;  // written over "set2.cab" in set.cab; nullptr: as made
    const char* placed;     // where a copy of `copy` stands, beside set.cab; nullptr: nowhere
    const char* copy;
    uint32_t status;
  } cases[] = {
      {"strict reading keeps to the cabinet named", false, nullptr, "set2.cab", "set2.cab", ARC_STATUS_FILE_ERROR},
      {"wide reading reads on into the next", true, nullptr, "set2.cab", "set2.cab", ARC_STATUS_OK},
      {"the next cabinet missing", true, nullptr, nullptr, nullptr, ARC_STATUS_FILE_ERROR},
      // Named in capitals, copied in small letters.
      {"the next cabinet's name in other letters", true, "SET2.CAB", "set2.cab", "set2.cab", ARC_STATUS_OK},
      {"no name in other letters either", true, "SET3.CAB", "set2.cab", "set2.cab", ARC_STATUS_FILE_ERROR},
      {"another cabinet under the next one's name", true, nullptr, "set2.cab", "set.cab", ARC_STATUS_FILE_ERROR},
      {"a next cabinet in the parent directory", true, "../2.cab", "../2.cab", "set2.cab", ARC_STATUS_FILE_ERROR},
      {"a next cabinet in a subdirectory", true, "s/t2.cab", "s/t2.cab", "set2.cab", ARC_STATUS_FILE_ERROR},
      {"a next cabinet named with a backslash", true, "s\\t2.cab", "s\\t2.cab", "set2.cab", ARC_STATUS_FILE_ERROR},
  };
  const fs::path set = Fixture("cab/set");
  for (const Case& c : cases) {
    ScratchDir root;
    // The cabinet stands one level below root, so that "../2.cab" still lands inside the scratch
    // tree. The directory "s" is made for each case, though just one places a file in it.
    const fs::path dir = root.path() / "in";
    fs::create_directories(dir / "s");
    Bytes first = ReadFile(set / "set.cab");
    if (c.next_name) {
      const std::string old_name = "set2.cab";
      const auto at = std::search(first.begin(), first.end(), old_name.begin(), old_name.end());
      ASSERT_NE(at, first.end());
      // Overwrites exactly 8 bytes in place, so each next_name must be 8 characters long, as
      // "../2.cab" and "s\\t2.cab" are. A shorter one would be read past its end, and a longer one
      // would be cut.
      std::copy_n(c.next_name, old_name.size(), at);
    }
    WriteFile(dir / "set.cab", first);
    if (c.placed) fs::copy_file(set / c.copy, dir / c.placed);
    Opened a((dir / "set.cab").string(), c.wide);
    ASSERT_TRUE(a.ok) << c.what;
    // The listing is the same in all cases, since set.cab names both files itself. Whether the
    // next cabinet can be reached shows only in extraction.
    EXPECT_EQ(ListEntries(a.h.get()), (std::vector<std::string>{"a.bin", "b.txt"})) << c.what;
    ScratchDir out;
    // Asks for the file listed last before the first one, so the second call goes back in the
    // list. Both files share the folder and its split block, so both are expected to succeed or
    // fail together.
    for (const auto& [name, content] : {std::pair{"b.txt", FixtureText(60)}, std::pair{"a.bin", FixtureBinary(3000)}}) {
      EXPECT_EQ(a.Extract(name, out.path().string()), c.status) << c.what << " " << name;
      if (c.status == ARC_STATUS_OK) {
        EXPECT_EQ(ReadFile(out.path() / name), content) << c.what << " " << name;
      } else {
        EXPECT_FALSE(fs::exists(out.path() / name)) << c.what << " " << name;
      }
    }
  }
}

// The list ends at a file continued from an earlier cabinet. Whatever follows is neither listed
// nor found by name, even "own", whose data lies whole in this cabinet.
TEST(CabAdapter, AListStartingWithAContinuedFileListsNothing) {
  ScratchDir dir;
  TestCabinet c;
  c.previous = {{"before.cab", "disk 1"}};
  c.AddFolder(0, {{"own", TextLike(300, 1)}});
  // In a cabinet's file entry 0xFFFD stands in place of a folder index and marks a file continued
  // from the previous cabinet. It goes in at the front because its position is what hides "own".
  c.files.insert(c.files.begin(), TestFile{"continued", 100, 0, 0xFFFD});
  WriteFile(dir.Sub("second.cab"), BuildCabinet(c));
  Opened a(dir.Sub("second.cab"));
  EXPECT_TRUE(ListEntries(a.h.get()).empty());
  ScratchDir out;
  EXPECT_EQ(a.Extract("own", out.path().string()), static_cast<uint32_t>(ARC_STATUS_NO_ENTRY));
  EXPECT_EQ(a.Extract("continued", out.path().string()), static_cast<uint32_t>(ARC_STATUS_NO_ENTRY));
  EXPECT_EQ(FilesIn(out.path().string()), 0u);
}

TEST(CabAdapter, FoldersThatDoNotDecodeAndOtherMethodsAnswerTheirStatuses) {
  ScratchDir dir;
  struct Case {
    uint16_t type_word;
    uint32_t status;
  };
  // Text taken for LZX data, a method that does not exist, LZX window bits 14.
  for (const Case& k : {Case{0x1203, ARC_STATUS_CORRUPT}, Case{0x0004, ARC_STATUS_UNSUPPORTED},
                        Case{0x0E03, ARC_STATUS_CORRUPT}}) {
    TestCabinet c;
    c.AddFolder(0, {{"file", TextLike(500, 1)}});
    // The low bits of the word choose the method and, for LZX, the high byte gives the window
    // bits: 0x1203 is LZX with 18 bits, 0x0E03 LZX with 14, below the format's least of 15. It is
    // changed after AddFolder, so the data stays the plain text stored there.
    c.folders[0].type_word = k.type_word;
    WriteFile(dir.Sub("m.cab"), BuildCabinet(c));
    Opened a(dir.Sub("m.cab"));
    ScratchDir out;
    EXPECT_EQ(a.Extract("file", out.path().string()), k.status) << k.type_word;
    EXPECT_EQ(FilesIn(out.path().string()), 0u);
  }
}

TEST(CabAdapter, ReadWriteAndAllocationFailuresLeaveNoPartialFile) {
  struct Case {
    fault::Op op;
    uint32_t failure_status;
    uint32_t or_status;  // an allocation inside a file open makes the open fail
  };
  for (const Case& k : {Case{fault::Op::kRead, ARC_STATUS_FILE_ERROR, ARC_STATUS_FILE_ERROR},
                        Case{fault::Op::kWrite, ARC_STATUS_FILE_ERROR, ARC_STATUS_FILE_ERROR},
                        Case{fault::Op::kAlloc, ARC_STATUS_NO_MEMORY, ARC_STATUS_FILE_ERROR}}) {
    int failures = 0;
    // Fails the first operation of the kind, then the second, and so on, each time with a new
    // handle and directory. If an extraction makes 7 reads, n = 1 to 7 hit one of them and n = 8
    // does not, which ends the loop.
    for (int n = 1; n < 60; ++n) {
      Opened a(Fixture("cab/mszip_dirs.cab"));
      // Listing before the fault is armed keeps it out of the count, so that the failures fall
      // into the extraction itself.
      ListEntries(a.h.get());
      ScratchDir out;
      fault::Arm(k.op, n);
      const uint32_t status = a.Extract("sub\\long.txt", out.path().string());
      // The count is taken before Reset, and Reset comes before the checks, so that reading and
      // counting the outputs does not run into the armed fault.
      const int seen = fault::Seen(k.op);
      fault::Reset();
      // Success is allowed even when the fault was reached, as long as the file is complete; the
      // loop then goes on to the next n.
      if (status == ARC_STATUS_OK) {
        EXPECT_EQ(ReadFile(out.path() / "Long.txt"), Long());
        if (seen < n) break;  // the fault was never reached
        continue;
      }
      ++failures;
      EXPECT_TRUE(status == k.failure_status || status == k.or_status) << static_cast<int>(k.op) << " " << n;
      EXPECT_EQ(FilesIn(out.path().string()), 0u) << static_cast<int>(k.op) << " " << n;
    }
    // Without a single failure the checks above would have passed without testing anything.
    EXPECT_GT(failures, 0) << static_cast<int>(k.op);
  }
}

TEST(CabAdapter, AListingThatCouldNotReadIsTriedAgain) {
  Opened a(Fixture("cab/mszip_dirs.cab"));
  // The cabinet is already open, so the read that fails is the first one the listing makes. An
  // empty list from a failed read must not be kept as the answer: the next listing has to find all
  // four files.
  fault::Arm(fault::Op::kRead, 1);
  EXPECT_TRUE(ListEntries(a.h.get()).empty());
  fault::Reset();
  EXPECT_EQ(ListEntries(a.h.get()).size(), 4u);
  ScratchDir out;
  EXPECT_EQ(a.Extract("notes.txt", out.path().string()), static_cast<uint32_t>(ARC_STATUS_OK));
}

TEST(CabAdapter, ExtractingEveryFileReadsTheCabinetLinearly) {
  // 2000 small files in one MSZIP folder: extracted one call each in list
  // order, the reads stay proportional to the files, not to their square.
  ScratchDir dir;
  std::vector<std::pair<std::string, Bytes>> files;
  // The lengths asked for run from 40 to 89 and add up to 129000, more than one 32 KiB MSZIP block
  // holds, so the folder spans several blocks.
  for (uint32_t i = 0; i < 2000; ++i) files.emplace_back("d\\f" + std::to_string(i), TextLike(40 + i % 50, i));
  TestCabinet c;
  c.AddFolder(1, files);
  WriteFile(dir.Sub("many.cab"), BuildCabinet(c));
  Opened a(dir.Sub("many.cab"));
  const std::vector<std::string> names = ListEntries(a.h.get());
  ASSERT_EQ(names.size(), files.size());
  ScratchDir out;
  // Starts the count at zero, leaving out the reads of the open and the listing.
  fault::Reset();
  for (const std::string& name : names) ASSERT_EQ(a.Extract(name, out.path().string()), 0u) << name;
  const int reads = fault::Seen(fault::Op::kRead);
  // The limit is 8 reads a file, 16000 for the 2000 files. Going back to the folder's start for
  // each file would cost more reads the further into the folder it lies.
  EXPECT_LT(reads, 8 * static_cast<int>(files.size())) << reads;
  // Checks one file from the middle, so that a low number of reads cannot come from writing wrong
  // bytes.
  EXPECT_EQ(ReadFile(out.path() / "f1234"), files[1234].second);
}

}  // namespace
}  // namespace kvarc::testing
