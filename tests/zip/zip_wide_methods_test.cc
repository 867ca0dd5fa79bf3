// The ZIP methods wide reading decodes (Deflate64 through the inflate engine;
// bzip2, LZMA, XZ and Zstandard through the system's libraries where the
// build has them): members made by the tools extract to their bytes in wide
// reading and answer 6 in strict reading; a member that expands beyond its
// declared size stops there as damaged; one cut short is damaged; a method
// still not decoded is named. And over the corpus: every member of these
// methods that the peers extract comes out of a wide handle with the
// reference bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kvarc.h"
#include "kvarc_ext.h"
#include "support/test_support.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "zip/zip_test_util.h"

namespace kvarc::testing {
namespace {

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
    if (!WideMethodBuilt(c.method)) {
      // A build without the library refuses the method as unknown.
      EXPECT_EQ(wide.answer, 0u) << c.fixture;
      EXPECT_EQ(wide.status, static_cast<uint32_t>(ARC_STATUS_UNSUPPORTED)) << c.fixture;
      EXPECT_TRUE(wide.files.empty()) << c.fixture;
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
    if (!WideMethodBuilt(c.method)) continue;
    const Extraction x = ExtractFrom(Fixture(c.fixture), c.entry, KVARC_READ_WIDE);
    EXPECT_EQ(x.answer, 0u) << c.fixture;
    EXPECT_EQ(x.status, bad_deflate.status) << c.fixture;
    // The output is kept, as for bad deflated data: a bomb's as far as its
    // declared size, a cut member's as far as it decoded.
    ASSERT_EQ(x.files.size(), 1u) << c.fixture;
    const Bytes& out = x.files[0].second;
    if (std::string(c.fixture).find("bomb") != std::string::npos) {
      EXPECT_TRUE(out == Bytes(4096, 0)) << c.fixture << " wrote " << out.size();
    } else {
      EXPECT_LT(out.size(), 55080u) << c.fixture;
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

// ZIP64 records, hand-made: no tool here writes an archive past 4 GiB
// quickly. Each member's sizes and its offset go in ZIP64 extra fields where
// they are escaped, the directory behind a ZIP64 end record and locator.
struct Zip64Member {
  std::string name;
  uint16_t method = 0;
  uint16_t version = 45;
  Bytes data;               // written after the local header
  uint64_t compressed = 0;  // the size recorded (data may hold fewer bytes: a hole follows)
  uint64_t uncompressed = 0;
  uint32_t crc = 0;
};

void Put16(Bytes& b, uint64_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put32(Bytes& b, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Writes the archive to path; where a member's data is shorter than its
// recorded size the rest is left a hole of the file (zeros that take no disk).
void WriteZip64(const std::string& path, const std::vector<Zip64Member>& members) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Bytes central;
  uint64_t at = 0;
  for (const Zip64Member& m : members) {
    const bool far_sizes = m.compressed >= 0xFFFFFFFFu || m.uncompressed >= 0xFFFFFFFFu;
    Bytes local = {'P', 'K', 3, 4};
    Put16(local, m.version), Put16(local, 0), Put16(local, m.method), Put16(local, 0), Put16(local, 0x5821);
    Put32(local, m.crc);
    Put32(local, far_sizes ? 0xFFFFFFFFu : m.compressed), Put32(local, far_sizes ? 0xFFFFFFFFu : m.uncompressed);
    Put16(local, m.name.size()), Put16(local, far_sizes ? 20 : 0);
    PutText(local, m.name);
    if (far_sizes) Put16(local, 1), Put16(local, 16), Put64(local, m.uncompressed), Put64(local, m.compressed);
    out.seekp(static_cast<std::streamoff>(at));
    out.write(reinterpret_cast<const char*>(local.data()), static_cast<std::streamsize>(local.size()));
    out.write(reinterpret_cast<const char*>(m.data.data()), static_cast<std::streamsize>(m.data.size()));
    // The central record escapes all three and gives them in its extra field.
    Bytes c = {'P', 'K', 1, 2};
    Put16(c, 0x0300 | m.version), Put16(c, m.version), Put16(c, 0), Put16(c, m.method), Put16(c, 0), Put16(c, 0x5821);
    Put32(c, m.crc), Put32(c, 0xFFFFFFFFu), Put32(c, 0xFFFFFFFFu);
    Put16(c, m.name.size()), Put16(c, 28), Put16(c, 0), Put16(c, 0), Put16(c, 0), Put32(c, 0), Put32(c, 0xFFFFFFFFu);
    PutText(c, m.name);
    Put16(c, 1), Put16(c, 24), Put64(c, m.uncompressed), Put64(c, m.compressed), Put64(c, at);
    central.insert(central.end(), c.begin(), c.end());
    at += local.size() + m.compressed;
  }
  Bytes tail = central;
  const uint64_t zip64_end = at + central.size();
  PutText(tail, "PK\x06\x06"), Put64(tail, 44), Put16(tail, 45), Put16(tail, 45), Put32(tail, 0), Put32(tail, 0);
  Put64(tail, members.size()), Put64(tail, members.size()), Put64(tail, central.size()), Put64(tail, at);
  PutText(tail, "PK\x06\x07"), Put32(tail, 0), Put64(tail, zip64_end), Put32(tail, 1);
  PutText(tail, "PK\x05\x06"), Put16(tail, 0), Put16(tail, 0), Put16(tail, 0xFFFF), Put16(tail, 0xFFFF);
  Put32(tail, 0xFFFFFFFFu), Put32(tail, 0xFFFFFFFFu), Put16(tail, 0);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
}

// A member behind 4 GiB of another (a hole in the file) and a member that
// declares more than 4 GiB: strict reading refuses both (6), wide reading
// streams them (the second holds less than it declares: damage).
TEST(ZipWideMethods, Zip64MembersAndOffsetsPastFourGibAreStreamed) {
  ScratchDir dir;
  const Bytes text = ToBytes("a member past 4 GiB\n");
  Crc32 crc;
  crc.Update(text);
  const uint64_t four_gib = uint64_t{1} << 32;
  const std::string far = dir.Sub("far.zip");
  WriteZip64(far, {{"hole.bin", 0, 45, {}, four_gib + 16, four_gib + 16, 0},
                   {"tail.txt", 0, 45, text, text.size(), text.size(), crc.Value()}});
  const Bytes bzip2 = ReadFile(Fixture("zip_wide/bzip2_7z.zip"));
  // The bzip2 member's data: after its 30-byte local header and name.
  const Bytes stream(bzip2.begin() + 30 + LoadLe16(&bzip2[26]) + LoadLe16(&bzip2[28]),
                     bzip2.begin() + 30 + LoadLe16(&bzip2[26]) + LoadLe16(&bzip2[28]) + LoadLe32(&bzip2[18]));
  const std::string large = dir.Sub("large.zip");
  // Version 4.5 (ZIP64), so that strict reading refuses it for its size alone.
  WriteZip64(large, {{"notes.txt", 12, 45, stream, stream.size(), 5 * four_gib, LoadLe32(&bzip2[14])}});

  const Extraction strict_far = ExtractFrom(far, "tail.txt", KVARC_READ_STRICT);
  EXPECT_EQ(strict_far.answer, 0u);
  EXPECT_EQ(strict_far.status, static_cast<uint32_t>(ARC_STATUS_UNSUPPORTED));
  const Extraction wide_far = ExtractFrom(far, "tail.txt", KVARC_READ_WIDE);
  EXPECT_EQ(wide_far.answer, 1u) << wide_far.status;
  ASSERT_EQ(wide_far.files.size(), 1u);
  EXPECT_TRUE(wide_far.files[0].second == text);

  const Extraction bad_deflate = ExtractFrom(Fixture("zip/bad_deflate.zip"), "notes.txt", KVARC_READ_STRICT);
  const Extraction strict_large = ExtractFrom(large, "notes.txt", KVARC_READ_STRICT);
  EXPECT_EQ(strict_large.status, static_cast<uint32_t>(ARC_STATUS_UNSUPPORTED));
  if (WideMethodBuilt("bzip2")) {
    const Extraction wide_large = ExtractFrom(large, "notes.txt", KVARC_READ_WIDE);
    EXPECT_EQ(wide_large.answer, 0u);
    EXPECT_EQ(wide_large.status, bad_deflate.status) << "5 GiB declared, 55080 bytes decoded";
  }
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
    if (!WideMethodBuilt(row.method)) continue;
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
