// Headers of levels 0, 1 and 2 written from records: lhasa reads every field
// back (names with directory parts, sizes, CRC, UNIX owner and mode, time),
// the level-2 header whose length would be a multiple of 256 gets its padding
// byte, and records that cannot be written are refused.
#include "lha/lha_header_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lha/lha_write_test_util.h"
#include "util/bytes.h"
#include "util/crc16.h"

namespace kvarc::testing {
namespace {

LhaEntryHeader Record(int level, std::string_view name, std::span<const uint8_t> data) {
  LhaEntryHeader r;
  std::memcpy(r.method.data(), "-lh0-", 5);
  r.level = static_cast<uint8_t>(level);
  std::memcpy(r.name.data(), name.data(), name.size());
  r.name_length = static_cast<uint16_t>(name.size());
  r.compressed_size = static_cast<uint32_t>(data.size());
  r.uncompressed_size = static_cast<uint32_t>(data.size());
  r.crc = ComputeCrc16(data);
  r.has_crc = true;
  r.time_stamp = level == 2 ? 1700000000u : 0x5A2B6C31u;
  r.unix_time = 1700000000u;
  r.attribute = 0x21;
  r.unix_mode = 0x81A4;  // -rw-r--r--
  r.unix_uid = 1234;
  r.unix_gid = 567;
  return r;
}

// An archive of one stored member under the header written for `r`.
Bytes Archive(const LhaEntryHeader& r, std::span<const uint8_t> data, LhaBuiltHeader* built_out = nullptr) {
  std::array<uint8_t, kLhaHeaderBuildBytes> buf;
  const auto built = LhaBuildHeader(r, buf);
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  if (built_out != nullptr) *built_out = *built;
  Bytes a(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(built->size));
  a.insert(a.end(), data.begin(), data.end());
  a.push_back(0);
  return a;
}

struct LevelCase {
  int level;
  std::string name;
};

std::vector<LevelCase> LevelCases() {
  const std::string dirs = std::string("docs") + kLhaPathSeparator + "sub" + kLhaPathSeparator;
  return {
      {0, "readme.txt"},
      {1, "readme.txt"},
      {2, "readme.txt"},
      {0, dirs + "kept.txt"},              // level 0 keeps the whole name in its one field
      {1, dirs + "notes.txt"},
      {2, dirs + "notes.txt"},
      {0, std::string(221, 'n')},          // the longest level-0 name
      {1, dirs + std::string(230, 'm')},   // the longest level-1 file name
      {2, std::string(210, 'p')},          // 256 bytes: padded
      {2, dirs + std::string(240, 'q')},
  };
}

TEST(LhaHeaderWriter, TheLibraryReadsEveryFieldBack) {
  const Bytes data = TextBytes(3000, 5);
  ScratchDir dir;
  for (const LevelCase& c : LevelCases()) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " " << c.name.size());
    const LhaEntryHeader r = Record(c.level, c.name, data);
    const std::string path = dir.Sub("h.lzh");
    WriteFile(path, Archive(r, data));
    // From the first byte: the search for a first header passes over header
    // sizes of 128 and more (the 221-byte level-0 name).
    const std::vector<LhaEntryHeader> read = ReadHeaders(path, 0);
    ASSERT_EQ(read.size(), 1u);
    const LhaEntryHeader& h = read[0];
    EXPECT_EQ(h.method_id(), "-lh0-");
    EXPECT_EQ(h.stored_name(), c.name);
    EXPECT_EQ(h.level, c.level);
    EXPECT_EQ(h.compressed_size, data.size());
    EXPECT_EQ(h.uncompressed_size, data.size());
    EXPECT_EQ(h.data_offset() + data.size() + 1, ReadFile(path).size());
    EXPECT_EQ(h.time_stamp, r.time_stamp);
    EXPECT_EQ(h.attribute, c.level == 0 ? r.attribute : 0x20);
    EXPECT_TRUE(h.has_crc);
    EXPECT_EQ(h.crc, r.crc);
    EXPECT_EQ(h.system_id, 'U');
    EXPECT_EQ(h.unix_time, r.unix_time);
    EXPECT_EQ(h.unix_mode, r.unix_mode);
    EXPECT_EQ(h.unix_uid, r.unix_uid);
    EXPECT_EQ(h.unix_gid, r.unix_gid);
  }
}

std::string Slashed(std::string_view stored, int level) {
  std::string s(stored);
  for (char& c : s) {
    if (c == kLhaPathSeparator) c = level == 0 ? '\\' : '/';
  }
  return s;
}

TEST(LhaHeaderWriter, LhasaReadsEveryLevelBack) {
  if (!HaveLhasa()) GTEST_SKIP() << "lhasa is not installed";
  const Bytes data = TextBytes(3000, 5);
  ScratchDir dir;
  for (const LevelCase& c : LevelCases()) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " " << c.name.size());
    const LhaEntryHeader r = Record(c.level, c.name, data);
    const std::string path = dir.Sub("h.lzh");
    WriteFile(path, Archive(r, data));
    EXPECT_TRUE(LhasaTests(path));
    // The verbose listing: mode, owner, sizes, method, CRC, name.
    const ToolRun v = RunTool("lhasa v '" + path + "'");
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04x", r.crc);
    EXPECT_NE(v.output.find("-rw-r--r--"), std::string::npos) << v.output;
    EXPECT_NE(v.output.find("1234/567"), std::string::npos) << v.output;
    EXPECT_NE(v.output.find(std::string("-lh0- ") + crc), std::string::npos) << v.output;
    if (c.level != 0) {
      EXPECT_NE(v.output.find(Slashed(c.name, c.level)), std::string::npos) << v.output;
      EXPECT_TRUE(LhasaPrint(path, Slashed(c.name, c.level)) == data);
    }
  }
}

TEST(LhaHeaderWriter, AnEntryWithoutAUnixTimeKeepsItsDosTime) {
  // Written with system id "U", a level-0 or level-1 header carries a UNIX
  // time that readers prefer; an entry that had none gets its DOS time there.
  if (!HaveLhasa()) GTEST_SKIP() << "lhasa is not installed";
  const Bytes data = ToBytes("dos data");
  ScratchDir dir;
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    LhaEntryHeader r = Record(level, "dos.txt", data);
    r.unix_time = 0;
    r.time_stamp = (uint32_t{(2021 - 1980) << 9 | 3 << 5 | 14} << 16) | (10u << 11 | 30u << 5);
    const std::string path = dir.Sub("t.lzh");
    WriteFile(path, Archive(r, data));
    const ToolRun v = RunTool("lhasa v '" + path + "'");
    EXPECT_NE(v.output.find("Mar 14  2021"), std::string::npos) << v.output;
  }
}

TEST(LhaHeaderWriter, Level2HeadersNeverStartWithAZeroByte) {
  const Bytes data = ToBytes("x");
  for (size_t n = 180; n <= 250; ++n) {
    SCOPED_TRACE(n);
    LhaBuiltHeader built;
    const Bytes a = Archive(Record(2, std::string(n, 'f'), data), data, &built);
    ASSERT_FALSE(a.empty());
    const size_t total = LoadLe16(a.data());
    EXPECT_EQ(total, built.size);
    EXPECT_NE(a[0], 0);
    // 46 bytes of fixed fields and extended headers besides the name: 256
    // would have a zero first byte and gets one more byte.
    const bool padded = 46 + n == 256;
    EXPECT_EQ(total, padded ? 257u : 46 + n);
    // The header CRC covers the whole header with its own field zero.
    Bytes h(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(total));
    const size_t crc_at = total - (padded ? 5 : 4);
    const uint16_t stored = LoadLe16(h.data() + crc_at);
    h[crc_at] = h[crc_at + 1] = 0;
    EXPECT_EQ(stored, ComputeCrc16(h));
  }
}

TEST(LhaHeaderWriter, Level1PackedSizeCountsTheExtendedHeaders) {
  const Bytes data = ToBytes("some data");
  const std::string name = std::string("d") + kLhaPathSeparator + "f";
  LhaBuiltHeader built;
  const Bytes a = Archive(Record(1, name, data), data, &built);
  // 0x50 (5), 0x51 (7), 0x02 "d\xff" (5), 0x54 (7).
  EXPECT_EQ(built.extension_bytes, 24u);
  EXPECT_EQ(LoadLe32(a.data() + 7), data.size() + 24);
  EXPECT_EQ(a[0], 25 + 1);  // H for the file name "f"
  EXPECT_EQ(a[19], 0x20);
  EXPECT_EQ(built.size, size_t{a[0]} + 2 + 24);
}

TEST(LhaHeaderWriter, RecordsThatCannotBeWrittenAreRefused) {
  const Bytes data = ToBytes("x");
  struct Case {
    int level;
    size_t name_bytes;
    LhaHeaderBuildError error;
  };
  const Case cases[] = {
      {0, 222, LhaHeaderBuildError::kTooLong},
      {1, 231, LhaHeaderBuildError::kTooLong},
      {3, 10, LhaHeaderBuildError::kLevel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::array<uint8_t, kLhaHeaderBuildBytes> buf;
    LhaHeaderBuildError error{};
    EXPECT_FALSE(LhaBuildHeader(Record(c.level, std::string(c.name_bytes, 'a'), data), buf, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace kvarc::testing
