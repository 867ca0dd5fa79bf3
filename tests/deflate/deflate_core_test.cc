// DeflateCore with settings other than the ZIP encoder's: blocks placed in the
// upper half of the window by the caller, with or without the previous block
// as history, 32768-symbol blocks with the early-end test, no raw fallback,
// and output into a fixed buffer that flags overflow.
#include "deflate/deflate_core.h"
#include "deflate/deflate_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "deflate_test_util.h"

namespace kvarc::testing {
namespace {

using deflate::DeflateCore;
using deflate::kWindowSize;

constexpr deflate::DeflateTuning kCabinetTuning = {32, 258, 258, 128, true};
constexpr deflate::DeflateFraming kCabinetFraming = {32768, true, 0};

// A caller's buffer of fixed capacity: bytes past it are dropped and flagged.
class FixedOutput final : public DeflateOutput {
 public:
  explicit FixedOutput(size_t capacity) : capacity_(capacity) {}
  bool Write(std::span<const uint8_t> bytes) override {
    const size_t room = capacity_ - std::min(capacity_, data.size());
    if (bytes.size() > room) overflow = true;
    data.insert(data.end(), bytes.begin(), bytes.begin() + static_cast<long>(std::min(room, bytes.size())));
    return true;
  }
  bool CanReposition() override { return true; }  // must not matter: no raw fallback
  Bytes data;
  bool overflow = false;

 private:
  size_t capacity_;
};

// Compresses one block of at most 32768 bytes in the window's upper half,
// the previous block below it when `history` is set.
Bytes CompressBlock(DeflateCore& core, std::span<const uint8_t> block, bool history,
                    size_t capacity, bool* overflow = nullptr) {
  auto window = core.window();
  if (history) {
    std::memcpy(window.data(), window.data() + kWindowSize, kWindowSize);
    core.SlideHistory();
  } else {
    core.ForgetHistory();
  }
  std::copy(block.begin(), block.end(), window.begin() + kWindowSize);
  FixedOutput out(capacity);
  core.AttachOutput(out);
  core.ResetStream();
  core.StartWindowData(kWindowSize, static_cast<uint32_t>(block.size()));
  const DeflateOutcome r = core.Run();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.raw);
  if (!out.overflow) {
    EXPECT_EQ(r.compressed_bytes, out.data.size());
  }
  if (overflow != nullptr) *overflow = out.overflow;
  return out.data;
}

class DeflateCoreCabinet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_.Allocate(kCabinetFraming));
    core_.SetTuning(kCabinetTuning);
  }
  DeflateCore core_;
};

TEST_F(DeflateCoreCabinet, EmptyBlockIsOneFixedBlock) {
  const Bytes out = CompressBlock(core_, {}, false, 100);
  EXPECT_EQ(out, (Bytes{0x03, 0x00}));
}

TEST_F(DeflateCoreCabinet, SecondBlockReachesBackIntoTheFirst) {
  const Bytes text = TextBytes(2 * kWindowSize, 3);
  const std::span<const uint8_t> first(text.data(), kWindowSize);
  const std::span<const uint8_t> second(text.data() + kWindowSize, kWindowSize);
  const Bytes a = CompressBlock(core_, first, false, kWindowSize + 12);
  ASSERT_TRUE(ZlibInflateRaw(a, kWindowSize) == Bytes(first.begin(), first.end()));
  const Bytes b = CompressBlock(core_, second, true, kWindowSize + 12);
  EXPECT_TRUE(ZlibInflateRaw(b, kWindowSize, first) == Bytes(second.begin(), second.end()));
  // The same block with no history needs no dictionary and comes out larger.
  const Bytes alone = CompressBlock(core_, second, false, kWindowSize + 12);
  EXPECT_TRUE(ZlibInflateRaw(alone, kWindowSize) == Bytes(second.begin(), second.end()));
  EXPECT_LT(b.size(), alone.size());
}

TEST_F(DeflateCoreCabinet, HistoryReachesBack32506BytesAndNoFarther) {
  // The second block repeats the first from byte 1000 on: 31768 bytes back,
  // within reach. Repeating it whole would be 32768 back, out of reach.
  const Bytes first = RandomBytes(kWindowSize, 8);
  Bytes shifted(first.begin() + 1000, first.end());
  const Bytes tail = RandomBytes(1000, 9);
  shifted.insert(shifted.end(), tail.begin(), tail.end());
  struct Case {
    const char* name;
    const Bytes& second;
    bool compresses;
  };
  const Case cases[] = {{"31768 back", shifted, true}, {"32768 back", first, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressBlock(core_, first, false, kWindowSize + 12);
    const Bytes out = CompressBlock(core_, c.second, true, kWindowSize + 12);
    EXPECT_TRUE(ZlibInflateRaw(out, kWindowSize, first) == c.second);
    EXPECT_EQ(out.size() < 2000, c.compresses) << out.size();
  }
}

TEST_F(DeflateCoreCabinet, RandomBlockFitsItsCapacityAsStoredBlocks) {
  const Bytes block = RandomBytes(kWindowSize, 9);
  bool overflow = true;
  const Bytes out = CompressBlock(core_, block, false, kWindowSize + 12 - 2, &overflow);
  EXPECT_FALSE(overflow);
  const ParsedStream s = ParseDeflate(out);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.output == block);
  for (const ParsedBlock& b : s.blocks) {
    EXPECT_EQ(b.type, 0);
  }
}

TEST_F(DeflateCoreCabinet, OutputBeyondCapacityIsFlagged) {
  bool overflow = false;
  CompressBlock(core_, RandomBytes(kWindowSize, 10), false, 1000, &overflow);
  EXPECT_TRUE(overflow);
}

TEST_F(DeflateCoreCabinet, EarlyBlockEndSplitsAMixedBlock) {
  // Two literals and a 20-byte match, over and over: at 4096 symbols the
  // matches are under half the symbols and the estimate under half the input,
  // so the block ends there.
  Bytes block = RandomBytes(300, 11);
  std::mt19937 rng(12);
  while (block.size() < kWindowSize) {
    block.push_back(static_cast<uint8_t>(rng()));
    block.push_back(static_cast<uint8_t>(rng()));
    const size_t distance = 50 + rng() % 250;
    for (int i = 0; i < 20 && block.size() < kWindowSize; ++i) {
      block.push_back(block[block.size() - distance]);
    }
  }
  const Bytes out = CompressBlock(core_, block, false, kWindowSize + 12);
  const ParsedStream s = ParseDeflate(out);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.output == block);
  EXPECT_GE(s.blocks.size(), 2u);
}

TEST(DeflateCoreFlatStretch, IncompressibleInputIsStoredWithoutTrees) {
  // Random bytes, in a ZIP stream (refilled input, a window that slides) and
  // in a cabinet block, go out as stored blocks and no tree is built for
  // them; a random stretch that repeats, or text, still builds trees.
  const Bytes random = RandomBytes(300000, 21);
  Bytes repeated = RandomBytes(20000, 22);
  repeated.insert(repeated.end(), repeated.begin(), repeated.end());
  const Bytes text = TextBytes(100000, 23);
  struct Case {
    const char* name;
    const Bytes& input;
    deflate::DeflateFraming framing;
    bool stored;
  };
  const Case cases[] = {
      {"random, ZIP", random, deflate::kZipFraming, true},
      {"random block, cabinet", random, kCabinetFraming, true},
      {"random repeated, ZIP", repeated, deflate::kZipFraming, false},
      {"random repeated, cabinet", repeated, kCabinetFraming, false},
      {"text, ZIP", text, deflate::kZipFraming, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeflateCore core;
    ASSERT_TRUE(core.Allocate(c.framing));
    core.SetTuning(deflate::kLevelTable[9]);
    Bytes out;
    Bytes input = c.input;
    if (c.framing.raw_fallback_symbols == 0) {
      input.resize(std::min<size_t>(input.size(), kWindowSize));
      out = CompressBlock(core, input, false, 2 * kWindowSize);
    } else {
      MemoryInput in(input, 10000);
      MemoryOutput sink(false);
      core.AttachOutput(sink);
      core.ResetStream();
      core.StartInput(in);
      const DeflateOutcome r = core.Run();
      ASSERT_FALSE(r.failed);
      EXPECT_EQ(r.compressed_bytes, sink.bytes.size());
      out = sink.bytes;
    }
    EXPECT_TRUE(ZlibInflateRaw(out, input.size()) == input);
    const ParsedStream s = ParseDeflate(out);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.output == input);
    const bool all_stored =
        std::all_of(s.blocks.begin(), s.blocks.end(), [](const ParsedBlock& b) { return b.type == 0; });
    EXPECT_EQ(all_stored, c.stored);
    EXPECT_EQ(core.blocks_with_trees() == 0, c.stored) << core.blocks_with_trees();
    if (c.stored) {
      EXPECT_LE(out.size(), input.size() + 5 * (input.size() / 16000 + 1));
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
