// Real deflate streams made by zlib, decoded and compared byte for byte.
#include <zlib.h>

#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "deflate/inflate_decoder.h"
#include "support/codec_io.h"
#include "support/test_support.h"

namespace kvarc {
namespace {

using testing::Bytes;
using testing::ChunkedSource;
using testing::RecordingSink;

Bytes ZlibDeflate(const Bytes& in, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Words with a skewed frequency, like prose: long matches and short ones.
Bytes Text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"the", "of", "and", "archive", "member", "window", "decoder",
                                       "a", "to", "in", "stream", "block", "is", "that", "Huffman",
                                       "distance", "length", "literal", "\n", ", ", ". "};
  std::mt19937 rng(seed);
  std::geometric_distribution<int> pick(0.18);
  std::string s;
  while (s.size() < n) {
    s += kWords[static_cast<size_t>(pick(rng)) % std::size(kWords)];
    s += ' ';
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Random bytes from a small alphabet: short matches at every distance.
Bytes Skewed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>("abcd"[rng() % 4]);
  return b;
}

struct Strategy {
  const char* name;
  int level;
  int strategy;
};
constexpr Strategy kStrategies[] = {
    {"stored", 0, Z_DEFAULT_STRATEGY}, {"fast", 1, Z_DEFAULT_STRATEGY}, {"default", 6, Z_DEFAULT_STRATEGY},
    {"best", 9, Z_DEFAULT_STRATEGY},   {"huffman", 6, Z_HUFFMAN_ONLY},  {"rle", 6, Z_RLE},
    {"fixed", 6, Z_FIXED},             {"filtered", 6, Z_FILTERED},
};

// Expected hand-over sizes: full runs of output, then the rest (possibly 0).
std::vector<size_t> Handovers(size_t n) {
  std::vector<size_t> w(n / InflateDecoder::kOutputRun, InflateDecoder::kOutputRun);
  w.push_back(n % InflateDecoder::kOutputRun);
  return w;
}

// Decodes a whole stream that ends in its last byte: the data comes out, a
// run at a time, and nothing past the stream was asked for.
void ExpectDecodes(InflateDecoder& decoder, std::array<uint8_t, kInflateWindowSize>& window, const Bytes& packed,
                   const std::vector<size_t>& pattern, const Bytes& data) {
  ChunkedSource in(packed, pattern);
  RecordingSink out;
  decoder.Begin(window);
  ASSERT_EQ(decoder.Stream(in, out), InflateResult::kOk);
  ASSERT_EQ(out.data, data);
  EXPECT_EQ(out.writes, Handovers(data.size()));
  EXPECT_EQ(in.asked_after_end(), 0);
  EXPECT_EQ(in.handed_out(), packed.size());
}

TEST(InflateRoundTrip, ZlibStreamsDecodeExactlyInAnyChunking) {
  const size_t kSizes[] = {0, 1, 2, 100, 4000, 32767, 32768, 32769, 70000, 300000};
  const std::vector<std::vector<size_t>> kPatterns = {{}, {8192}, {1}, {7, 13, 1, 64, 3}};
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  InflateDecoder decoder;
  uint32_t seed = 1;
  for (const size_t size : kSizes) {
    for (const Bytes& data : {RandomBytes(size, seed), Text(size, seed), Skewed(size, seed)}) {
      ++seed;
      for (const Strategy& st : kStrategies) {
        const Bytes packed = ZlibDeflate(data, st.level, st.strategy);
        for (const auto& pattern : kPatterns) {
          if (pattern.size() == 1 && pattern[0] == 1 && size > 70000) continue;  // slow, adds nothing
          SCOPED_TRACE(::testing::Message() << "size " << size << " strategy " << st.name << " pattern "
                                          << (pattern.empty() ? 0 : pattern[0]));
          ExpectDecodes(decoder, *window, packed, pattern, data);
        }
      }
    }
  }
}

// Chunks of every size from 1 to 80 move the boundary between the fast loop
// (8 bytes or more left in the chunk) and the byte-at-a-time reads through
// every kind of code: the result, the output and the input asked for stay
// the same, and nothing is asked for past the final end-of-block code.
TEST(InflateRoundTrip, EveryChunkSizeGivesTheSameDecoding) {
  const Bytes data = Text(6000, 3);
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  InflateDecoder decoder;
  for (const Strategy& st : kStrategies) {
    const Bytes packed = ZlibDeflate(data, st.level, st.strategy);
    for (size_t chunk = 1; chunk <= 80; ++chunk) {
      SCOPED_TRACE(::testing::Message() << st.name << ", chunks of " << chunk);
      ExpectDecodes(decoder, *window, packed, {chunk}, data);
    }
  }
}

TEST(InflateRoundTrip, EveryCutShortStreamIsBadData) {
  const Bytes data = Text(50000, 7);
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  InflateDecoder decoder;
  for (const Strategy& st : kStrategies) {
    const Bytes packed = ZlibDeflate(data, st.level, st.strategy);
    for (size_t cut = 0; cut < packed.size(); cut += 1 + cut / 50) {
      SCOPED_TRACE(::testing::Message() << st.name << " cut at " << cut);
      ChunkedSource in(std::span<const uint8_t>(packed).first(cut), {4096});
      RecordingSink out;
      decoder.Begin(*window);
      ASSERT_EQ(decoder.Stream(in, out), InflateResult::kBadData);
      EXPECT_EQ(in.asked_after_end(), 1);
      // Only full windows were handed over, and they were right.
      for (size_t w : out.writes) EXPECT_EQ(w % kInflateWindowSize, 0u);
      EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin()));
    }
  }
}

// zlib with random settings: every level, strategy, window size and memory
// level, the input given in random pieces with random flushes between them
// (empty stored blocks, blocks cut anywhere), decoded from random chunks.
TEST(InflateRoundTrip, MatchesZlibOverRandomStreams) {
  constexpr int kStrategiesAll[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  constexpr int kFlushes[] = {Z_NO_FLUSH, Z_NO_FLUSH, Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK};
  std::mt19937 rng(20270105);
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  InflateDecoder decoder;
  for (int round = 0; round < 300; ++round) {
    const size_t size = rng() % 4 == 0 ? rng() % 64 : size_t{1} << (6 + rng() % 13);
    const size_t n = size == 0 ? 0 : size - rng() % (size / 2 + 1);
    const auto seed = static_cast<uint32_t>(rng());
    const Bytes data = rng() % 3 == 0 ? testing::RandomBytes(n, seed)
                       : rng() % 2 == 0 ? testing::TextBytes(n, seed)
                                        : testing::BinaryBytes(n, seed);
    const int level = static_cast<int>(rng() % 10);
    const int strategy = kStrategiesAll[rng() % std::size(kStrategiesAll)];
    const int window_bits = 9 + static_cast<int>(rng() % 7);
    const int mem_level = 1 + static_cast<int>(rng() % 9);
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << n << " bytes, level " << level << " strategy "
                                      << strategy << " window bits " << window_bits << " memory level "
                                      << mem_level);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, -window_bits, mem_level, strategy), Z_OK);
    Bytes packed;
    std::array<uint8_t, 16384> piece_out{};
    size_t at = 0;
    int flush = Z_NO_FLUSH;
    do {
      const size_t piece = std::min(n - at, size_t{1} << (rng() % 17));
      z.next_in = const_cast<Bytef*>(data.data() + at);
      z.avail_in = static_cast<uInt>(piece);
      at += piece;
      flush = at == n ? Z_FINISH : kFlushes[rng() % std::size(kFlushes)];
      int r;
      do {
        z.next_out = piece_out.data();
        z.avail_out = static_cast<uInt>(piece_out.size());
        r = deflate(&z, flush);
        ASSERT_NE(r, Z_STREAM_ERROR);
        packed.insert(packed.end(), piece_out.data(), z.next_out);
      } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    std::vector<size_t> pattern;
    for (int i = 0, k = static_cast<int>(rng() % 4); i < k; ++i) pattern.push_back(1 + rng() % 9000);
    ExpectDecodes(decoder, *window, packed, pattern, data);
  }
}

TEST(InflateRoundTrip, MszipSettingDecodesZlibBlocks) {
  const size_t kSizes[] = {0, 1, 1000, 32767, 32768};
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  auto decoder = std::make_unique<MszipInflateDecoder>();
  uint32_t seed = 100;
  for (const size_t size : kSizes) {
    for (const Bytes& data : {RandomBytes(size, seed), Text(size, seed), Skewed(size, seed)}) {
      ++seed;
      for (const Strategy& st : kStrategies) {
        SCOPED_TRACE(::testing::Message() << "size " << size << " strategy " << st.name);
        const Bytes packed = ZlibDeflate(data, st.level, st.strategy);
        const MszipInflateOutcome r = decoder->Decode(packed, *window, kInflateWindowSize);
        ASSERT_EQ(r.result, MszipInflateResult::kOk);
        ASSERT_EQ(r.produced, size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), window->begin()));
      }
    }
  }
}

}  // namespace
}  // namespace kvarc
