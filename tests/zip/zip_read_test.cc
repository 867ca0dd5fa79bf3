// Listing and extraction of ZIP archives made by real tools, and the statuses
// of the cases that are refused or damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "kvarc.h"
#include "support/test_support.h"
#include "zip/zip_test_util.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

struct Archive {
  const char* fixture;
  const char* content;               // the directory of the files it holds
  std::vector<std::string> entries;  // as listed
};

const std::vector<Archive>& Archives() {
  static const std::vector<Archive> archives = {
      {"zip/infozip_stored.zip", "zip/content",
       {"notes.txt", "data.bin", "empty.txt", "docs/", "docs/guide.txt", "upper/", "upper/readme.txt"}},
      {"zip/infozip_level1.zip", "zip/content", {"notes.txt", "data.bin"}},
      {"zip/infozip_streamed.zip", "zip/content", {"notes.txt", "data.bin"}},
      {"zip/infozip_level9.zip", "zip/content",
       {"notes.txt", "data.bin", "empty.txt", "docs/", "docs/guide.txt", "upper/", "upper/readme.txt"}},
      // 7z sorts the names it stores.
      {"zip/7z_deflate.zip", "zip/content", {"data.bin", "docs/", "docs/guide.txt", "notes.txt"}},
      {"zip/7z_stored.zip", "zip/content", {"data.bin", "notes.txt"}},
      {"zip/python.zip", "zip/content", {"notes.txt", "data.bin", "docs/guide.txt"}},
      {"zip/python_streamed.zip", "zip/content", {"notes.txt", "data.bin"}},
      {"detect/sfx_adjusted.exe", "detect/content", {"notes.txt", "data.bin"}},
      {"detect/sfx_unadjusted.exe", "detect/content", {"notes.txt", "data.bin"}},
      {"detect/pk00.zip", "detect/content", {"notes.txt", "data.bin"}},
  };
  return archives;
}

// The original file of an entry: its last name component, upper-case names
// as stored on disk.
Bytes Original(const Archive& a, const std::string& entry) {
  std::string file = entry.substr(entry.find_last_of('/') + 1);
  if (file == "readme.txt") file = "README.TXT";
  if (file == "empty.txt") return {};
  return ReadFile(Fixture(std::string(a.content) + "/" + file));
}

TEST(ZipRead, ListsAndExtractsArchivesOfRealTools) {
  for (const Archive& a : Archives()) {
    SCOPED_TRACE(a.fixture);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(a.fixture).c_str()), 1u);
    EXPECT_EQ(ListEntries(h.get()), a.entries);
    for (const std::string& entry : a.entries) {
      if (entry.back() == '/') continue;  // directories
      ScratchDir out;
      ArcFindData find{};
      find.entry_name = entry.c_str();
      ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u) << entry << ": " << h->status;
      const fs::path file = out.path() / entry.substr(entry.find_last_of('/') + 1);
      EXPECT_EQ(ReadFile(file), Original(a, entry)) << entry;
      EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
    }
  }
}

TEST(ZipRead, RefusedAndDamagedEntriesGiveTheirStatus) {
  struct Case {
    const char* fixture;
    const char* entry;
    uint32_t status;
    bool output_left;  // the output file exists afterwards
  };
  const Case cases[] = {
      {"zip/infozip_level1.zip", "missing.txt", ARC_STATUS_EXTRACT_FAILED, false},
      {"zip/deflate64.zip", "notes.txt", ARC_STATUS_EXTRACT_FAILED, false},  // needs version 2.1
      {"zip/infozip_stdin.zip", "-", ARC_STATUS_EXTRACT_FAILED, false},      // needs version 4.5
      {"zip/bzip2_version20.zip", "notes.txt", ARC_STATUS_UNSUPPORTED, false},
      {"zip/encrypted.zip", "notes.txt", ARC_STATUS_ENCRYPTED, false},
      // An encrypted entry passed over, then one of the same name extracted.
      {"zip/encrypted_then_plain.zip", "notes.txt", ARC_STATUS_OK, true},
      // The archive ends inside the member: damaged, and nothing is left behind.
      {"zip/ends_in_deflated.zip", "noise.bin", ARC_STATUS_CORRUPT, false},
      {"zip/ends_in_stored.zip", "data.bin", ARC_STATUS_CORRUPT, false},
      // Bad data: the output stays, with its time stamp, and extraction failed.
      {"zip/bad_deflate.zip", "notes.txt", ARC_STATUS_EXTRACT_FAILED, true},
      // The end record was inconsistent: worked around for listing, not
      // trusted for extraction.
      {"zip/sfx_directory_offset_zero.exe", "notes.txt", ARC_STATUS_EXTRACT_FAILED, false},
      // A directory entry reduces to an empty name, which is never created.
      {"zip/infozip_stored.zip", "docs/", ARC_STATUS_EXTRACT_FAILED, false},
      // Names are compared without regard to case.
      {"zip/infozip_stored.zip", "UPPER/readme.TXT", ARC_STATUS_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.entry);
    ScratchDir out;
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u);
    ArcFindData find{};
    find.entry_name = c.entry;
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), c.status == ARC_STATUS_OK ? 1u : 0u);
    EXPECT_EQ(h->status, c.status);
    EXPECT_EQ(!fs::is_empty(out.path()), c.output_left);
  }
}

TEST(ZipRead, InconsistentEndRecordStillListsEveryEntry) {
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("zip/sfx_directory_offset_zero.exe").c_str()), 1u);
  EXPECT_EQ(ListEntries(h.get()), (std::vector<std::string>{"notes.txt", "data.bin"}));
}

TEST(ZipRead, LongNamesAreCutAndTheListedNameStillExtracts) {
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("zip/long_name.zip").c_str()), 1u);
  const std::vector<std::string> names = ListEntries(h.get());
  ASSERT_EQ(names.size(), 1u);
  const std::string long_entry = names[0];
  ASSERT_EQ(long_entry.size(), 258u) << "listed cut to 258 characters";
  EXPECT_EQ(long_entry.substr(0, 26), "d00_a_long_directory_name/");
  ScratchDir out;
  ArcFindData find{};
  find.entry_name = long_entry.c_str();
  ASSERT_EQ(kvArcExtract2File(h.get(), &find, out.Sub("deep.txt").c_str()), 1u) << h->status;
  EXPECT_EQ(ReadFile(out.path() / "deep.txt"), ReadFile(Fixture("zip/content/deep.txt")));
}

TEST(ZipRead, OutputCarriesTheEntrysTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  ScratchDir out;
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("zip/infozip_level1.zip").c_str()), 1u);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u);
  struct stat st {};
  ASSERT_EQ(stat((out.path() / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1704209424) << "2024-01-02 15:30:24 as the fixtures were stamped";
  unsetenv("TZ");
  tzset();
}

TEST(ZipRead, ExtractionReplacesAnExistingFile) {
  ScratchDir out;
  WriteFile(out.path() / "notes.txt", std::string(100000, 'x'));
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("zip/infozip_level1.zip").c_str()), 1u);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u);
  EXPECT_EQ(ReadFile(out.path() / "notes.txt"), ReadFile(Fixture("zip/content/notes.txt")));
  EXPECT_EQ(kvArcExtract(h.get(), &find, out.Sub("missing/dir").c_str()), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_EXTRACT_FAILED) << "an output that cannot be created";
}

TEST(ZipRead, OpenStatusesOfZipArchives) {
  ScratchDir dir;
  // Self-extracting archives are opened read-only.
  {
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("detect/sfx_adjusted.exe").c_str()), 1u);
    EXPECT_EQ(h->status, ARC_STATUS_READ_ONLY_TYPE);
    EXPECT_EQ(h->read_only, 1u);
    EXPECT_NE(h->archive_file, 0u);
    EXPECT_NE(h->archive_file, ARC_NO_FILE);
    ArcFindData find{};
    find.entry_name = "notes.txt";
    EXPECT_EQ(kvArcDelete(h.get(), &find), 0u);
    EXPECT_EQ(h->status, ARC_STATUS_READ_ONLY);
  }
  // The read-only attribute: write access is denied.
  const std::string readonly = CopyFixture("zip/infozip_level1.zip", dir, "readonly.zip");
  fs::permissions(readonly, fs::perms::owner_read);
  {
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, readonly.c_str()), 1u);
    EXPECT_EQ(h->status, ARC_STATUS_ACCESS_DENIED);
    EXPECT_EQ(h->read_only, 1u);
    EXPECT_EQ(ListEntries(h.get()).size(), 2u);
  }
  // Held by another handle: the write probe fails, the archive opens read-only.
  const std::string shared = CopyFixture("zip/infozip_level1.zip", dir, "shared.zip");
  Handle first;
  ASSERT_EQ(kvArcOpenArch(first.get(), 1, shared.c_str()), 1u);
  EXPECT_EQ(first->status, ARC_STATUS_OK);
  EXPECT_EQ(first->read_only, 0u);
  Handle second;
  ASSERT_EQ(kvArcOpenArch(second.get(), 1, shared.c_str()), 1u);
  EXPECT_EQ(second->status, ARC_STATUS_NOT_WRITABLE);
  EXPECT_EQ(second->read_only, 1u);
}

TEST(ZipRead, EmptyArchiveListsNothing) {
  ScratchDir dir;
  // zip cannot write an empty archive of 150 bytes; this end record with a
  // 150-byte comment is one, and probe 1 does not see through the comment, so
  // it is opened behind a program stub.
  Bytes b = {'M', 'Z'};
  b.resize(200, 0);
  const uint8_t end[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), std::begin(end), std::end(end));
  WriteFile(dir.Sub("empty.exe"), b);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("empty.exe").c_str()), 1u);
  EXPECT_EQ(h->archive_type, ARC_TYPE_ZIP_SFX);
  ArcFindData find{};
  EXPECT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_NO_ENTRY);
  EXPECT_EQ(kvArcFindNext(h.get(), &find), ARC_STATUS_NO_ENTRY);
}

TEST(ZipRead, HandMadeRecordLayouts) {
  struct Case {
    const char* what;
    Bytes archive;
    std::vector<std::string> listed;
  };
  const Bytes filler(200, 'f');
  const Case cases[] = {
      {"a FAT volume label keeps its name without the dot",
       ZipBuilder().Add({"DISKNAME.EXT", {}, 0, 0x08}).Add({"file.txt", filler}).Build(),
       {"disknameext", "file.txt"}},
      {"a volume label bit from a Unix host is an ordinary name",
       ZipBuilder().Add({"DISKNAME.EXT", filler, 3, 0x08}).Build(), {"diskname.ext"}},
      {"an entry without a name is listed empty, not as the previous one",
       ZipBuilder().Add({"first.txt", filler}).Add({"", filler}).Build(), {"first.txt", ""}},
      {"total entries 0 lists nothing, even with records present",
       ZipBuilder().Add({"first.txt", filler}).Build(0), {}},
      {"a 300-character name is read as its first 259 and listed as 258",
       ZipBuilder().Add({std::string(300, 'N'), filler}).Build(), {std::string(258, 'n')}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    WriteFile(dir.Sub("made.zip"), c.archive);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("made.zip").c_str()), 1u) << c.what;
    EXPECT_EQ(ListEntries(h.get()), c.listed) << c.what;
  }
}

TEST(ZipRead, EndRecordAcrossABlockBoundaryIsFound) {
  // A stored member of d bytes puts the end record at 30 + 1 + d + 46 + 1.
  for (uint32_t end_at = 8186; end_at <= 8194; ++end_at) {
    ScratchDir dir;
    const Bytes data(end_at - 78, 'd');
    WriteFile(dir.Sub("edge.zip"), ZipBuilder().Add({"x", data}).Build());
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("edge.zip").c_str()), 1u) << end_at;
    EXPECT_EQ(ListEntries(h.get()), std::vector<std::string>{"x"}) << "end record at " << end_at;
    ArcFindData find{};
    find.entry_name = "x";
    ASSERT_EQ(kvArcExtract(h.get(), &find, dir.path().c_str()), 1u) << end_at;
    EXPECT_EQ(ReadFile(dir.path() / "x"), data);
  }
}

}  // namespace
}  // namespace kvarc::testing
