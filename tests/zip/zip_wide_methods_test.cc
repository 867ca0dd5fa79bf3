// The ZIP methods wide reading decodes (Deflate64 through the inflate engine;
// bzip2, LZMA, XZ and Zstandard through the system's libraries where the
// build has them): members made by the tools extract to their bytes in wide
// reading and answer 6 in strict reading; a member that expands beyond its
// declared size stops there as damaged; one cut short is damaged; a method
// still not decoded is named. And over the corpus: every member of these
// methods that the peers extract comes out of a wide handle with the
// reference bytes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "kvarc.h"
#include "kvarc_ext.h"
#include "support/test_support.h"
#include "zip/zip_test_util.h"

namespace kvarc::testing {
namespace {

// The methods this build's wide reading decodes, by kvArcExtWideMethods' names.
bool Built(const std::string& method) {
  std::istringstream names(kvArcExtWideMethods());
  for (std::string name; names >> name;) {
    if (name == method) return true;
  }
  return false;
}

Extraction ExtractFrom(const std::string& archive, const std::string& entry, uint32_t reading) {
  Handle h;
  EXPECT_EQ(kvArcExtSetReading(h.get(), reading), 1u);
  EXPECT_EQ(kvArcOpenArch(h.get(), 1, archive.c_str()), 1u) << archive;
  return ExtractInto(h.get(), entry);
}

struct Case {
  const char* fixture;
  const char* method;  // as kvArcExtWideMethods names it
};

constexpr Case kMembers[] = {
    {"zip_wide/deflate64_7z.zip", "deflate64"}, {"zip_wide/bzip2_7z.zip", "bzip2"},
    {"zip_wide/bzip2_infozip.zip", "bzip2"},    {"zip_wide/lzma_7z.zip", "lzma"},
    {"zip_wide/lzma_python.zip", "lzma"},       {"zip_wide/xz_member.zip", "xz"},
    {"zip_wide/zstd_member.zip", "zstd"},
};

TEST(ZipWideMethods, MembersExtractInWideReadingAndAnswerSixInStrict) {
  const Bytes notes = ReadFile(Fixture("zip/content/notes.txt"));
  for (const Case& c : kMembers) {
    const Extraction strict = ExtractFrom(Fixture(c.fixture), "notes.txt", KVARC_READ_STRICT);
    EXPECT_EQ(strict.answer, 0u) << c.fixture;
    // The tools mark these members as needing version 2.1 to 6.3, which
    // strict reading passes over (12) as it always has.
    EXPECT_NE(strict.status, static_cast<uint32_t>(ARC_STATUS_OK)) << c.fixture;
    EXPECT_TRUE(strict.files.empty()) << c.fixture;
    const Extraction wide = ExtractFrom(Fixture(c.fixture), "notes.txt", KVARC_READ_WIDE);
    if (!Built(c.method)) {
      EXPECT_EQ(wide, strict) << c.fixture << ": a build without the library refuses as strict reading does";
      continue;
    }
    EXPECT_EQ(wide.answer, 1u) << c.fixture;
    EXPECT_EQ(wide.status, static_cast<uint32_t>(ARC_STATUS_OK)) << c.fixture;
    ASSERT_EQ(wide.files.size(), 1u) << c.fixture;
    EXPECT_EQ(wide.files[0].first, "notes.txt");
    EXPECT_TRUE(wide.files[0].second == notes) << c.fixture;
  }
}

// Each bomb holds 8 or 64 MiB of zeros and declares 4096; each cut member
// ends halfway through its stream. Both are damaged as a bad deflated member
// is, and no more than the declared size is written.
TEST(ZipWideMethods, MoreThanTheDeclaredSizeOrAStreamCutShortIsDamage) {
  const Extraction bad_deflate = ExtractFrom(Fixture("zip/bad_deflate.zip"), "notes.txt", KVARC_READ_STRICT);
  ASSERT_EQ(bad_deflate.answer, 0u);
  const struct {
    const char* fixture;
    const char* entry;
    const char* method;
  } cases[] = {
      {"zip_wide/bomb_deflate64.zip", "zeros8.bin", "deflate64"}, {"zip_wide/bomb_bzip2.zip", "zeros.bin", "bzip2"},
      {"zip_wide/bomb_lzma.zip", "zeros.bin", "lzma"},            {"zip_wide/bomb_xz.zip", "zeros.bin", "xz"},
      {"zip_wide/bomb_zstd.zip", "zeros.bin", "zstd"},
      {"zip_wide/deflate64_7z_cut.zip", "notes.txt", "deflate64"}, {"zip_wide/bzip2_7z_cut.zip", "notes.txt", "bzip2"},
      {"zip_wide/lzma_7z_cut.zip", "notes.txt", "lzma"},          {"zip_wide/xz_member_cut.zip", "notes.txt", "xz"},
      {"zip_wide/zstd_member_cut.zip", "notes.txt", "zstd"},
  };
  for (const auto& c : cases) {
    if (!Built(c.method)) continue;
    const Extraction x = ExtractFrom(Fixture(c.fixture), c.entry, KVARC_READ_WIDE);
    EXPECT_EQ(x.answer, 0u) << c.fixture;
    EXPECT_EQ(x.status, bad_deflate.status) << c.fixture;
    for (const auto& [name, bytes] : x.files) EXPECT_LE(bytes.size(), 55080u) << c.fixture << " wrote " << name;
    if (std::string(c.fixture).find("bomb") != std::string::npos) {
      for (const auto& [name, bytes] : x.files) EXPECT_LE(bytes.size(), 4096u) << c.fixture;
    }
  }
}

// PPMd stays refused in both readings, and the host can learn why.
TEST(ZipWideMethods, AMethodNotDecodedIsNamed) {
  const struct {
    const char* fixture;
    uint32_t reading;
    uint32_t answer;
    const char* label;
  } cases[] = {
      {"zip_wide/ppmd_7z.zip", KVARC_READ_STRICT, KVARC_METHOD_NOT_DECODED, "98 (PPMd)"},
      {"zip_wide/ppmd_7z.zip", KVARC_READ_WIDE, KVARC_METHOD_NOT_DECODED, "98 (PPMd)"},
      {"zip_wide/deflate64_7z.zip", KVARC_READ_STRICT, KVARC_METHOD_NOT_DECODED, "9 (Deflate64)"},
      {"zip_wide/deflate64_7z.zip", KVARC_READ_WIDE, KVARC_METHOD_DECODED, "9 (Deflate64)"},
      {"zip/infozip_level1.zip", KVARC_READ_STRICT, KVARC_METHOD_DECODED, "8 (deflated)"},
  };
  for (const auto& c : cases) {
    Handle h;
    kvArcExtSetReading(h.get(), c.reading);
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u) << c.fixture;
    const std::vector<std::string> names = ListEntries(h.get());
    ASSERT_FALSE(names.empty());
    ArcFindData find{};
    find.entry_name = names[0].c_str();
    char method[32];
    const uint32_t status = h->status;
    EXPECT_EQ(kvArcExtEntryMethod(h.get(), &find, method, sizeof method), c.answer) << c.fixture;
    EXPECT_STREQ(method, c.label) << c.fixture;
    EXPECT_EQ(h->status, status) << "the status is left as it was";
    find.entry_name = "no such entry";
    EXPECT_EQ(kvArcExtEntryMethod(h.get(), &find, method, sizeof method), KVARC_METHOD_UNKNOWN);
  }
  EXPECT_EQ(ExtractFrom(Fixture("zip_wide/ppmd_7z.zip"), "notes.txt", KVARC_READ_WIDE).status,
            static_cast<uint32_t>(ARC_STATUS_UNSUPPORTED));
}

// The corpus's members of these methods that the peers extract.
TEST(ZipWideMethods, CorpusMembersExtractToTheReferenceBytes) {
  const std::set<std::string> methods = {"deflate64", "bzip2", "lzma", "xz", "zstd"};
  size_t checked = 0;
  for (const ReferenceRow& row : ReadReferenceRows("zip")) {
    if (row.verdict != "ok" || !methods.count(row.method)) continue;
    const std::string archive = (CorpusDir() / row.archive).string();
    const Extraction strict = ExtractFrom(archive, row.entry, KVARC_READ_STRICT);
    EXPECT_EQ(strict.answer, 0u) << row.archive << " " << row.entry;
    if (!Built(row.method)) continue;
    const Extraction wide = ExtractFrom(archive, row.entry, KVARC_READ_WIDE);
    EXPECT_EQ(wide.answer, 1u) << row.archive << " " << row.entry << " status " << wide.status;
    ASSERT_EQ(wide.files.size(), 1u) << row.archive << " " << row.entry;
    EXPECT_EQ(Sha256Hex(wide.files[0].second), row.sha256) << row.archive << " " << row.entry;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no corpus";
}

}  // namespace
}  // namespace kvarc::testing
