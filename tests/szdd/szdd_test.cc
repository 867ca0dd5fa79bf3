// SZDD files made by mscompress, through the library's interface.
#include <gtest/gtest.h>

#include <filesystem>

#include "kvarc.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// The fixture's bytes with the header's stored last character changed.
void WithStoredChar(const std::string& path, char c) {
  Bytes b = ReadFile(path);
  // Offset 9 is the byte just before the four-byte stated length at offset 10. The file keeps its
  // size, so what changes is the name the library derives.
  b[9] = static_cast<uint8_t>(c);
  WriteFile(path, b);
}

TEST(Szdd, ListsTheExpandedNameLowerCased) {
  ScratchDir dir;
  struct Case {
    std::string path;
    const char* entry;
  };
  // The stored character is changed in scratch copies, so the committed fixture stays as it is for
  // the other tests.
  const std::string stored = CopyFixture("szdd/notes.txt_", dir, "STORED.TX_");
  WithStoredChar(stored, 'T');
  const std::string hostile = CopyFixture("szdd/notes.txt_", dir, "hostile.tx_");
  WithStoredChar(hostile, '\\');
  const Case cases[] = {
      {Fixture("szdd/notes.txt_"), "notes.txt"},
      {CopyFixture("szdd/data.bin_", dir, "DATA.BIN_"), "data.bin"},
      {stored, "stored.txt"},
      {hostile, ""},  // a stored separator leaves no name to write under
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each path is opened on a zero-filled handle that is closed
    // before the next one.
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, c.path.c_str()), 1u) << c.path;
    EXPECT_EQ(h->archive_type, ARC_TYPE_SZDD);
    // The comparison is with a list of exactly one name, so for the hostile file an entry with an
    // empty name is still reported, not an empty listing.
    EXPECT_EQ(ListEntries(h.get()), std::vector<std::string>{c.entry});
    ArcFindData find{};
    EXPECT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
    EXPECT_EQ(kvArcFindNext(h.get(), &find), ARC_STATUS_NO_ENTRY);
  }
}

TEST(Szdd, ExtractGivesTheOriginalBytes) {
  struct Case {
    const char* archive;
    const char* original;
  };
  const Case cases[] = {{"szdd/notes.txt_", "szdd/notes.txt"}, {"szdd/data.bin_", "szdd/data.bin"}};
  for (const Case& c : cases) {
    ScratchDir dir;
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.archive).c_str()), 1u);
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
    // kvArcExtract takes a directory and builds the file name from the entry, so the name is
    // needed to find its output. kvArcExtract2File below takes the whole path instead.
    const std::string name = find.entry_name;
    ASSERT_EQ(kvArcExtract(h.get(), &find, dir.path().c_str()), 1u);
    EXPECT_EQ(ReadFile(dir.path() / name), ReadFile(Fixture(c.original)));
    ASSERT_EQ(kvArcExtract2File(h.get(), &find, dir.Sub("other.out").c_str()), 1u);
    EXPECT_EQ(ReadFile(dir.Sub("other.out")), ReadFile(Fixture(c.original)));
  }
}

TEST(Szdd, EmptyFileExpandsToItsStatedLength) {
  // mscompress writes one padding item for an empty file; the header says 0.
  ScratchDir dir;
  const std::string path = CopyFixture("szdd/empty.txt_", dir);
  // Detection needs 150 bytes: pad the file; the padding is data beyond the
  // stated length and is never written.
  Bytes b = ReadFile(path);
  b.resize(160, 0xFF);
  WriteFile(path, b);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  ASSERT_EQ(kvArcExtract(h.get(), &find, dir.path().c_str()), 1u);
  EXPECT_TRUE(ReadFile(dir.path() / "empty.txt").empty());
}

TEST(Szdd, DamagedDataGivesAStatusAndNoOutput) {
  struct Case {
    const char* what;
    size_t keep;         // bytes kept of the file (0: all)
    int64_t length_add;  // added to the stated length
  };
  // Truncation leaves the stated length alone, so the data runs out before it is reached. The
  // other two cases keep the data and raise the length, by one byte and by 1 GiB.
  const Case cases[] = {
      {"truncated", 2000, 0},
      {"stated length too long", 0, 1},
      {"stated length far too long", 0, 1 << 30},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = CopyFixture("szdd/notes.txt_", dir, "damaged.tx_");
    Bytes b = ReadFile(path);
    if (c.keep) b.resize(c.keep);
    // The sum is taken in 64 bits and stored as the little-endian 32-bit length at offset 10.
    StoreLe32(&b[10], static_cast<uint32_t>(LoadLe32(&b[10]) + c.length_add));
    WriteFile(path, b);
    // The damaged archive lies in the scratch directory itself, so output needs its own directory
    // for the emptiness check to mean anything.
    fs::create_directory(dir.Sub("out"));
    Handle h;
    // Opening succeeds in all three cases; the damage shows when the data is expanded.
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << c.what;
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
    EXPECT_EQ(kvArcExtract(h.get(), &find, dir.Sub("out").c_str()), 0u) << c.what;
    EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
    EXPECT_TRUE(fs::is_empty(dir.Sub("out"))) << c.what << ": no partial output";
  }
}

TEST(Szdd, NamesNeverLeaveTheDirectory) {
  ScratchDir dir;
  fs::create_directory(dir.Sub("out"));
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("szdd/notes.txt_").c_str()), 1u);
  ArcFindData find{};
  // These names are cut to their last component, so three of them write escaped.txt and one
  // abs.txt. The results are judged below by where files ended up.
  for (const char* name : {"../escaped.txt", "/tmp/abs.txt", "c:escaped.txt", "..\\escaped.txt"}) {
    find.entry_name = name;
    kvArcExtract(h.get(), &find, dir.Sub("out").c_str());
  }
  // Nothing usable remains as a file name here, so extraction has to refuse.
  for (const char* name : {"..", ".", "", "dir/"}) {
    find.entry_name = name;
    EXPECT_EQ(kvArcExtract(h.get(), &find, dir.Sub("out").c_str()), 0u) << name;
  }
  const fs::path out = dir.Sub("out");
  // The walk starts one level above out, so a file that climbed through ".." is found, and so is
  // one in a subdirectory of out.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.path() != out) {
      EXPECT_EQ(e.path().parent_path(), out) << e.path();
    }
  }
  EXPECT_TRUE(fs::exists(out / "escaped.txt"));
  EXPECT_TRUE(fs::exists(out / "abs.txt"));
}

TEST(Szdd, LongDirectoryIsRefusedNotCut) {
  ScratchDir dir;
  // Pieces of 11 characters are added until the path has at least 250: a start of 20 ends at 251.
  // Each component stays short, so the file system accepts the directory and the refusal comes
  // from the total length.
  std::string long_dir = dir.path().string();
  while (long_dir.size() < 250) long_dir += "/dddddddddd";
  fs::create_directories(long_dir);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("szdd/notes.txt_").c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  EXPECT_EQ(kvArcExtract(h.get(), &find, long_dir.c_str()), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
  EXPECT_TRUE(fs::is_empty(long_dir));
}

TEST(Szdd, DeleteRemovesTheFileAndEmptiesTheHandle) {
  ScratchDir dir;
  const std::string path = CopyFixture("szdd/notes.txt_", dir);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  // The refused replace comes first, to show that it leaves the archive in place and the handle
  // usable for the delete.
  EXPECT_EQ(kvArcReplace(h.get(), &find, Fixture("szdd/data.bin").c_str()), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR) << "an SZDD file cannot be replaced";
  ASSERT_EQ(kvArcDelete(h.get(), &find), 1u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(h->archive_type, ARC_TYPE_NONE);
  EXPECT_STREQ(h->archive_path, "");
  // Find calls return the status itself, whereas extract and delete return 0 and leave the status
  // in the handle.
  EXPECT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_NO_ENTRY);
  EXPECT_EQ(kvArcExtract(h.get(), &find, dir.path().c_str()), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_UNSUPPORTED);
  EXPECT_EQ(kvArcDelete(h.get(), &find), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_UNSUPPORTED) << "a delete after the delete did nothing";
}

TEST(Szdd, ReadOnlyFileIsNotDeleted) {
  ScratchDir dir;
  const std::string path = CopyFixture("szdd/notes.txt_", dir);
  // On POSIX, removing a file needs write permission on its directory, not on the file, so the
  // refusal has to come from the library. The scratch directory can still be cleaned up for the
  // same reason.
  fs::permissions(path, fs::perms::owner_read);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  EXPECT_EQ(kvArcDelete(h.get(), &find), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace kvarc::testing
