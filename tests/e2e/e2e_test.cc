// End-to-end: one table of cases, run through the library as a host loads it
// (libkvarc.so here, kvarc.dll under wine in the Windows build), and the
// transcript of every fixture and corpus file compared with the other
// build's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/e2e_runner.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

const KvArcApi& Api() { return TheLibrary(); }

using Names = std::vector<std::string>;

// What happens to a copy of the fixture when its first listed entry is
// deleted or replaced: the status, and the listing when it opens again
// (reopen_status says how the open went).
struct ChangeCase {
  uint32_t status;
  uint32_t reopen_status;
  Names after;
};

struct Case {
  const char* fixture;
  uint32_t detect_status;
  uint32_t type;
  uint32_t open_status;  // the open answers 1 for 0, 17, 18 and 19
  Names names;
  // Entries and the fixture that holds their original bytes ("" for none).
  std::vector<std::pair<const char*, const char*>> contents;
  ChangeCase deleted;
  ChangeCase replaced;
};

constexpr uint32_t kOk = ARC_STATUS_OK;
constexpr uint32_t kNotRecognised = ARC_STATUS_FILE_ERROR;
constexpr uint32_t kReadOnlyType = ARC_STATUS_READ_ONLY_TYPE;
constexpr uint32_t kRefusedReadOnly = ARC_STATUS_READ_ONLY;

// The archive as it was: refused changes leave it so.
ChangeCase Unchanged(uint32_t status, uint32_t reopen_status, const Names& names) {
  return {status, reopen_status, names};
}

const Case kCases[] = {
    // ZIP: a deleted member is gone, a replaced one moves to the end.
    {"detect/plain.zip", kOk, ARC_TYPE_ZIP, kOk, {"notes.txt", "data.bin"},
     {{"notes.txt", "detect/content/notes.txt"}, {"data.bin", "detect/content/data.bin"}},
     {kOk, kOk, {"data.bin"}}, {kOk, kOk, {"data.bin", "notes.txt"}}},
    {"detect/pk00.zip", kOk, ARC_TYPE_ZIP, kOk, {"notes.txt", "data.bin"},
     {{"data.bin", "detect/content/data.bin"}}, {kOk, kOk, {"data.bin"}}, {kOk, kOk, {"data.bin", "notes.txt"}}},
    {"detect/size150.zip", kOk, ARC_TYPE_ZIP, kOk, {"f"}, {}, {kOk, kNotRecognised, {}}, {kOk, kOk, {"f"}}},
    {"zip/infozip_level9.zip", kOk, ARC_TYPE_ZIP, kOk,
     {"notes.txt", "data.bin", "empty.txt", "docs/", "docs/guide.txt", "upper/", "upper/readme.txt"},
     {{"notes.txt", "zip/content/notes.txt"},
      {"data.bin", "zip/content/data.bin"},
      {"docs/guide.txt", "zip/content/guide.txt"},
      {"upper/readme.txt", "zip/content/README.TXT"},
      {"empty.txt", ""}},
     {kOk, kOk, {"data.bin", "empty.txt", "docs/", "docs/guide.txt", "upper/", "upper/readme.txt"}},
     {kOk, kOk, {"data.bin", "empty.txt", "docs/", "docs/guide.txt", "upper/", "upper/readme.txt", "notes.txt"}}},
    {"zip/7z_deflate.zip", kOk, ARC_TYPE_ZIP, kOk, {"data.bin", "docs/", "docs/guide.txt", "notes.txt"},
     {{"notes.txt", "zip/content/notes.txt"}, {"docs/guide.txt", "zip/content/guide.txt"}},
     {kOk, kOk, {"docs/", "docs/guide.txt", "notes.txt"}},
     {kOk, kOk, {"docs/", "docs/guide.txt", "notes.txt", "data.bin"}}},
    // Self-extracting ZIP archives and cabinets open read-only.
    {"detect/sfx_adjusted.exe", kReadOnlyType, ARC_TYPE_ZIP_SFX, kReadOnlyType, {"notes.txt", "data.bin"},
     {{"notes.txt", "detect/content/notes.txt"}},
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt", "data.bin"}),
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt", "data.bin"})},
    {"detect/sfx_comment.exe", kReadOnlyType, ARC_TYPE_ZIP_SFX2, kReadOnlyType, {"notes.txt"},
     {{"notes.txt", "detect/content/notes.txt"}},
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt"}),
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt"})},
    {"detect/plain.cab", kReadOnlyType, ARC_TYPE_CAB, kReadOnlyType, {"notes.txt", "data.bin"},
     {{"notes.txt", "detect/content/notes.txt"}, {"data.bin", "detect/content/data.bin"}},
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt", "data.bin"}),
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt", "data.bin"})},
    {"cab/mszip_dirs.cab", kReadOnlyType, ARC_TYPE_CAB, kReadOnlyType,
     {"notes.txt", "sub\\deep\\data.bin", "sub\\long.txt", "empty.txt"}, {{"empty.txt", ""}},
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt", "sub\\deep\\data.bin", "sub\\long.txt", "empty.txt"}),
     Unchanged(kRefusedReadOnly, kReadOnlyType, {"notes.txt", "sub\\deep\\data.bin", "sub\\long.txt", "empty.txt"})},
    // SZDD: one entry under its expanded name; deleting removes the file,
    // replacing is refused.
    {"szdd/notes.txt_", kOk, ARC_TYPE_SZDD, kOk, {"notes.txt"}, {{"notes.txt", "szdd/notes.txt"}},
     {kOk, kNotRecognised, {}}, Unchanged(ARC_STATUS_FILE_ERROR, kOk, {"notes.txt"})},
    {"szdd/data.bin_", kOk, ARC_TYPE_SZDD, kOk, {"data.bin"}, {{"data.bin", "szdd/data.bin"}},
     {kOk, kNotRecognised, {}}, Unchanged(ARC_STATUS_FILE_ERROR, kOk, {"data.bin"})},
    // UUE: the begin line's name; a deletion leaves only the begin line and
    // the trailer, too small to be recognised again.
    {"uue/data.uue", kOk, ARC_TYPE_UUE, kOk, {"data.bin"}, {{"data.bin", "uue/data.bin"}},
     {kOk, kNotRecognised, {}}, {kOk, kOk, {"data.bin"}}},
    {"uue/mail_crlf.txt", kOk, ARC_TYPE_UUE2, kOk, {"notes.txt"}, {{"notes.txt", "uue/notes.txt"}},
     {kOk, kNotRecognised, {}}, {kOk, kOk, {"notes.txt"}}},
    {"uue/report.uue", kOk, ARC_TYPE_UUE, kOk, {"report.doc"}, {{"report.doc", "uue/notes.txt"}},
     {kOk, kNotRecognised, {}}, {kOk, kOk, {"report.doc"}}},
    // LHA, plain and self-extracting, headers of levels 0 to 2: names as
    // stored (directories with "\\"); a deleted member is gone, a replaced
    // one moves to the end.
    {"lha/level0.lzh", kOk, ARC_TYPE_LHA, kOk, {"notes.txt", "data.bin", "docs\\guide.txt"},
     {{"notes.txt", "lha/content/notes.txt"},
      {"data.bin", "lha/content/data.bin"},
      {"docs\\guide.txt", "lha/content/guide.txt"}},
     {kOk, kOk, {"data.bin", "docs\\guide.txt"}}, {kOk, kOk, {"data.bin", "docs\\guide.txt", "notes.txt"}}},
    {"lha/level2.lzh", kOk, ARC_TYPE_LHA, kOk,
     {"notes.txt", "data.bin", "docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\", "sub\\deep\\readme.txt",
      "empty.txt"},
     {{"sub\\deep\\readme.txt", "lha/content/readme.txt"}, {"empty.txt", ""}},
     {kOk, kOk,
      {"data.bin", "docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\", "sub\\deep\\readme.txt", "empty.txt"}},
     {kOk, kOk,
      {"data.bin", "docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\", "sub\\deep\\readme.txt", "empty.txt",
       "notes.txt"}}},
    {"lha/stored.lzh", kOk, ARC_TYPE_LHA, kOk, {"notes.txt", "window.txt"},
     {{"notes.txt", "lha/content/notes.txt"}, {"window.txt", "lha/content/window.txt"}},
     {kOk, kOk, {"window.txt"}}, {kOk, kOk, {"window.txt", "notes.txt"}}},
    {"lha/sfx.exe", kOk, ARC_TYPE_LHA_SFX, kOk,
     {"notes.txt", "data.bin", "docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\", "sub\\deep\\readme.txt"},
     {{"data.bin", "lha/content/data.bin"}},
     {kOk, kOk, {"data.bin", "docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\", "sub\\deep\\readme.txt"}},
     {kOk, kOk,
      {"data.bin", "docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\", "sub\\deep\\readme.txt", "notes.txt"}}},
    // Not recognised: nothing opens.
    {"detect/comment.zip", kNotRecognised, ARC_TYPE_UNKNOWN, kNotRecognised, {}, {}, {}, {}},
    {"detect/size149.zip", kNotRecognised, ARC_TYPE_UNKNOWN, kNotRecognised, {}, {}, {}, {}},
    {"detect/noend.txt", kNotRecognised, ARC_TYPE_UNKNOWN, kNotRecognised, {}, {}, {}, {}},
};

bool Opens(uint32_t status) {
  return status == kOk || status == ARC_STATUS_NOT_WRITABLE || status == kReadOnlyType ||
         status == ARC_STATUS_ACCESS_DENIED;
}

// The one file an extraction wrote, or a note of what it wrote instead.
const Bytes* OnlyFile(const Extraction& x, std::string* note) {
  if (x.files.size() == 1) return &x.files.front().second;
  *note = std::to_string(x.files.size()) + " files written";
  return nullptr;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.fixture; }

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, AsAHostSeesIt) {
  const Case& c = GetParam();
  ScratchDir scratch;
  const std::string path = WritableCopy(Fixture(c.fixture), scratch.path()).string();
  const Listing l = ListThrough(Api(), path);
  EXPECT_EQ(l.detect_status, c.detect_status);
  EXPECT_EQ(l.detect_type, c.type);
  EXPECT_EQ(l.open_result, Opens(c.open_status) ? 1u : 0u);
  EXPECT_EQ(l.open_status, c.open_status);
  EXPECT_EQ(l.read_only, c.open_status != kOk && Opens(c.open_status) ? 1u : 0u);
  EXPECT_EQ(l.names, c.names);
  if (!l.open_result) return;

  // Every entry named, one call each, gives its original bytes.
  std::vector<std::string> names;
  for (const auto& [entry, original] : c.contents) names.emplace_back(entry);
  const auto extracted = ExtractThrough(Api(), path, names, scratch.path());
  ASSERT_EQ(extracted.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const char* original = c.contents[i].second;
    EXPECT_EQ(extracted[i].result, 1u) << names[i] << ": status " << extracted[i].status;
    std::string note;
    const Bytes* bytes = OnlyFile(extracted[i], &note);
    ASSERT_TRUE(bytes) << names[i] << ": " << note;
    EXPECT_EQ(*bytes, *original ? ReadFile(Fixture(original)) : Bytes()) << names[i];
  }

  // A deletion and a replacement of the first entry, each on a copy.
  const fs::path source = scratch.path() / "replacement.txt";
  WriteFile(source, ReplacementData());
  for (const bool replace : {false, true}) {
    const ChangeCase& expected = replace ? c.replaced : c.deleted;
    const std::string archive = WritableCopy(path, scratch.path()).string();
    const Change change =
        ChangeThrough(Api(), archive, c.names.front(), replace ? source.string() : std::string(), scratch.path());
    const char* what = replace ? "replace" : "delete";
    EXPECT_EQ(change.status, expected.status) << what;
    EXPECT_EQ(change.result, expected.status == kOk ? 1u : 0u) << what;
    EXPECT_EQ(change.after.open_status, expected.reopen_status) << what;
    EXPECT_EQ(change.after.names, expected.after) << what;
    if (replace && expected.status == kOk) {
      const auto x = ExtractThrough(Api(), archive, {c.names.front()}, scratch.path());
      ASSERT_EQ(x.size(), 1u);
      std::string note;
      const Bytes* bytes = OnlyFile(x.front(), &note);
      ASSERT_TRUE(bytes) << note;
      EXPECT_EQ(*bytes, ReplacementData()) << "the replaced entry holds the new data";
    }
    if (expected.status != kOk) {
      EXPECT_EQ(ReadFile(archive), ReadFile(path)) << what << ": a refused change leaves the archive as it was";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           std::string name = p.param.fixture;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The transcript file's sections, by the label that starts each.
std::map<std::string, std::string> Sections(std::istream& in) {
  std::map<std::string, std::string> sections;
  std::string line, label;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != ' ') label = line;
    sections[label] += line + "\n";
  }
  return sections;
}

// The other build's transcript (KVARC_REFERENCE_TRANSCRIPT): every file must
// give what it gave there.
TEST(Transcript, EveryFileAsTheOtherBuildSawIt) {
  const char* reference = std::getenv("KVARC_REFERENCE_TRANSCRIPT");
  if (!reference || !*reference) GTEST_SKIP() << "KVARC_REFERENCE_TRANSCRIPT names no transcript";
  std::ifstream in(reference, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << reference;
  const auto expected = Sections(in);
  ScratchDir scratch;
  size_t compared = 0;
  for (const auto& [label, file] : TranscriptFiles()) {
    const auto it = expected.find(label);
    if (it == expected.end()) {
      ADD_FAILURE() << label << ": not in the reference transcript";
      continue;
    }
    EXPECT_EQ(Transcript(Api(), file, label, scratch.path()), it->second);
    ++compared;
  }
  EXPECT_EQ(compared, expected.size()) << "files of the reference that are not here";
}

}  // namespace
}  // namespace kvarc::testing
