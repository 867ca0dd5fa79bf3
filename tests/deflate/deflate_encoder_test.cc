// DeflateEncoder: the documented edge cases (raw fallback, stored blocks, long
// runs, the too-far rule, flag bits), round trips through zlib's inflate at
// every level, output failures, and the raw fallback's dependence on a
// repositionable output.
#include "deflate/deflate_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "deflate_test_util.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

constexpr int kLevel = 9;

TEST(DeflateEncoderEdges, EmptyInputIsRawWithLengthZero) {
  const Encoded e = Encode({}, kLevel);
  EXPECT_FALSE(e.outcome.failed);
  EXPECT_TRUE(e.outcome.raw);
  EXPECT_EQ(e.outcome.compressed_bytes, 0u);
  EXPECT_TRUE(e.bytes.empty());
}

TEST(DeflateEncoderEdges, IncompressibleSingleBlockIsWrittenRaw) {
  for (size_t size : {size_t{1}, size_t{2}, size_t{2000}}) {
    SCOPED_TRACE(size);
    const Bytes input = RandomBytes(size, 7);
    const Encoded e = Encode(input, kLevel);
    EXPECT_TRUE(e.outcome.raw);
    EXPECT_EQ(e.outcome.compressed_bytes, size);
    EXPECT_EQ(e.bytes, input);
  }
}

TEST(DeflateEncoderEdges, Random5000BytesBecomeStoredBlocksNotRaw) {
  // Past the first 2047 symbols the raw fallback no longer applies: the
  // member stays deflated, carried by stored blocks no larger than the three
  // of 2047-symbol framing.
  const Bytes input = RandomBytes(5000, 11);
  const Encoded e = Encode(input, kLevel);
  ASSERT_FALSE(e.outcome.raw);
  const ParsedStream s = ParseDeflate(e.bytes);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.output, input);
  ASSERT_GE(s.blocks.size(), 1u);
  size_t stored = 0;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    EXPECT_EQ(s.blocks[i].type, 0);
    EXPECT_EQ(s.blocks[i].final, i + 1 == s.blocks.size());
    stored += s.blocks[i].stored_length;
  }
  EXPECT_EQ(stored, 5000u);
  EXPECT_LE(e.outcome.compressed_bytes, 5000u + 3 * 5);
  EXPECT_EQ(e.outcome.compressed_bytes, e.bytes.size());
}

TEST(DeflateEncoderEdges, RunOfOneByteIsMatchesOf258AtDistanceOne) {
  const Bytes input(100 * 1024, 'x');
  const Encoded e = Encode(input, kLevel);
  const ParsedStream s = ParseDeflate(e.bytes);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.output, input);
  ASSERT_EQ(s.blocks.size(), 1u);
  const auto& t = s.blocks[0].tokens;
  // After the first literal, every position has its match one byte back.
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], (Token{false, 'x', 0, 0}));
  const size_t full = (input.size() - 1) / 258;
  ASSERT_EQ(t.size(), 1 + full + 1);
  for (size_t i = 1; i < 1 + full; ++i) ASSERT_EQ(t[i], (Token{true, 0, 258, 1})) << i;
  EXPECT_EQ(t.back(), (Token{true, 0, static_cast<uint16_t>((input.size() - 1) % 258), 1}));
}

// Filler in which no three consecutive bytes occur twice, so the only match
// is the one a test plants. A 64-letter alphabet keeps the blocks coded (not
// stored), so their symbols can be read back.
Bytes UniqueTrigramFiller(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto letter = [&rng] { return static_cast<uint8_t>(0x30 + (rng() & 63)); };
  std::vector<bool> seen(1u << 24);
  Bytes b;
  while (b.size() < size) {
    uint8_t c = letter();
    if (b.size() >= 2) {
      for (;;) {
        const uint32_t tri = (uint32_t{b[b.size() - 2]} << 16) | (uint32_t{b.back()} << 8) | c;
        if (!seen[tri]) {
          seen[tri] = true;
          break;
        }
        c = letter();
      }
    }
    b.push_back(c);
  }
  return b;
}

TEST(DeflateEncoderEdges, ThreeByteMatchFartherThan4096IsLiterals) {
  struct Case {
    size_t distance;
    bool match;
  };
  const Case cases[] = {{4000, true}, {4096, true}, {4097, false}, {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    const size_t first = 1000;
    Bytes input = UniqueTrigramFiller(first + c.distance + 1000, 3);
    // Copy three bytes, framed by bytes that end the match at exactly three.
    const size_t second = first + c.distance;
    for (size_t i = 0; i < 3; ++i) input[second + i] = input[first + i];
    input[second - 1] = static_cast<uint8_t>(input[first - 1] ^ 0x40);
    input[second + 3] = static_cast<uint8_t>(input[first + 3] ^ 0x40);

    const Encoded e = Encode(input, kLevel, /*can_reposition=*/false);
    const ParsedStream s = ParseDeflate(e.bytes);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.output, input);
    std::vector<Token> matches;
    for (const auto& b : s.blocks) {
      ASSERT_NE(b.type, 0);
      for (const auto& t : b.tokens) {
        if (t.match) matches.push_back(t);
      }
    }
    if (c.match) {
      ASSERT_EQ(matches.size(), 1u);
      EXPECT_EQ(matches[0], (Token{true, 0, 3, static_cast<uint16_t>(c.distance)}));
    } else {
      EXPECT_TRUE(matches.empty());
    }
  }
}

TEST(DeflateEncoderEdges, LevelSetsCompressionOptionFlagBits) {
  struct Case {
    int level;
    uint16_t expected;  // from an input flag of 0x0008
  };
  const Case cases[] = {{1, 0x000C}, {2, 0x000C}, {3, 0x0008}, {4, 0x0008}, {5, 0x0008},
                        {6, 0x0008}, {7, 0x0008}, {8, 0x000A}, {9, 0x000A}};
  DeflateEncoder e;
  ASSERT_TRUE(e.Init());
  for (const Case& c : cases) {
    MemoryInput in({});
    EXPECT_EQ(e.StartInput(c.level, 0x0008, in), c.expected) << c.level;
  }
}

struct Kind {
  const char* name;
  Bytes (*make)(size_t, uint32_t);
};
const Kind kKinds[] = {{"text", TextBytes},
                       {"binary", BinaryBytes},
                       {"random", RandomBytes},
                       {"repetitive", RepetitiveBytes}};

// Sizes at the edges of the match length, the raw fallback (2047 symbols: for
// random data as many bytes), the block (16383 symbols), the window halves and
// the read-ahead.
const size_t kSizes[] = {0,     1,     2,     3,     258,         2046,   2047,    2048,  16383, 16384,
                         16385, 32768, 65274, 65536, 65536 + 262, 100000, 1u << 20};

class DeflateEncoderRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(DeflateEncoderRoundTrip, EveryKindAndSizeInflatesBack) {
  const int level = GetParam();
  for (const Kind& kind : kKinds) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(size));
      const Bytes input = kind.make(size, static_cast<uint32_t>(size) + 1);
      const Encoded e = Encode(input, level);
      ASSERT_FALSE(e.outcome.failed);
      EXPECT_EQ(e.outcome.compressed_bytes, e.bytes.size());
      const auto back = Decode(e, input.size());
      ASSERT_TRUE(back.has_value());
      ASSERT_TRUE(*back == input);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, DeflateEncoderRoundTrip, ::testing::Range(1, 10));

TEST(DeflateEncoderRoundTrip, ShortReadsStillInflateBack) {
  // The window is refilled in small pieces; output may differ, data may not.
  for (size_t chunk : {size_t{1}, size_t{261}, size_t{1000}, size_t{40000}}) {
    SCOPED_TRACE(chunk);
    const Bytes input = TextBytes(300000, 5);
    const Encoded e = Encode(input, kLevel, true, chunk);
    const auto back = Decode(e, input.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == input);
  }
}

TEST(DeflateEncoderRoundTrip, OutputDependsOnlyOnTheInput) {
  // The encoder is reused file after file. Near the end of a file matches are
  // compared past the data before being cut to it; the bytes there must not
  // be left over from the previous file. Here two candidates match the last
  // three bytes and the byte after the data decides between them, and the
  // previous file left at that offset the byte that favours the older one.
  const Bytes second = ToBytes("QxyzBxyzAxyz");
  Bytes first = TextBytes(100, 1);
  first[second.size()] = 'B';

  DeflateEncoder reused;
  ASSERT_TRUE(reused.Init());
  Encode(first, kLevel, true, 0, &reused);
  const Encoded after = Encode(second, kLevel, false, 0, &reused);
  const Encoded fresh = Encode(second, kLevel, false);
  EXPECT_EQ(after.bytes, fresh.bytes);
  const ParsedStream s = ParseDeflate(fresh.bytes);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.output, second);
  // The newer candidate wins: distance 4.
  ASSERT_FALSE(s.blocks.empty());
  const auto& t = s.blocks[0].tokens;
  ASSERT_TRUE(std::any_of(t.begin(), t.end(), [](const Token& k) { return k.match; }));
  for (const Token& k : t) {
    if (k.match) {
      EXPECT_EQ(k.distance, 4);
    }
  }
}

TEST(DeflateEncoderOutput, FailedWriteStopsAllOutput) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {{"dynamic blocks", TextBytes(400000, 2)},
                        {"stored blocks", RandomBytes(20000, 2)},
                        {"raw", RandomBytes(1500, 2)}};
  for (const Case& c : cases) {
    // First count the writes of a good run, then fail each one in turn.
    MemoryOutput probe;
    DeflateEncoder e;
    ASSERT_TRUE(e.Init());
    ASSERT_FALSE(EncodeInto(e, c.input, probe).failed);
    ASSERT_GE(probe.writes, 1u);
    for (size_t n = 1; n <= probe.writes; ++n) {
      SCOPED_TRACE(std::string(c.name) + " write " + std::to_string(n));
      MemoryOutput out(true, n);
      const DeflateOutcome r = EncodeInto(e, c.input, out);
      EXPECT_TRUE(r.failed);
      EXPECT_FALSE(r.raw);
      EXPECT_EQ(out.writes, n);
      EXPECT_EQ(out.writes_after_failure, 0u);
      EXPECT_EQ(r.compressed_bytes, out.bytes.size());
    }
    // The same encoder is sound again for the next file.
    const Encoded again = Encode(c.input, kLevel, true, 0, &e);
    const auto back = Decode(again, c.input.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.input);
  }
}

TEST(DeflateEncoderOutput, NoRawFallbackWithoutRepositioning) {
  struct Case {
    size_t size;
    size_t expected_bytes;  // a fixed block for 0 or 1 byte, a stored one for 2000
  };
  const Case cases[] = {{0, 2}, {1, 3}, {2000, 2005}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes input = RandomBytes(c.size, 9);
    const Encoded e = Encode(input, kLevel, /*can_reposition=*/false);
    EXPECT_FALSE(e.outcome.raw);
    EXPECT_EQ(e.outcome.compressed_bytes, c.expected_bytes);
    EXPECT_EQ(e.bytes.size(), c.expected_bytes);
    const auto back = ZlibInflateRaw(e.bytes, input.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == input);
  }
}

TEST(DeflateEncoderOutput, CodedOutputLeavesIn1024ByteWrites) {
  MemoryOutput out;
  DeflateEncoder e;
  ASSERT_TRUE(e.Init());
  const DeflateOutcome r = EncodeInto(e, TextBytes(500000, 8), out);
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(out.writes, (out.bytes.size() + 1023) / 1024);
  EXPECT_EQ(out.largest_write, 1024u);
}

TEST(DeflateEncoderOutput, CompressWithoutNewInputWritesAnEmptyStream) {
  DeflateEncoder e;
  ASSERT_TRUE(e.Init());
  MemoryOutput first(false);
  ASSERT_FALSE(EncodeInto(e, TextBytes(5000, 1), first).failed);
  MemoryOutput second(false);
  e.OpenOutput(second);
  e.ResetTrees();
  const DeflateOutcome r = e.Compress();
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(second.bytes, (Bytes{0x03, 0x00}));
}

TEST(DeflateEncoderOutput, SameInputSameBytes) {
  const Bytes input = BinaryBytes(150000, 4);
  DeflateEncoder reused;
  ASSERT_TRUE(reused.Init());
  const Encoded a = Encode(input, kLevel, true, 0, &reused);
  const Encoded b = Encode(input, kLevel, true, 0, &reused);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.bytes, Encode(input, kLevel).bytes);
}

TEST(DeflateEncoderOutput, AllocationFailureMakesInitFail) {
  // Each of Init's allocations in turn.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    fault::Arm(fault::Op::kAlloc, n);
    DeflateEncoder e;
    EXPECT_FALSE(e.Init());
    fault::Reset();
    MemoryOutput out;
    EXPECT_TRUE(EncodeInto(e, ToBytes("abc"), out).failed);
    EXPECT_EQ(out.writes, 0u);
    EXPECT_TRUE(e.Init());  // memory back: a second Init succeeds
  }
}

// zlib's raw deflate stream of `input` at `level` (window 15, memory level 8).
Bytes ZlibDeflateRaw(std::span<const uint8_t> input, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<uint8_t*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(DeflateEncoderOutput, NoLargerThanZlibAtLevel9) {
  // The match finder and the parse choose other matches than zlib's hash
  // chains do, but no worse ones overall: every stream inflates back and is
  // no larger than zlib -9's. The exception is text of a few short words in
  // random order, whose best matches lie deeper in the chains than the
  // bounded search goes (zlib walks 4096 candidates): there within 3 %.
  struct Case {
    const char* kind;
    Bytes input;
    double slack;
  };
  const Case cases[] = {
      {"binary", BinaryBytes(200000, 22), 1.0},
      {"repetitive", RepetitiveBytes(150000, 23), 1.0},
      {"random", RandomBytes(70000, 24), 1.0},
      {"words", TextBytes(300000, 21), 1.03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Encoded e = Encode(c.input, kLevel);
    const auto back = Decode(e, c.input.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.input);
    EXPECT_LE(static_cast<double>(e.bytes.size()), c.slack * static_cast<double>(ZlibDeflateRaw(c.input, 9).size()));
  }
}

}  // namespace
}  // namespace kvarc::testing
