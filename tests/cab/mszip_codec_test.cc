// MSZIP block framing through the decoder interface: the "CK" signature, the
// count limits, history carried from block to block, the output limit, tags
// and sticky failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cab/cab_test_util.h"
#include "cab/codec/cab_decoder.h"
#include "support/codec_io.h"

namespace kvarc::testing {
namespace {

// A fixed-code deflate block: header bits, then codes written by the caller.
BitWriter FixedBlock() {
  BitWriter w;
  // The deflate header goes in as one BFINAL bit and two type bits. With BFINAL set, the stream
  // ends at this block's end-of-block code, so a caller must still write symbol 256 itself.
  w.Bits(1, 1).Bits(1, 2);  // BFINAL, BTYPE 01
  return w;
}
// Fixed literal/length codes 256 to 279 are the 7-bit codes 0 to 23.
BitWriter& LengthCode(BitWriter& w, uint32_t symbol) { return w.Code(symbol - 256, 7); }

Bytes Ck(const BitWriter& w) { return WithCk(w.bytes()); }

// One MSZIP decoder together with the window it writes to. The destructor body runs while files
// still exists, so the handle is given back first and the count of live blocks can then be checked
// for leaks.
struct Decoder {
  Decoder() {
    // create takes the maximum by reference and may rewrite it, so it needs a variable rather than
    // the constant.
    uint32_t max = kCabBlockMax;
    uint32_t capacity = 0;
    EXPECT_EQ(ops->create(max, {}, files, capacity, &handle), CabDecodeResult::kOk);
    EXPECT_EQ(capacity, kCabBlockMax + 12);
  }
  ~Decoder() {
    EXPECT_EQ(ops->destroy(handle), CabDecodeResult::kOk);
    EXPECT_EQ(files.live_blocks, 0);
  }
  // The count is passed both ways: the output limit goes in and the number of bytes written comes
  // out. Each call gets the same window from its start, so what the previous block left there can
  // serve as history.
  CabDecodeResult Decode(const Bytes& block, uint32_t* produced, uint32_t ask = kCabBlockMax) {
    *produced = ask;
    return ops->decode(handle, block, std::span<uint8_t>(window->data(), window->size()), *produced);
  }
  MemoryFiles files;
  const CabDecoderOps* ops = CabDecoderFor(1);
  CabDecoderHandle* handle = nullptr;
  std::unique_ptr<std::array<uint8_t, kCabBlockMax>> window = std::make_unique<std::array<uint8_t, kCabBlockMax>>();
};

TEST(MszipCodec, CreateNormalisesTheMaximumAndAllocatesOnlyWithAHandle) {
  MemoryFiles files;
  const CabDecoderOps* ops = CabDecoderFor(1);
  ASSERT_NE(ops, nullptr);
  EXPECT_FALSE(ops->exact_output);
  // 0 and 32769 both become 32768, while 100 is kept and gives a capacity of 112.
  for (uint32_t asked : {0u, 100u, kCabBlockMax, kCabBlockMax + 1}) {
    uint32_t max = asked;
    uint32_t capacity = 0;
    // A null handle pointer makes this a size query: max and capacity are filled in, and the
    // allocation count below must stay at zero.
    EXPECT_EQ(ops->create(max, {}, files, capacity, nullptr), CabDecodeResult::kOk);
    EXPECT_EQ(max, asked == 100 ? 100u : kCabBlockMax);
    EXPECT_EQ(capacity, max + 12);
  }
  EXPECT_EQ(files.allocations, 0);
  uint32_t max = 0;
  uint32_t capacity = 0;
  CabDecoderHandle* handle = nullptr;
  // With the first allocation made to fail, create must report it, leave the handle null and keep
  // no block alive.
  files.fail_alloc_at = 1;
  EXPECT_EQ(ops->create(max, {}, files, capacity, &handle), CabDecodeResult::kNoMemory);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(files.live_blocks, 0);
}

TEST(MszipCodec, BlocksDecodeWithTheirFramingRules) {
  const Bytes history = TextLike(kCabBlockMax, 3);
  BitWriter copy5 = FixedBlock();
  // Symbol 259 is the third length code, 257 being length 3, so it means 5. Distance code 4 covers
  // 5 and 6, and its one extra bit of 0 picks 5.
  LengthCode(copy5, 259).Code(4, 5).Bits(0, 1);  // length 5, distance 5
  LengthCode(copy5, 256);
  BitWriter only_end = FixedBlock();
  LengthCode(only_end, 256);
  // A stored deflate block whose NLEN is not the complement of LEN.
  const Bytes bad_nlen = {'C', 'K', 0x01, 0x01, 0x00, 0x00, 0x00, 'x'};
  // 40000 bytes of one literal run: more than a block may yield.
  const Bytes long_run = MszipBlock(Bytes(40000, 'q'));

  struct Case {
    const char* what;
    Bytes block;
    CabDecodeResult result;
    uint32_t produced;
    Bytes expected;  // the first bytes of the output, when checked
  };
  // Distance 5 from position 0 wraps to index 32763 of the window, so the copy yields the last
  // five bytes of the history.
  const Bytes last5(history.end() - 5, history.end());
  const Case cases[] = {
      {"CK and a fixed block holding only end-of-block", Ck(only_end), CabDecodeResult::kOk, 0, {}},
      {"a copy at distance 5 from position 0 reaches the previous block's end", Ck(copy5),
       CabDecodeResult::kOk, 5, last5},
      {"the second byte is not K", [&] { Bytes b = Ck(only_end); b[1] = 'Z'; return b; }(),
       CabDecodeResult::kBadCounts, 0, {}},
      {"fewer than two bytes", Bytes{'C'}, CabDecodeResult::kBadCounts, 0, {}},
      {"more input than the maximum plus 12", [] { Bytes b(kCabBlockMax + 13, 0); b[0] = 'C'; b[1] = 'K'; return b; }(),
       CabDecodeResult::kBadCounts, 0, {}},
      {"NLEN not the complement of LEN", bad_nlen, CabDecodeResult::kBadData, 0, {}},
      {"a stream longer than a block stops at 32768 with success", long_run, CabDecodeResult::kOk,
       kCabBlockMax, Bytes(16, 'q')},
  };
  for (const Case& c : cases) {
    // A fresh decoder for each case, because a failure sticks and would spoil the cases after it.
    Decoder d;
    std::copy(history.begin(), history.end(), d.window->begin());
    uint32_t produced = 0;
    EXPECT_EQ(d.Decode(c.block, &produced), c.result) << c.what;
    if (c.result == CabDecodeResult::kOk) {
      EXPECT_EQ(produced, c.produced) << c.what;
      // This compares just as many bytes as expected holds: 16 for the long run, and none for the
      // empty block, where the count alone is tested.
      EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), d.window->begin())) << c.what;
    }
  }
}

TEST(MszipCodec, ConsecutiveBlocksReferBackIntoTheWindow) {
  // Three full blocks of repetitive text, each compressed against the one before.
  const Bytes data = TextLike(3 * kCabBlockMax, 11);
  // The decoder and its window outlive the loop, since blocks two and three refer back to output
  // already in the window.
  Decoder d;
  for (size_t i = 0; i < 3; ++i) {
    const std::span<const uint8_t> part(data.data() + i * kCabBlockMax, kCabBlockMax);
    // The history grows from empty to 65536 bytes, but a deflate distance reaches back at most
    // 32768, which is exactly the preceding block still held in the window.
    const Bytes block = MszipBlock(part, std::span<const uint8_t>(data.data(), i * kCabBlockMax));
    uint32_t produced = 0;
    ASSERT_EQ(d.Decode(block, &produced), CabDecodeResult::kOk);
    ASSERT_EQ(produced, kCabBlockMax);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), d.window->begin())) << "block " << i;
  }
  // A smaller limit stops early with success.
  uint32_t produced = 0;
  EXPECT_EQ(d.Decode(MszipBlock(Bytes(1000, 'z')), &produced, 300), CabDecodeResult::kOk);
  EXPECT_EQ(produced, 300u);
}

TEST(MszipCodec, TagsAreCheckedAndFailureIsStickyUntilReset) {
  Decoder d;
  // This handle lives on the stack and carries another decoder's tag, so destroy has to refuse it
  // before trying to free anything.
  CabDecoderHandle foreign{CabDecoderTag("LDIC")};
  uint32_t produced = 0;
  EXPECT_EQ(d.ops->decode(&foreign, Bytes{'C', 'K'}, std::span<uint8_t>(d.window->data(), kCabBlockMax), produced),
            CabDecodeResult::kBadTag);
  EXPECT_EQ(d.ops->reset(&foreign), CabDecodeResult::kBadTag);
  EXPECT_EQ(d.ops->destroy(&foreign), CabDecodeResult::kBadTag);
  EXPECT_EQ(d.ops->decode(nullptr, Bytes{'C', 'K'}, std::span<uint8_t>(d.window->data(), kCabBlockMax), produced),
            CabDecodeResult::kBadTag);

  const Bytes good = MszipBlock(Bytes(10, 'g'));
  EXPECT_EQ(d.Decode(Bytes{'C', 'K', 0x07}, &produced), CabDecodeResult::kBadData);  // block type 3
  // The block is valid, yet the earlier error comes back until reset clears it.
  EXPECT_EQ(d.Decode(good, &produced), CabDecodeResult::kBadData);
  EXPECT_EQ(d.ops->reset(d.handle), CabDecodeResult::kOk);
  EXPECT_EQ(d.Decode(good, &produced), CabDecodeResult::kOk);
  EXPECT_EQ(produced, 10u);
}

TEST(CabDecoders, QuantumAndLzxCheckTheirWindowsBeforeAllocating) {
  MemoryFiles files;
  struct Case {
    uint16_t method;
    uint32_t window_bits;
    CabDecodeResult sizes;
    uint32_t capacity;
  };
  // The cases sit on both sides of each limit: 10 to 21 bits for method 2 and 15 to 21 for method
  // 3. The capacity is the same at both ends of a range, 32768 + 10240 or 32768 + 6144, so it does
  // not follow the window size.
  const Case cases[] = {
      {2, 9, CabDecodeResult::kBadConfig, 0},   {2, 10, CabDecodeResult::kOk, 43008},
      {2, 21, CabDecodeResult::kOk, 43008},     {2, 22, CabDecodeResult::kBadConfig, 0},
      {3, 14, CabDecodeResult::kBadConfig, 0},  {3, 15, CabDecodeResult::kOk, 38912},
      {3, 21, CabDecodeResult::kOk, 38912},     {3, 22, CabDecodeResult::kBadConfig, 0},
  };
  for (const Case& c : cases) {
    const CabDecoderOps* ops = CabDecoderFor(c.method);
    ASSERT_NE(ops, nullptr);
    EXPECT_TRUE(ops->exact_output);
    uint32_t max = kCabBlockMax;
    uint32_t capacity = 0;
    const CabDecoderConfig config{c.window_bits, 1};
    EXPECT_EQ(ops->create(max, config, files, capacity, nullptr), c.sizes) << c.method << " " << c.window_bits;
    if (c.sizes == CabDecodeResult::kOk) {
      EXPECT_EQ(capacity, c.capacity);
      // Accepted settings are also created for real and destroyed within the same pass, which lets
      // the live block count be checked once after the loop.
      CabDecoderHandle* handle = nullptr;
      ASSERT_EQ(ops->create(max, config, files, capacity, &handle), CabDecodeResult::kOk);
      EXPECT_EQ(ops->destroy(handle), CabDecodeResult::kOk);
    }
  }
  EXPECT_EQ(files.live_blocks, 0);
  // An unsupported method gives a null table, not an error code, so the pointer must be tested
  // before use.
  EXPECT_EQ(CabDecoderFor(0), nullptr);
  EXPECT_EQ(CabDecoderFor(4), nullptr);
  EXPECT_EQ(CabDecoderFor(15), nullptr);
}

}  // namespace
}  // namespace kvarc::testing
