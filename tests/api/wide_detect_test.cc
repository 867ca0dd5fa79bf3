// Archives made by real tools that the archive interface's probes do not
// recognise (tests/fixtures/make_wide_fixtures.sh): wide detection finds
// each by its structure, with the type that structure has; a wide handle
// opens it read-only, lists it, extracts its members with their bytes, and
// refuses every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "kvarc.h"
#include "kvarc_ext.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

struct Case {
  const char* fixture;
  uint32_t type;
  std::vector<std::string> names;
  uint32_t list_end;  // what find-next answers after the last name
  // Entries and the file that holds their bytes ("" for none).
  std::vector<std::pair<const char*, const char*>> contents;
  uint32_t extract_status = ARC_STATUS_OK;  // of every entry of contents
};

const Case kCases[] = {
    // ZIP: the end record before a comment or trailing data, behind a
    // prefix that is no program, missing (the local headers alone), or the
    // archive under 150 bytes.
    {"wide/comment.zip", ARC_TYPE_ZIP, {"notes.txt", "a.txt"}, ARC_STATUS_NO_ENTRY,
     {{"notes.txt", "wide/content/notes.txt"}, {"a.txt", "wide/content/a.txt"}}},
    {"wide/trailing.zip", ARC_TYPE_ZIP, {"notes.txt", "a.txt"}, ARC_STATUS_NO_ENTRY,
     {{"notes.txt", "wide/content/notes.txt"}}},
    {"wide/prefix.zip", ARC_TYPE_ZIP_SFX, {"notes.txt", "a.txt"}, ARC_STATUS_NO_ENTRY,
     {{"notes.txt", "wide/content/notes.txt"}, {"a.txt", "wide/content/a.txt"}}},
    {"wide/local_only.zip", ARC_TYPE_ZIP, {"notes.txt", "a.txt"}, ARC_STATUS_EXTRACT_FAILED,
     {{"notes.txt", "wide/content/notes.txt"}, {"a.txt", "wide/content/a.txt"}}},
    {"wide/tiny.zip", ARC_TYPE_ZIP, {"a.txt"}, ARC_STATUS_NO_ENTRY, {{"a.txt", "wide/content/a.txt"}}},
    {"detect/size149.zip", ARC_TYPE_ZIP, {"f"}, ARC_STATUS_NO_ENTRY, {}},
    // LHA: under 150 bytes; behind a 30000-byte prefix that is no program.
    {"wide/tiny.lzh", ARC_TYPE_LHA, {"a.txt"}, ARC_STATUS_NO_ENTRY, {{"a.txt", "wide/content/a.txt"}}},
    {"wide/long_stub.lzh", ARC_TYPE_LHA_SFX, {"notes.txt"}, ARC_STATUS_NO_ENTRY,
     {{"notes.txt", "wide/content/notes.txt"}}},
    // Cabinets: under 150 bytes; a length field that is not the file's size
    // (read as far as it goes, and the listing's end says so).
    {"wide/tiny.cab", ARC_TYPE_CAB, {"a.txt"}, ARC_STATUS_NO_ENTRY, {{"a.txt", "wide/content/a.txt"}}},
    {"wide/length_differs.cab", ARC_TYPE_CAB, {"notes.txt"}, ARC_STATUS_EXTRACT_FAILED,
     {{"notes.txt", "wide/content/notes.txt"}}},
    // SZDD under 150 bytes.
    {"szdd/empty.txt_", ARC_TYPE_SZDD, {"empty.txt"}, ARC_STATUS_NO_ENTRY, {{"empty.txt", ""}}},
    // Text: a uuencoded ZIP in a mail whose prose says "begin" first and
    // whose signature follows the section; a base64 section.
    {"wide/zip_in_mail.txt", ARC_TYPE_UUE2, {"archive.zip"}, ARC_STATUS_NO_ENTRY,
     {{"archive.zip", "wide/content/archive.zip"}}},
    {"wide/base64_mail.txt", ARC_TYPE_UUE2, {"notes.txt"}, ARC_STATUS_NO_ENTRY,
     {{"notes.txt", "wide/content/notes.txt"}}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.fixture; }

class WideDetection : public ::testing::TestWithParam<Case> {};

TEST_P(WideDetection, FindsReadsAndNeverChanges) {
  const Case& c = GetParam();
  ScratchDir scratch;
  const std::string path = CopyFixture(c.fixture, scratch);
  uint32_t type = 0, status = 0;
  EXPECT_EQ(kvArcGetTypeInfo(path.c_str(), &type), static_cast<uint32_t>(ARC_STATUS_FILE_ERROR));
  EXPECT_EQ(type, static_cast<uint32_t>(ARC_TYPE_UNKNOWN)) << "the archive interface's probes do not see it";
  EXPECT_EQ(kvArcExtGetTypeInfo(path.c_str(), KVARC_READ_WIDE, &type, &status), 1u);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(status, static_cast<uint32_t>(ARC_STATUS_READ_ONLY_TYPE));

  {
    Handle strict;
    EXPECT_EQ(kvArcOpenArch(strict.get(), 1, path.c_str()), 0u) << "a strict handle does not open it";
  }
  const Bytes before = ReadFile(path);
  Handle h;
  ASSERT_EQ(kvArcExtSetReading(h.get(), KVARC_READ_WIDE), 1u);
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << "status " << kvArcGetCompStatus(h.get());
  EXPECT_EQ(h->archive_type, c.type);
  EXPECT_EQ(kvArcGetCompStatus(h.get()), static_cast<uint32_t>(ARC_STATUS_READ_ONLY_TYPE));
  EXPECT_EQ(h->read_only, 1u);

  std::vector<std::string> names;
  ArcFindData find{};
  uint32_t r = kvArcFindFirst(h.get(), &find);
  for (; r == ARC_STATUS_OK; r = kvArcFindNext(h.get(), &find)) names.emplace_back(find.entry_name);
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(r, c.list_end);

  for (const auto& [entry, original] : c.contents) {
    const std::string out = scratch.Sub("extracted");
    ArcFindData x{};
    x.entry_name = entry;
    const uint32_t ok = kvArcExtract2File(h.get(), &x, out.c_str());
    EXPECT_EQ(kvArcGetCompStatus(h.get()), c.extract_status) << entry;
    if (c.extract_status != ARC_STATUS_OK) {
      EXPECT_EQ(ok, 0u) << entry;
      continue;
    }
    ASSERT_EQ(ok, 1u) << entry;
    EXPECT_EQ(ReadFile(out), *original ? ReadFile(Fixture(original)) : Bytes()) << entry;
  }

  const std::string source = scratch.Sub("source.txt");
  WriteFile(source, "new data");
  ArcFindData change{};
  change.entry_name = c.names.front().c_str();
  EXPECT_EQ(kvArcDelete(h.get(), &change), 0u);
  EXPECT_EQ(kvArcGetCompStatus(h.get()), static_cast<uint32_t>(ARC_STATUS_READ_ONLY));
  EXPECT_EQ(kvArcReplace(h.get(), &change, source.c_str()), 0u);
  EXPECT_EQ(kvArcGetCompStatus(h.get()), static_cast<uint32_t>(ARC_STATUS_READ_ONLY));
  kvArcCloseArch(h.get());
  EXPECT_EQ(ReadFile(path), before) << "the archive is as it was";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WideDetection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           std::string name = p.param.fixture;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// What only looks like an archive stays a plain file: signatures without
// the structure around them.
TEST(WideSignatures, WithoutTheirStructureAreNoArchive) {
  const Bytes noise = RandomBytes(1000, 7);
  auto with = [&](size_t at, std::string_view bytes) {
    Bytes b = noise;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const std::string empty_end("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"prose naming a method and a begin line without data",
       ToBytes("The archive uses -lh5- and -lz5-, see\nbegin 644 notes.txt\nas the mail says.\n")},
      {"an empty archive's end record inside other data", with(500, empty_end)},
      {"a method id whose header sum does not match", with(0, "\x20\x00-lh5-")},
      {"a cabinet signature with another version", with(0, "MSCF")},
      {"an empty file", Bytes()},
  };
  ScratchDir scratch;
  for (const auto& c : cases) {
    const std::string path = scratch.Sub("file");
    WriteFile(path, c.bytes);
    uint32_t type = 0, status = 0;
    EXPECT_EQ(kvArcExtGetTypeInfo(path.c_str(), KVARC_READ_WIDE, &type, &status), 0u) << c.what << ": type " << type;
    EXPECT_EQ(type, static_cast<uint32_t>(ARC_TYPE_UNKNOWN)) << c.what;
  }
}

// A section far into a text is found wherever it stands; behind data that
// is no text (a zero byte), only within the first 128 KiB.
TEST(WideSignatures, ASectionFarIntoATextIsFound) {
  ScratchDir scratch;
  const Bytes mail = ReadFile(Fixture("wide/zip_in_mail.txt"));
  for (const bool text : {true, false}) {
    Bytes file;
    while (file.size() < (size_t{200} << 10)) {
      const std::string line = "a line of the text in front of the section, " + std::to_string(file.size()) + "\n";
      file.insert(file.end(), line.begin(), line.end());
    }
    if (!text) file[1000] = 0;
    file.insert(file.end(), mail.begin(), mail.end());
    const std::string path = scratch.Sub(text ? "long.txt" : "binary.txt");
    WriteFile(path, file);
    uint32_t type = 0, status = 0;
    EXPECT_EQ(kvArcExtGetTypeInfo(path.c_str(), KVARC_READ_WIDE, &type, &status), text ? 1u : 0u) << path;
    if (!text) continue;
    EXPECT_EQ(type, static_cast<uint32_t>(ARC_TYPE_UUE2));
    Handle h;
    kvArcExtSetReading(h.get(), KVARC_READ_WIDE);
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
    EXPECT_EQ(ListEntries(h.get()), (std::vector<std::string>{"archive.zip"}));
    const std::string out = scratch.Sub("archive.zip");
    ArcFindData x{};
    x.entry_name = "archive.zip";
    ASSERT_EQ(kvArcExtract2File(h.get(), &x, out.c_str()), 1u);
    EXPECT_EQ(ReadFile(out), ReadFile(Fixture("wide/content/archive.zip")));
  }
}

// Level-3 headers: the probes recognise the archive, whose headers the
// archive interface reads by the level-1 rules and so rejects; a wide handle
// reads them, and extracts the members.
TEST(WideReading, ListsAndExtractsLevel3Headers) {
  ScratchDir scratch;
  const std::string path = CopyFixture("wide/level3.lzh", scratch);
  for (const uint32_t mode : {KVARC_READ_STRICT, KVARC_READ_WIDE}) {
    uint32_t type = 0, status = 0;
    EXPECT_EQ(kvArcExtGetTypeInfo(path.c_str(), mode, &type, &status), 1u);
    EXPECT_EQ(type, static_cast<uint32_t>(ARC_TYPE_LHA));
    EXPECT_EQ(status, static_cast<uint32_t>(ARC_STATUS_OK));
    Handle h;
    kvArcExtSetReading(h.get(), mode);
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
    const std::vector<std::string> names = ListEntries(h.get());
    if (mode == KVARC_READ_STRICT) {
      EXPECT_TRUE(names.empty());
      continue;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "a.txt"}));
    for (const char* entry : {"notes.txt", "a.txt"}) {
      const std::string out = scratch.Sub(entry);
      ArcFindData x{};
      x.entry_name = entry;
      ASSERT_EQ(kvArcExtract2File(h.get(), &x, out.c_str()), 1u) << entry << ": status " << kvArcGetCompStatus(h.get());
      EXPECT_EQ(ReadFile(out), ReadFile(Fixture(std::string("wide/content/") + entry))) << entry;
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
