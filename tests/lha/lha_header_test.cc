// Header layouts no tool writes, built by hand: what the walk over them
// lists, where it stops, and which headers it rejects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lha/lha_context.h"
#include "lha/lha_find.h"
#include "lha/lha_test_util.h"
#include "util/bytes.h"

namespace kvarc::testing {
namespace {

// Every header the listing walk reads from the archive's bytes.
std::vector<LhaEntryHeader> Walk(const Bytes& archive) {
  ScratchDir dir;
  const std::string path = dir.Sub("a.lzh");
  WriteFile(path, archive);
  Handle h;
  EXPECT_TRUE(OpenAsLha(h.get(), path));
  LhaContext* ctx = ContextAs<LhaContext>(h.h);
  EXPECT_TRUE(ctx && ctx->BeginOperation());
  std::vector<LhaEntryHeader> out;
  LhaFindState state;
  ArcFindData find{};
  for (uint32_t r = LhaFindFirst(*ctx, find, state); r == 0; r = LhaFindNext(find, state)) out.push_back(state.header);
  LhaFindClose(find);
  return out;
}

std::vector<std::string> Names(const std::vector<LhaEntryHeader>& headers) {
  std::vector<std::string> out;
  for (const LhaEntryHeader& h : headers) out.emplace_back(h.stored_name());
  return out;
}

Bytes Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

LhaTestEntry Stored(uint8_t level, std::string name, std::string data = "some data\n") {
  LhaTestEntry e;
  e.level = level;
  e.name = std::move(name);
  e.packed = ToBytes(data);
  return e;
}

struct ListCase {
  const char* what;
  std::vector<LhaTestEntry> entries;
  std::vector<std::string> names;  // what the walk lists ("\xFF" separating directories)
};

TEST(LhaHeaders, WhatTheWalkLists) {
  const std::string big_dir(300, 'd');
  std::vector<Bytes> many;
  for (int i = 0; i < 2000; ++i) many.push_back(Extension(0x52, "group"));
  const std::vector<ListCase> cases = {
      {"each level", {Stored(0, "zero.txt"), Stored(1, "one.txt"), Stored(2, "two.txt")}, {"zero.txt", "one.txt", "two.txt"}},
      {"a level-1 file-name extended header replaces the name",
       {[] {
         LhaTestEntry e = Stored(1, "short");
         e.extensions = {Extension(0x01, "long name.txt")};
         return e;
       }()},
       {"long name.txt"}},
      {"directory extended headers prefix the name",
       {[] {
         LhaTestEntry e = Stored(1, "file.txt");
         e.extensions = {Extension(0x02, "dir\xFFsub\xFF")};
         return e;
       }(),
        [] {
          LhaTestEntry e = Stored(2, "file.txt");
          e.extensions = {Extension(0x02, "dir\xFF")};
          return e;
        }()},
       {"dir\xFFsub\xFF" "file.txt", "dir\xFF" "file.txt"}},
      {"a directory without its closing separator gets one",
       {[] {
         LhaTestEntry e = Stored(2, "hello.txt");
         e.extensions = {Extension(0x02, "subdir\xFFsub2")};
         return e;
       }(),
        [] {
          LhaTestEntry e = Stored(2, "");  // a directory entry: no file name
          e.method = "-lhd-";
          e.packed.clear();
          e.extensions = {Extension(0x02, "subdir")};
          return e;
        }()},
       {"subdir\xFFsub2\xFFhello.txt", "subdir"}},
      {"names end at a zero byte", {Stored(0, std::string("meta.txt\0comment", 16))}, {"meta.txt"}},
      {"a name over 255 bytes is cut",
       {[&] {
         LhaTestEntry e = Stored(2, "file.txt");
         e.extensions = {Extension(0x02, big_dir)};
         return e;
       }()},
       {big_dir.substr(0, 255)}},
      {"thousands of extended headers", {Stored(2, "first"), [&] {
         LhaTestEntry e = Stored(2, "many.txt");
         e.extensions = many;
         return e;
       }()},
       {"first", "many.txt"}},
      {"empty names are entries too", {Stored(0, ""), Stored(1, "after")}, {"", "after"}},
      {"a wrong sum at offset 0 ends the archive at once", {[] {
         LhaTestEntry e = Stored(0, "a");
         e.sum_delta = 1;
         return e;
       }()},
       {}},
      {"a wrong sum ends the listing there", {Stored(0, "a"), [] {
         LhaTestEntry e = Stored(1, "b");
         e.sum_delta = 1;
         return e;
       }(), Stored(0, "c")},
       {"a"}},
      {"level 0, R = 23: a system id without the UNIX fields", {Stored(0, "a"), [] {
         LhaTestEntry e = Stored(0, "b");
         e.tail = Bytes{0, 0, 'M'};
         return e;
       }()},
       {"a"}},
      {"level 0, R = 20 and 24: no CRC, and a system id", {[] {
         LhaTestEntry e = Stored(0, "none");
         e.tail = Bytes{};
         return e;
       }(), [] {
         LhaTestEntry e = Stored(0, "id");
         e.tail = Bytes{0, 0, 'M', 0};
         return e;
       }()},
       {"none", "id"}},
      {"extended headers of size 1 or 2 reject the header", {Stored(1, "a"), [] {
         LhaTestEntry e = Stored(1, "b");
         e.tail = Bytes{0, 0, 'M', 2, 0};
         return e;
       }()},
       {"a"}},
      {"a level-1 packed size smaller than its extended headers rejects it", {Stored(1, "a"), [] {
         LhaTestEntry e = Stored(1, "b");
         e.extensions = {Extension(0x01, "b.txt")};
         e.stated_size = 5;
         return e;
       }()},
       {"a"}},
      {"a level-2 header without a file-name extended header has no name", {Stored(2, ""), Stored(2, "a")},
       {"", "a"}},
      {"an entry whose data passes the end of the file ends the listing after it", {Stored(1, "a"), [] {
         LhaTestEntry e = Stored(1, "b");
         e.stated_size = 1000;
         return e;
       }(), Stored(1, "c")},
       {"a", "b"}},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(Names(Walk(LhaTestArchive(c.entries))), c.names) << c.what;
  }
}

TEST(LhaHeaders, Level2HeadersCheckedAgainstTheirSize) {
  const Bytes archive = LhaTestArchive({Stored(2, "a"), Stored(2, "b")});
  const size_t second = LoadLe16(archive.data()) + 10;
  // Shorter than the fixed fields: the listing ends.
  Bytes short_header = archive;
  short_header[second] = 25;
  EXPECT_EQ(Names(Walk(short_header)), std::vector<std::string>{"a"});
  // The chain runs past the header: rejected.
  Bytes past = archive;
  past[second] = static_cast<uint8_t>(past[second] - 2);
  EXPECT_EQ(Names(Walk(past)), std::vector<std::string>{"a"});
  // A header of 65535 bytes, its name in the last extended header.
  LhaTestEntry huge = Stored(2, "");
  huge.extensions = {Extension(0x3F, std::string(65535 - 26 - 3 - 10, 'x')), Extension(0x01, "big.txt")};
  const Bytes big = LhaTestArchive({Stored(2, "first"), huge, Stored(2, "next")});
  ASSERT_EQ(LoadLe16(big.data() + LoadLe16(big.data()) + 10), 65535);
  EXPECT_EQ(Names(Walk(big)), (std::vector<std::string>{"first", "big.txt", "next"}));
}

TEST(LhaHeaders, FieldsOfEachLevel) {
  LhaTestEntry unix0 = Stored(0, "u.txt");
  unix0.tail = Bytes{0x34, 0x12, 'U', 7, 0x78, 0x56, 0x34, 0x12, 0xA4, 0x81, 0xE8, 0x03, 0xE9, 0x03};
  LhaTestEntry unix1 = Stored(1, "u1.txt");
  unix1.system_id = 'U';
  unix1.extensions = {Extension(0x50, Str(Le16(0x41ED))), Extension(0x51, Str(Le16(100)) + Str(Le16(200))),
                      Extension(0x54, "\x01\x02\x03\x04"), Extension(0x40, std::string("\x21\x00", 2))};
  LhaTestEntry dos2 = Stored(2, "d.txt");
  dos2.system_id = 'M';
  dos2.extensions = {Extension(0x40, std::string("\x22\x00", 2)), Extension(0x50, "\xFF\xFF"), Extension(0x54, "\x01")};
  const std::vector<LhaEntryHeader> h = Walk(LhaTestArchive({unix0, unix1, dos2}));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].crc, 0x1234);
  EXPECT_TRUE(h[0].has_crc);
  EXPECT_EQ(h[0].system_id, 'U');
  EXPECT_EQ(h[0].unix_minor_version, 7);
  EXPECT_EQ(h[0].unix_time, 0x12345678u);
  EXPECT_EQ(h[0].unix_mode, 0x81A4);
  EXPECT_EQ(h[0].unix_uid, 1000);
  EXPECT_EQ(h[0].unix_gid, 1001);
  // Level 1: UNIX fields for system "U"; the DOS attribute is not taken.
  EXPECT_EQ(h[1].unix_mode, 0x41ED);
  EXPECT_EQ(h[1].unix_gid, 100);
  EXPECT_EQ(h[1].unix_uid, 200);
  EXPECT_EQ(h[1].unix_time, 0x04030201u);
  EXPECT_EQ(h[1].attribute, 0x20);
  EXPECT_EQ(h[1].compressed_size, 10u);  // the extended headers are not data
  EXPECT_EQ(h[1].data_offset(), h[1].offset + h[1].header_span);
  // Level 2 from MS-DOS: the attribute, not the UNIX fields; a too short
  // UNIX time is passed over; the UNIX time starts as the time stamp.
  EXPECT_EQ(h[2].attribute, 0x22);
  EXPECT_EQ(h[2].unix_mode, 0x81B6);
  EXPECT_EQ(h[2].unix_time, h[2].time_stamp);
  EXPECT_EQ(h[2].level, 2);
  EXPECT_EQ(h[2].next_offset(), h[2].data_offset() + 10);
}

// Where the first header is looked for: a plain archive at offset 0, else
// a header behind a program whose 8-bit sum matches, within 20000 bytes.
TEST(LhaHeaders, TheScanForTheFirstHeader) {
  const Bytes level1 = LhaTestArchive({Stored(1, "a.txt")});
  const Bytes level2 = LhaTestArchive({Stored(2, "b.txt")});
  auto behind = [](size_t stub, const Bytes& archive) {
    Bytes b(stub, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // A method id whose size byte and sum do not fit is passed over.
    const std::string decoy("\x30\x00-lh5-", 8);
    std::copy(decoy.begin(), decoy.end(), b.begin() + 100);
    b.insert(b.end(), archive.begin(), archive.end());
    return b;
  };
  EXPECT_EQ(Names(Walk(behind(5000, level1))), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Names(Walk(behind(19000, level1))), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(Walk(behind(20000, level1)).empty());
  // Behind a program, a level-2 header's second byte is its size's high byte,
  // which is not its sum.
  EXPECT_TRUE(Walk(behind(5000, level2)).empty());
}

// A first header is read by its real size: at levels 0 and 1 a size byte
// up to 255, at level 2 the 16-bit total, whatever its low byte.
TEST(LhaHeaders, FirstHeadersOfEverySize) {
  struct Case {
    const char* what;
    uint8_t level;
    size_t name_bytes;
    size_t size;  // the header's size byte (levels 0, 1) or total (level 2)
  };
  const Case cases[] = {
      {"level 0, a size byte of 0x80", 0, 106, 128},
      {"level 0, a size byte of 255", 0, 233, 255},
      {"level 1, a size byte of 0x81", 1, 104, 129},
      {"level 1, a size byte of 255", 1, 230, 255},
      {"level 2, a total of 0x80", 2, 99, 128},
      {"level 2, a total of 0xFF", 2, 226, 255},
      {"level 2, a total whose low byte is 20", 2, 247, 276},
      {"level 2, a total whose low byte is 1", 2, 228, 257},
  };
  for (const Case& c : cases) {
    const std::string name(c.name_bytes, 'n');
    const Bytes archive = LhaTestArchive({Stored(c.level, name), Stored(c.level, "next")});
    ASSERT_EQ(c.level == 2 ? LoadLe16(archive.data()) : archive[0], c.size) << c.what;
    EXPECT_EQ(Names(Walk(archive)), (std::vector<std::string>{name, "next"})) << c.what;
  }
}

// How a listing ends: with 1 at the end of the archive (an end marker, the
// end of the file, padding or a cut tail after the last entry), with 9 at a
// header the reader rejects or at a first header that cannot be read whole,
// with 6 at a level-3 header, which is not read.
// Each entry's find record gives its original size.
TEST(LhaHeaders, HowTheListingEnds) {
  auto sized = [](uint8_t level, std::string name, uint32_t original) {
    LhaTestEntry e = Stored(level, std::move(name));
    e.original = original;
    return e;
  };
  const Bytes two = LhaTestArchive({sized(1, "a", 100), sized(2, "b", 70000)}, /*end_marker=*/false);
  const Bytes one = LhaTestArchive({sized(1, "a", 100)}, /*end_marker=*/false);
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto set = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); };
  auto lie = [](LhaTestEntry e, auto change) {
    change(e);
    return e;
  };
  const LhaTestEntry bad_sum = lie(Stored(0, "x"), [](LhaTestEntry& e) { e.sum_delta = 1; });
  const LhaTestEntry r23 = lie(Stored(0, "x"), [](LhaTestEntry& e) { e.tail = Bytes{0, 0, 'M'}; });
  const LhaTestEntry ext2 = lie(Stored(1, "x"), [](LhaTestEntry& e) { e.tail = Bytes{0, 0, 'M', 2, 0}; });
  const LhaTestEntry small = lie(Stored(1, "x"), [](LhaTestEntry& e) {
    e.extensions = {Extension(0x01, "x.txt")};
    e.stated_size = 5;
  });
  Bytes chain_past = LhaTestArchive({Stored(2, "x")});
  chain_past[0] = static_cast<uint8_t>(chain_past[0] - 2);
  // The OS-9/68k archiver's level-2 total leaves out the chain's last size.
  LhaTestEntry os9 = Stored(2, "os9.txt");
  os9.system_id = 'K';
  Bytes os9_archive = LhaTestArchive({os9, Stored(2, "after")});
  os9_archive[0] = static_cast<uint8_t>(os9_archive[0] - 2);
  Bytes level3(40, 0);
  level3[0] = 4;
  std::copy_n("-lhd-", 5, level3.begin() + 2);
  level3[20] = 3;
  Bytes stub(3000, 0x90);
  stub[0] = 'M';
  stub[1] = 'Z';

  struct Case {
    const char* what;
    Bytes archive;
    std::vector<std::string> names;
    std::vector<uint32_t> sizes;
    uint32_t end;
  };
  const std::vector<Case> cases = {
      {"an end marker", join(two, {0}), {"a", "b"}, {100, 70000}, ARC_STATUS_NO_ENTRY},
      {"the end of the file", two, {"a", "b"}, {100, 70000}, ARC_STATUS_NO_ENTRY},
      {"padding after the last entry", join(two, Bytes(100, 0x1A)), {"a", "b"}, {100, 70000}, ARC_STATUS_NO_ENTRY},
      {"a tail cut inside a header", cut(two, one.size() + 10), {"a"}, {100}, ARC_STATUS_NO_ENTRY},
      {"a tail cut inside a level-2 header", cut(two, one.size() + 25), {"a"}, {100}, ARC_STATUS_NO_ENTRY},
      {"data that runs past the end of the file", cut(two, two.size() - 3), {"a", "b"}, {100, 70000},
       ARC_STATUS_NO_ENTRY},
      {"no header anywhere", join(stub, Bytes(100, 'x')), {}, {}, ARC_STATUS_NO_ENTRY},
      {"a first header with a wrong sum", LhaTestArchive({bad_sum, Stored(0, "y")}), {}, {}, ARC_STATUS_CORRUPT},
      {"a first header with R = 23", LhaTestArchive({r23}), {}, {}, ARC_STATUS_CORRUPT},
      {"a first header with an extended header of size 2", LhaTestArchive({ext2}), {}, {}, ARC_STATUS_CORRUPT},
      {"a first header whose packed size is smaller than its extended headers", LhaTestArchive({small}), {}, {},
       ARC_STATUS_CORRUPT},
      {"a first level-2 header whose chain runs past it", chain_past, {}, {}, ARC_STATUS_CORRUPT},
      {"a first header cut by the end of the file", cut(one, 25), {}, {}, ARC_STATUS_CORRUPT},
      {"a first header whose size byte is 0", set(one, 0, 0), {}, {}, ARC_STATUS_CORRUPT},
      {"a first header whose size byte is 19", set(one, 0, 19), {}, {}, ARC_STATUS_CORRUPT},
      {"a first level-2 header whose total is below its fixed fields", set(LhaTestArchive({Stored(2, "x")}), 0, 25),
       {}, {}, ARC_STATUS_CORRUPT},
      {"a later header with a wrong sum", LhaTestArchive({sized(1, "a", 100), bad_sum, Stored(0, "y")}), {"a"},
       {100}, ARC_STATUS_CORRUPT},
      {"a later header with an extended header of size 2", LhaTestArchive({sized(1, "a", 100), ext2}), {"a"},
       {100}, ARC_STATUS_CORRUPT},
      {"a first header of level 3", level3, {}, {}, ARC_STATUS_UNSUPPORTED},
      {"a later header of level 3", join(one, level3), {"a"}, {100}, ARC_STATUS_UNSUPPORTED},
      {"a level-2 header of the OS-9/68k archiver", os9_archive, {"os9.txt", "after"}, {10, 10},
       ARC_STATUS_NO_ENTRY},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.Sub("a.lzh");
    WriteFile(path, c.archive);
    Handle h;
    ASSERT_TRUE(OpenAsLha(h.get(), path)) << c.what;
    const LhaListing listed = ListWithSizes(h.get());
    EXPECT_EQ(listed.names, c.names) << c.what;
    EXPECT_EQ(listed.sizes, c.sizes) << c.what;
    EXPECT_EQ(listed.end, c.end) << c.what;
    // find-next after the end answers the same.
    ArcFindData find{};
    EXPECT_EQ(kvArcFindNext(h.get(), &find), c.end) << c.what;
  }
}

// Sizes an extended header states beyond 32 bits are remembered, so the
// entry is not extracted from the low halves alone.
TEST(LhaHeaders, SizesBeyond32Bits) {
  LhaTestEntry e = Stored(2, "huge.bin");
  Bytes sizes(16, 0);
  sizes[0] = 10;
  sizes[8] = 10;
  sizes[12] = 1;
  e.extensions = {Extension(0x42, Str(sizes))};
  LhaTestEntry small = Stored(2, "small.bin");
  small.extensions = {Extension(0x42, std::string(1, '\x0A') + std::string(7, '\0') + "\x0A" + std::string(7, '\0'))};
  const std::vector<LhaEntryHeader> h = Walk(LhaTestArchive({e, small}));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(h[0].sizes_beyond_32_bits);
  EXPECT_FALSE(h[1].sizes_beyond_32_bits);
}

}  // namespace
}  // namespace kvarc::testing
