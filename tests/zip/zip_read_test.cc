// Listing and extraction of ZIP archives made by real tools, and the statuses
// of the cases that are refused or damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "kvarc.h"
#include "support/test_support.h"
#include "util/bytes.h"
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
      // ZIP64 records on small archives: the end record's directory offset
      // and the sizes escaped (zip -fz), ZIP64 fields in the local headers
      // (Python's zipfile).
      {"zip/infozip_zip64.zip", "zip/content", {"docs/guide.txt", "upper/readme.txt"}},
      {"zip/python_zip64.zip", "zip/content", {"docs/guide.txt", "upper/readme.txt"}},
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
      // Version 4.5 stands for the ZIP64 records, which are read.
      {"zip/infozip_stdin.zip", "-", ARC_STATUS_OK, true},
      {"zip/bzip2_version20.zip", "notes.txt", ARC_STATUS_UNSUPPORTED, false},
      {"zip/encrypted.zip", "notes.txt", ARC_STATUS_ENCRYPTED, false},
      // An encrypted entry passed over, then one of the same name extracted.
      {"zip/encrypted_then_plain.zip", "notes.txt", ARC_STATUS_OK, true},
      // The archive ends inside the member: damaged, and nothing is left behind.
      {"zip/ends_in_deflated.zip", "noise.bin", ARC_STATUS_CORRUPT, false},
      {"zip/ends_in_stored.zip", "data.bin", ARC_STATUS_CORRUPT, false},
      // Bad data: the output stays, with its time stamp, and extraction failed.
      {"zip/bad_deflate.zip", "notes.txt", ARC_STATUS_EXTRACT_FAILED, true},
      // Data that decodes but fails its CRC-32 is damage too, the output kept:
      // stored, deflated, deflated with a data descriptor (the CRC-32 in the
      // descriptor and the central record), and a central record whose CRC-32
      // differs from the local header's.
      {"zip/stored_flipped.zip", "data.bin", ARC_STATUS_EXTRACT_FAILED, true},
      {"zip/deflated_flipped.zip", "notes.txt", ARC_STATUS_EXTRACT_FAILED, true},
      {"zip/descriptor_flipped.zip", "notes.txt", ARC_STATUS_EXTRACT_FAILED, true},
      {"zip/crc_mismatch.zip", "notes.txt", ARC_STATUS_EXTRACT_FAILED, true},
      {"zip/descriptor_flipped.zip", "data.bin", ARC_STATUS_OK, true},
      // The end record was inconsistent: worked around for listing, not
      // trusted for extraction.
      {"zip/sfx_directory_offset_zero.exe", "notes.txt", ARC_STATUS_EXTRACT_FAILED, false},
      // A directory entry reduces to an empty name, which is never created.
      {"zip/infozip_stored.zip", "docs/", ARC_STATUS_EXTRACT_FAILED, false},
      // Names are compared without regard to case.
      {"zip/infozip_stored.zip", "UPPER/readme.TXT", ARC_STATUS_OK, true},
      // The local header decides the decoding: a method no decoder knows is
      // refused whichever record names it, and a local method other than the
      // central one (deflated over stored data) is damage.
      {"zip/local_method_differs.zip", "guide.txt", ARC_STATUS_UNSUPPORTED, false},
      {"zip/local_method_differs.zip", "readme.txt", ARC_STATUS_CORRUPT, false},
      // An end record that counts one entry of two: both are found and
      // extracted, with the warning that the directory was worked around.
      {"zip/end_count_one.zip", "readme.txt", ARC_STATUS_EXTRACT_FAILED, true},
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

// The output is named by the last component of the name that was listed (the
// central directory's), whatever the local header says: members whose local
// headers all name one file do not overwrite one another.
TEST(ZipRead, OutputsTakeTheListedNameNotTheLocalOne) {
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("zip/local_names_differ.zip").c_str()), 1u);
  const std::vector<std::string> names = ListEntries(h.get());
  ASSERT_EQ(names, (std::vector<std::string>{"guide.txt", "readme.txt"}));
  ScratchDir out;
  for (const std::string& name : names) {
    ArcFindData find{};
    find.entry_name = name.c_str();
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u) << name << ": " << h->status;
  }
  EXPECT_EQ(DirectoryNames(out.path()), (std::set<std::string>{"guide.txt", "readme.txt"}));
  EXPECT_EQ(ReadFile(out.path() / "guide.txt"), ReadFile(Fixture("zip/content/guide.txt")));
  EXPECT_EQ(ReadFile(out.path() / "readme.txt"), ReadFile(Fixture("zip/content/README.TXT")));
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
  // Self-extracting archives are opened read-only. (A copy: a fixture that a
  // test running beside this one holds open would open with 17.)
  {
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, CopyFixture("detect/sfx_adjusted.exe", dir).c_str()), 1u);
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
    uint32_t end = ARC_STATUS_NO_ENTRY;  // what the listing ends with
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
      {"total entries 0 with records present: the records are walked, and the listing warns",
       ZipBuilder().Add({"first.txt", filler}).Build(0), {"first.txt"}, ARC_STATUS_EXTRACT_FAILED},
      {"a 300-character name is read as its first 259 and listed as 258",
       ZipBuilder().Add({std::string(300, 'N'), filler}).Build(), {std::string(258, 'n')}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    WriteFile(dir.Sub("made.zip"), c.archive);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("made.zip").c_str()), 1u) << c.what;
    uint32_t end = 0;
    EXPECT_EQ(ListUntilEnd(h.get(), &end), c.listed) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
  }
}

// Patches an archive of ZipBuilder (no comment): the end record's fields.
void PatchEnd(Bytes& b, size_t field, uint32_t value, size_t width) {
  const size_t at = b.size() - 22 + field;
  if (width == 2) {
    b[at] = static_cast<uint8_t>(value);
    b[at + 1] = static_cast<uint8_t>(value >> 8);
  } else {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The n-th occurrence of a record signature.
size_t FindSignature(const Bytes& b, uint8_t kind, int n) {
  for (size_t p = 0; p + 4 <= b.size(); ++p) {
    if (b[p] == 'P' && b[p + 1] == 'K' && b[p + 2] == kind && b[p + 3] == kind + 1 && n-- == 0) return p;
  }
  return std::string::npos;
}

TEST(ZipRead, EndRecordsThatLieAboutTheDirectoryAreWorkedAround) {
  const Bytes one = ToBytes(std::string(300, '1')), two = ToBytes(std::string(500, '2')),
              three = ToBytes(std::string(70, '3'));
  const Bytes good = ZipBuilder().Add({"one.txt", one}).Add({"two.txt", two}).Add({"three.txt", three}).Build();
  struct Case {
    const char* what;
    Bytes archive;
  };
  std::vector<Case> cases;
  auto patched = [&](const char* what, auto change) {
    Bytes b = good;
    change(b);
    cases.push_back({what, b});
  };
  patched("a count of 0", [](Bytes& b) { PatchEnd(b, 8, 0, 2), PatchEnd(b, 10, 0, 2); });
  patched("a count of 1 of 3", [](Bytes& b) { PatchEnd(b, 8, 1, 2), PatchEnd(b, 10, 1, 2); });
  patched("a directory size far beyond the file", [](Bytes& b) { PatchEnd(b, 12, 0x7FFFFFF0, 4); });
  patched("a directory offset where no directory is", [](Bytes& b) { PatchEnd(b, 16, 100, 4); });
  patched("a directory offset beyond the file", [](Bytes& b) { PatchEnd(b, 16, 0xFFFFFF00, 4); });
  patched("a damaged record in the directory", [](Bytes& b) { b[FindSignature(b, 1, 1) + 2] = 'x'; });
  patched("a ZIP64 end record whose directory offset and size are past any file", [](Bytes& b) {
    // The end record escapes its fields; a ZIP64 end record and its locator
    // stand before it.
    b.resize(b.size() - 22);
    const uint64_t z64 = b.size();
    auto le = [&b](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint64_t huge = uint64_t{1} << 62;
    le(0x06064b50, 4), le(44, 8), le(45, 2), le(45, 2), le(0, 4), le(0, 4), le(3, 8), le(3, 8);
    le(huge, 8), le(huge, 8);
    le(0x07064b50, 4), le(0, 4), le(z64, 8), le(1, 4);
    le(0x06054b50, 4), le(0xFFFF, 2), le(0xFFFF, 2), le(0xFFFF, 2), le(0xFFFF, 2);
    le(0xFFFFFFFF, 4), le(0xFFFFFFFF, 4), le(0, 2);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir.Sub("lying.zip"), c.archive);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("lying.zip").c_str()), 1u);
    uint32_t end = 0;
    EXPECT_EQ(ListUntilEnd(h.get(), &end), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
    EXPECT_EQ(end, ARC_STATUS_EXTRACT_FAILED) << "the listing tells it was worked around";
    // Every member is extracted, with the same warning.
    for (const auto& [name, data] : {std::pair{"one.txt", one}, {"two.txt", two}, {"three.txt", three}}) {
      const Extraction x = ExtractInto(h.get(), name);
      EXPECT_EQ(x.status, ARC_STATUS_EXTRACT_FAILED) << name;
      EXPECT_EQ(x.files, (std::vector<std::pair<std::string, Bytes>>{{name, data}})) << name;
    }
  }
}

TEST(ZipRead, ACountWrappedAt16BitsStillListsEveryMember) {
  ZipBuilder builder;
  for (uint32_t i = 0; i < 70000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "%05u", i);
    builder.Add({name, {}});
  }
  ScratchDir dir;
  WriteFile(dir.Sub("many.zip"), builder.Build(70000 - 65536));  // the count wrapped at 16 bits
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("many.zip").c_str()), 1u);
  uint32_t end = 0;
  const std::vector<std::string> names = ListUntilEnd(h.get(), &end);
  ASSERT_EQ(names.size(), 70000u);
  EXPECT_EQ(names.back(), "69999");
  EXPECT_EQ(end, ARC_STATUS_EXTRACT_FAILED);
}

TEST(ZipRead, AFileThatYieldsNoEntryAnswersAStatus) {
  // Nothing can be listed, and find-first says so.
  ScratchDir dir;
  WriteFile(dir.Sub("nothing.zip"), NoEntryArchive());
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("nothing.zip").c_str()), 1u);
  ArcFindData find{};
  EXPECT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_CORRUPT);
  EXPECT_EQ(kvArcFindNext(h.get(), &find), ARC_STATUS_CORRUPT);
}

TEST(ZipRead, Zip64RecordsBehindAProgramStub) {
  // zip writes the ZIP64 end record and locator for a member read from a
  // pipe, repeating the end record's values; behind a stub the offsets do
  // not count, the ZIP64 record still marks where the directory ends.
  Bytes b = {'M', 'Z'};
  b.resize(10000, 0);
  const Bytes archive = ReadFile(Fixture("zip/infozip_stdin.zip"));
  b.insert(b.end(), archive.begin(), archive.end());
  ScratchDir dir;
  WriteFile(dir.Sub("stub.exe"), b);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("stub.exe").c_str()), 1u);
  uint32_t end = 0;
  EXPECT_EQ(ListUntilEnd(h.get(), &end), std::vector<std::string>{"-"});
  EXPECT_EQ(end, ARC_STATUS_NO_ENTRY);
  const Extraction x = ExtractInto(h.get(), "-");
  EXPECT_EQ(x.status, ARC_STATUS_OK);
  EXPECT_EQ(x.files, (std::vector<std::pair<std::string, Bytes>>{{"-", ReadFile(Fixture("zip/content/notes.txt"))}}));
}

TEST(ZipRead, LocalFlagsThatWouldDecodeOtherwiseAreDamage) {
  // The first local header of each archive gets a flag bit its central record
  // lacks: encryption, or another explode variant.
  const fs::path corpus = CorpusDir();
  const struct {
    std::string archive;
    const char* entry;
    uint8_t bit;
  } cases[] = {
      {Fixture("zip/infozip_level1.zip"), "notes.txt", 0x01},
      {Fixture("zip/infozip_stored.zip"), "notes.txt", 0x01},
      {corpus.empty() ? "" : (corpus / "zip/commons-compress/imploding-4Kdict-2trees.zip").string(),
       "header.txt", 0x02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    if (c.archive.empty()) continue;  // no shared corpus
    Bytes b = ReadFile(c.archive);
    b[6] ^= c.bit;
    ScratchDir dir;
    WriteFile(dir.Sub("flags.zip"), b);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("flags.zip").c_str()), 1u);
    const Extraction x = ExtractInto(h.get(), c.entry);
    EXPECT_EQ(x.status, ARC_STATUS_CORRUPT);
    EXPECT_TRUE(x.files.empty());
  }
}

TEST(ZipRead, MembersPastFourGibibytesAreRefused) {
  // The ZIP64 field of the first central record gives its uncompressed size.
  Bytes b = ReadFile(Fixture("zip/infozip_zip64.zip"));
  const size_t central = FindSignature(b, 1, 0);
  const size_t extra = central + 46 + LoadLe16(&b[central + 28]);
  ASSERT_EQ(LoadLe16(&b[extra]), 1) << "the ZIP64 field";
  b[extra + 4 + 4] = 1;  // 0x1_0000_04c8 bytes
  ScratchDir dir;
  WriteFile(dir.Sub("far.zip"), b);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("far.zip").c_str()), 1u);
  EXPECT_EQ(ListEntries(h.get()), (std::vector<std::string>{"docs/guide.txt", "upper/readme.txt"}));
  const Extraction x = ExtractInto(h.get(), "docs/guide.txt");
  EXPECT_EQ(x.status, ARC_STATUS_UNSUPPORTED);
  EXPECT_TRUE(x.files.empty());
  EXPECT_EQ(ExtractInto(h.get(), "upper/readme.txt").status, ARC_STATUS_OK);
}

TEST(ZipRead, LongStoredMembersAreCopiedWholeAndChecked) {
  // Stored members much longer than the input buffer and the window are read
  // past the buffer: every byte, the CRC-32 checked, nothing of the member
  // after it, and the input still right for the next extraction.
  Bytes long_data(300 * 1024 + 5);
  for (size_t i = 0; i < long_data.size(); ++i) long_data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  const Bytes after = ToBytes("the member after\n");
  const Bytes archive = ZipBuilder().Add({"long.bin", long_data}).Add({"after.txt", after}).Build();
  constexpr size_t kData = 30 + 8;  // where long.bin's data starts
  Bytes flipped = archive;
  flipped[kData + 200 * 1024] ^= 1;
  Bytes flipped_data = long_data;
  flipped_data[200 * 1024] ^= 1;
  // The records claim 1 MiB: the archive ends inside the member.
  Bytes overrun = ZipBuilder().Add({"long.bin", long_data}).Build();
  const size_t central = std::string_view(reinterpret_cast<const char*>(overrun.data()), overrun.size())
                             .find(std::string_view("PK\x01\x02", 4));
  for (const size_t at : {size_t{18}, size_t{22}, central + 20, central + 24}) StoreLe32(&overrun[at], 1u << 20);
  struct Case {
    const char* what;
    const Bytes& archive;
    const char* name;
    Extraction expected;
  };
  const Case cases[] = {
      {"whole", archive, "long.bin", {1, ARC_STATUS_OK, {{"long.bin", long_data}}}},
      {"the member after it", archive, "after.txt", {1, ARC_STATUS_OK, {{"after.txt", after}}}},
      {"a byte changed past the buffer", flipped, "long.bin",
       {0, ARC_STATUS_EXTRACT_FAILED, {{"long.bin", flipped_data}}}},
      {"the archive ends inside it", overrun, "long.bin", {0, ARC_STATUS_CORRUPT, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir.Sub("a.zip"), c.archive);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("a.zip").c_str()), 1u);
    ListEntries(h.get());
    // Twice, and the other member in between: what one copy read does not
    // stay in the input.
    EXPECT_EQ(ExtractInto(h.get(), c.name), c.expected);
    if (&c.archive == &archive) {
      EXPECT_EQ(ExtractInto(h.get(), "after.txt").status, ARC_STATUS_OK);
    }
    EXPECT_EQ(ExtractInto(h.get(), c.name), c.expected);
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
