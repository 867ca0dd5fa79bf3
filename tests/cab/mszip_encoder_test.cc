// The MSZIP compressor: framing and sizes, history between blocks and its
// end at a short block or a reset, the capacity of incompressible blocks, and
// round trips through this library's MSZIP decoder and zlib's inflate.
#include "cab/codec/mszip_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "cab/cab_test_util.h"
#include "cab/codec/cab_decoder.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

struct Compressor {
  Compressor() {
    uint32_t max = kCabBlockMax;
    EXPECT_EQ(MszipCompressorCreate(max, files, capacity, &handle), CabCompressResult::kOk);
  }
  ~Compressor() {
    EXPECT_EQ(MszipCompressorDestroy(handle), CabCompressResult::kOk);
    EXPECT_EQ(files.live_blocks, 0);
  }
  Bytes Compress(std::span<const uint8_t> block) {
    Bytes out(capacity);
    uint32_t count = 0;
    EXPECT_EQ(MszipCompressorCompress(handle, block, out, count), CabCompressResult::kOk);
    out.resize(count);
    return out;
  }
  MemoryFiles files;
  uint32_t capacity = 0;
  CabCompressorHandle* handle = nullptr;
};

// This library's decoder, the window carried from block to block as the
// reader carries its output buffer.
struct Decoder {
  Decoder() {
    uint32_t max = kCabBlockMax;
    uint32_t capacity = 0;
    EXPECT_EQ(ops->create(max, {}, files, capacity, &handle), CabDecodeResult::kOk);
  }
  ~Decoder() { ops->destroy(handle); }
  // Decodes one block; the folder's first block after Reset().
  Bytes Decode(const Bytes& block) {
    uint32_t produced = kCabBlockMax;
    EXPECT_EQ(ops->decode(handle, block, std::span<uint8_t>(window->data(), window->size()), produced),
              CabDecodeResult::kOk);
    return Bytes(window->begin(), window->begin() + produced);
  }
  void Reset() {
    window->fill(0);
    ops->reset(handle);
  }
  MemoryFiles files;
  const CabDecoderOps* ops = CabDecoderFor(1);
  CabDecoderHandle* handle = nullptr;
  std::unique_ptr<std::array<uint8_t, kCabBlockMax>> window = std::make_unique<std::array<uint8_t, kCabBlockMax>>();
};

// zlib's raw inflate of a block after its "CK", with the previous block as
// dictionary: an independent decoder.
Bytes ZlibDecode(const Bytes& block, std::span<const uint8_t> history) {
  EXPECT_GE(block.size(), 2u);
  EXPECT_EQ(block[0], 'C');
  EXPECT_EQ(block[1], 'K');
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  if (!history.empty()) {
    inflateSetDictionary(&z, history.data(), static_cast<uInt>(history.size()));
  }
  Bytes out(kCabBlockMax + 1);
  z.next_in = const_cast<Bytef*>(block.data() + 2);
  z.avail_in = static_cast<uInt>(block.size() - 2);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final deflate block";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(MszipEncoder, CreateNormalisesTheMaximumAndReleasesEverythingWhenMemoryIsShort) {
  MemoryFiles files;
  for (uint32_t asked : {0u, 100u, kCabBlockMax, kCabBlockMax + 1}) {
    uint32_t max = asked;
    uint32_t capacity = 0;
    EXPECT_EQ(MszipCompressorCreate(max, files, capacity, nullptr), CabCompressResult::kOk);
    EXPECT_EQ(max, asked == 100 ? 100u : kCabBlockMax);
    EXPECT_EQ(capacity, max + 12);
  }
  EXPECT_EQ(files.allocations, 0);
  for (int fail : {1, 2}) {
    SCOPED_TRACE(fail);
    uint32_t max = 0;
    uint32_t capacity = 0;
    CabCompressorHandle* handle = nullptr;
    if (fail == 1) {
      files.fail_alloc_at = files.allocations + 1;  // the handle
    } else {
      fault::Arm(fault::Op::kAlloc, 1);  // the deflate buffers
    }
    EXPECT_EQ(MszipCompressorCreate(max, files, capacity, &handle), CabCompressResult::kNoMemory);
    fault::Reset();
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(files.live_blocks, 0);
    files.fail_alloc_at = 0;
  }
}

TEST(MszipEncoder, ParametersAndTagsAreChecked) {
  Compressor c;
  Bytes out(c.capacity);
  uint32_t count = 0;
  CabCompressorHandle foreign{CabDecoderTag("MDIC")};
  const Bytes some(10, 'a');
  EXPECT_EQ(MszipCompressorCompress(&foreign, some, out, count), CabCompressResult::kBadParameters);
  EXPECT_EQ(MszipCompressorCompress(nullptr, some, out, count), CabCompressResult::kBadParameters);
  EXPECT_EQ(MszipCompressorReset(&foreign), CabCompressResult::kBadParameters);
  EXPECT_EQ(MszipCompressorDestroy(&foreign), CabCompressResult::kBadParameters);
  EXPECT_EQ(MszipCompressorCompress(c.handle, Bytes(kCabBlockMax + 1, 'a'), out, count),
            CabCompressResult::kBadParameters);
  Bytes small(c.capacity - 1);
  EXPECT_EQ(MszipCompressorCompress(c.handle, some, small, count), CabCompressResult::kBadParameters);
  EXPECT_EQ(count, 0u);
}

TEST(MszipEncoder, AnEmptyBlockIsCkAndAFixedBlockHoldingOnlyEndOfBlock) {
  Compressor c;
  const Bytes block = c.Compress({});
  EXPECT_EQ(block, (Bytes{'C', 'K', 0x03, 0x00}));
  Decoder d;
  EXPECT_TRUE(d.Decode(block).empty());
}

TEST(MszipEncoder, RandomBlocksFitTheCapacityAsStoredDeflateBlocks) {
  Compressor c;
  Decoder d;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    const Bytes data = PatternBytes(kCabBlockMax, seed);
    const Bytes block = c.Compress(data);
    EXPECT_LE(block.size(), kCabBlockMax + 12u);
    EXPECT_GE(block.size(), 2 + 5 + kCabBlockMax);
    EXPECT_EQ((block[2] >> 1) & 0x03, 0) << "the first deflate block is stored";
    EXPECT_TRUE(d.Decode(block) == data);
  }
}

TEST(MszipEncoder, AFullBlockIsTheNextBlocksHistoryUntilAShortBlockOrAReset) {
  const Bytes text = TextLike(2 * kCabBlockMax, 5);
  const std::span<const uint8_t> first(text.data(), kCabBlockMax);
  const std::span<const uint8_t> second(text.data() + kCabBlockMax, kCabBlockMax);
  Bytes alone;
  {
    Compressor fresh;
    alone = fresh.Compress(second);
  }
  Compressor c;
  Decoder d;
  const Bytes a = c.Compress(first);
  EXPECT_TRUE(d.Decode(a) == Bytes(first.begin(), first.end()));
  const Bytes b = c.Compress(second);
  EXPECT_TRUE(d.Decode(b) == Bytes(second.begin(), second.end()));
  EXPECT_TRUE(ZlibDecode(b, first) == Bytes(second.begin(), second.end()));
  EXPECT_LT(b.size(), alone.size()) << "the second block refers back into the first";

  struct Case {
    const char* what;
    std::function<void()> end_history;
  };
  const Case cases[] = {
      {"a folder's last block of 1000 bytes", [&] { c.Compress(Bytes(first.begin(), first.begin() + 1000)); }},
      {"a reset", [&] { EXPECT_EQ(MszipCompressorReset(c.handle), CabCompressResult::kOk); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.Compress(first);
    k.end_history();
    // Without history the block comes out as from a new compressor, whatever
    // the window still holds.
    EXPECT_TRUE(c.Compress(second) == alone);
  }
}

TEST(MszipEncoder, MatchesReachBack32506BytesIntoTheHistoryAndNoFarther) {
  const Bytes first = PatternBytes(kCabBlockMax, 21);
  Bytes near(first.begin() + 1000, first.end());  // 31768 bytes back
  const Bytes tail = PatternBytes(1000, 22);
  near.insert(near.end(), tail.begin(), tail.end());
  struct Case {
    const char* what;
    const Bytes& second;
    bool compresses;
  };
  const Case cases[] = {{"31768 back", near, true}, {"32768 back", first, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Compressor c;
    Decoder d;
    d.Decode(c.Compress(first));
    const Bytes block = c.Compress(k.second);
    EXPECT_TRUE(d.Decode(block) == k.second);
    EXPECT_EQ(block.size() < 3000, k.compresses) << block.size();
  }
}

TEST(MszipEncoder, TheLastBytesOfABlockNeverMisleadTheNextBlocksMatches) {
  // The first block ends with "XY". Its last two strings have only two and
  // one bytes of their own: hashed with whatever lies behind them, they would
  // lead the next block's search for "XY\0" to the history's "XY", which the
  // next block's first byte follows. A search that only has to beat a match
  // of the position before ("WXY\0" found earlier in the block) compares a
  // candidate from its fourth byte on, the third being equal by the hash, and
  // would take that one: 200 bytes long, and wrong in its third.
  Bytes first = PatternBytes(kCabBlockMax, 23);
  first[kCabBlockMax - 2] = 'X';
  first[kCabBlockMax - 1] = 'Y';
  const Bytes tail = PatternBytes(200, 24), junk = PatternBytes(20, 25);
  const Bytes wxy0 = {'W', 'X', 'Y', 0};
  Bytes second = {'A'};
  for (const Bytes* part : {&tail, &wxy0, &junk, &wxy0, &tail}) second.insert(second.end(), part->begin(), part->end());
  const Bytes rest = PatternBytes(kCabBlockMax - second.size(), 26);
  second.insert(second.end(), rest.begin(), rest.end());
  Compressor c;
  Decoder d;
  ASSERT_TRUE(d.Decode(c.Compress(first)) == first);
  const Bytes block = c.Compress(second);
  EXPECT_TRUE(d.Decode(block) == second);
  EXPECT_TRUE(ZlibDecode(block, first) == second);
}

TEST(MszipEncoder, MixedFoldersRoundTripThroughBothDecoders) {
  // Folders of full blocks and a short last one, of text, runs, random bytes
  // and copies of earlier blocks, each block checked against both decoders.
  std::mt19937 rng(77);
  Compressor c;
  Decoder d;
  for (int folder = 0; folder < 6; ++folder) {
    d.Reset();
    ASSERT_EQ(MszipCompressorReset(c.handle), CabCompressResult::kOk);
    Bytes previous;
    const int blocks = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < blocks; ++i) {
      const size_t size = i + 1 < blocks ? kCabBlockMax : rng() % (kCabBlockMax + 1);
      Bytes data;
      switch (rng() % 4) {
        case 0:
          data = TextLike(size, static_cast<uint32_t>(rng()));
          break;
        case 1:
          data = Bytes(size, static_cast<uint8_t>(rng()));
          break;
        case 2:
          data = PatternBytes(size, static_cast<uint32_t>(rng()));
          break;
        default:
          data = previous.empty() ? TextLike(size, 3) : Bytes(previous.begin(), previous.begin() + static_cast<long>(size));
          break;
      }
      const Bytes block = c.Compress(data);
      ASSERT_LE(block.size(), kCabBlockMax + 12u);
      ASSERT_TRUE(d.Decode(block) == data) << "folder " << folder << " block " << i;
      ASSERT_TRUE(ZlibDecode(block, previous) == data) << "folder " << folder << " block " << i;
      previous = data;
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
