#include "cab/codec/lzx_decoder.h"

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cab/lzx_test_stream.h"

namespace kvarc {
namespace {

using testing::LzxBlock;
using testing::LzxFlatLengths;
using testing::LzxMainSymbols;
using testing::LzxWriter;
using Bytes = std::vector<uint8_t>;

// A decoder with its own window.
struct Lzx {
  explicit Lzx(uint32_t bits) : window(LzxDecoder::WindowSize(bits)), decoder(bits, window) {}
  Bytes window;
  LzxDecoder decoder;
};

struct Stream {
  std::vector<Bytes> frames;  // compressed bytes of each frame
  std::vector<size_t> sizes;  // uncompressed size of each frame
  Bytes expected;
};

// Ends the writer's frames into a stream: `frames` holds what EndFrame gave.
Stream Finish(const LzxWriter& w, std::vector<Bytes> frames) {
  return {std::move(frames), w.frame_sizes(), w.expected()};
}

// Decodes every frame, each from a heap block of exactly its size (so that a
// read past it is caught by the sanitizer) into an output of exactly its
// size; nothing on the first failure.
std::optional<Bytes> Decode(LzxDecoder& d, const Stream& s) {
  Bytes out;
  for (size_t i = 0; i < s.frames.size(); ++i) {
    const Bytes in(s.frames[i]);
    Bytes frame(s.sizes[i]);
    if (!d.DecodeFrame(in, frame)) return std::nullopt;
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- Valid streams: every block type, repeats, frame edges ----------------

struct StreamCase {
  const char* name;
  uint32_t window_bits;
  std::function<Stream()> build;
};

Stream LiteralsOnly() {
  LzxWriter w(15);
  const Bytes text = Text("an LZX verbatim block of literals");
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, static_cast<uint32_t>(text.size())).Literals(text);
  return Finish(w, {w.EndFrame()});
}

Stream Matches() {
  LzxWriter w(16);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 4 + 257 + 10 + 8 + 9 + 2 + 100);
  w.Literals(Text("abcd"));
  w.Match(257, 1);   // the longest match, overlapping: one byte repeated
  w.Match(10, 3);    // overlapping by more than one byte
  w.Match(8, 200);   // length header 6: no length symbol
  w.Match(9, 12);    // length header 7 with length symbol 0
  w.Match(2, 7);     // the shortest match
  w.Match(100, 40);  // a length symbol in the middle of the code
  return Finish(w, {w.EndFrame()});
}

Stream Repeats() {
  LzxWriter w(15);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 40 + 5 + 4 + 3 + 3 + 6 + 7 + 5);
  for (int i = 0; i < 40; ++i) w.Literal(static_cast<uint8_t>('A' + i % 26));
  w.Match(5, 30);     // R0 = 30
  w.Match(4, 7);      // R0 = 7, R1 = 30
  w.Repeat(3, 1);     // swaps: R0 = 30, R1 = 7
  w.Repeat(3, 0);     // R0 again
  w.Repeat(6, 2);     // R2 (still 1 from the reset) swapped with R0
  w.MatchInSlot(7, 3, 0);  // slot 3 is offset 1, pushed onto the repeats
  w.Repeat(5, 2);     // R2 is now 7's predecessor
  return Finish(w, {w.EndFrame()});
}

Stream AlignedOffsets() {
  LzxWriter w(17);
  const std::vector<uint8_t> aligned = {1, 2, 3, 4, 5, 6, 7, 7};
  const uint32_t size = 300 + 5 * 9;
  w.Translation(false).CompressedBlock(LzxBlock::kAligned, size, LzxFlatLengths(LzxMainSymbols(17)),
                                       LzxFlatLengths(249), aligned);
  for (int i = 0; i < 300; ++i) w.Literal(static_cast<uint8_t>(i * 7));
  for (uint32_t offset : {1u, 2u, 3u, 5u, 11u, 18u, 29u, 131u, 290u}) w.Match(5, offset);  // slots 3 to 17
  return Finish(w, {w.EndFrame()});
}

Stream UncompressedOddThenVerbatim() {
  LzxWriter w(15);
  w.Translation(false).UncompressedBlock(5, 3, 9, 27).Raw(Text("odd!!")).Pad(0xAA);
  w.CompressedBlock(LzxBlock::kVerbatim, 8).Repeat(4, 0).Repeat(4, 1);  // R0 = 3 and R1 = 9 from the header
  return Finish(w, {w.EndFrame()});
}

Stream UncompressedEvenThenAligned() {
  LzxWriter w(15);
  w.Translation(false).UncompressedBlock(6, 1, 2, 3).Raw(Text("even!!"));
  w.CompressedBlock(LzxBlock::kAligned, 10).Repeat(5, 2).Literals(Text("tail!"));
  return Finish(w, {w.EndFrame()});
}

// An uncompressed block whose header ends on a 16-bit boundary is padded by
// a whole word.
Stream UncompressedAfterWholeWordPad() {
  for (uint32_t count = 1; count <= 32; ++count) {
    LzxWriter w(15);
    w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, count);
    for (uint32_t i = 0; i < count; ++i) w.Literal(static_cast<uint8_t>(i < 16 ? 0x41 : 0x01));
    w.UncompressedBlock(3, 4, 5, 6);
    if (w.last_pad_bits() != 16) continue;
    w.Raw(Text("xyz")).Pad();
    w.CompressedBlock(LzxBlock::kVerbatim, 4).Repeat(4, 0);
    return Finish(w, {w.EndFrame()});
  }
  ADD_FAILURE() << "no literal count ends the header on a word boundary";
  return {};
}

// Code lengths sent with runs of zeros (17, 18) and of one value (19), and a
// second block whose lengths are deltas against the first's.
Stream LengthRuns() {
  LzxWriter w(15);
  std::vector<uint8_t> main(LzxMainSymbols(15), 0);
  for (int c = 'a'; c < 'a' + 16; ++c) main[static_cast<size_t>(c)] = 5;
  for (size_t s = 256; s < 256 + 16; ++s) main[s] = 5;  // matches of slots 0 and 1
  const std::vector<uint8_t> no_lengths(249, 0);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 20, main, no_lengths, {}, true);
  w.Literals(Text("abcdefghijklmnop")).Repeat(4, 0);  // R0 = 1
  std::vector<uint8_t> next = LzxFlatLengths(LzxMainSymbols(15), 3);
  w.CompressedBlock(LzxBlock::kVerbatim, 12, next, LzxFlatLengths(249, 5), {}, true);
  w.Literals(Text("next")).Match(8, 6);
  return Finish(w, {w.EndFrame()});
}

// A block across three frames, and a frame holding the end of one block and
// the start of two more; the last frame is short.
Stream BlocksAcrossFrames() {
  LzxWriter w(16);
  std::vector<Bytes> frames;
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 70000);
  w.Literals(Text("0123456789"));
  while (w.pending_size() + 250 <= 32768) w.Match(250, 10);
  while (w.pending_size() < 32768) w.Literal('.');
  frames.push_back(w.EndFrame());
  for (int i = 0; i < 32768 / 256; ++i) w.Match(256, 32768 - 5);
  frames.push_back(w.EndFrame());
  w.Literals(Text("end of first block, "));
  for (uint32_t left = 70000 - 65536 - 20; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, 257);
    w.Match(n, 1);
    left -= n;
  }
  w.CompressedBlock(LzxBlock::kAligned, 300, 7).Match(257, 40000).Match(43, 5);
  w.UncompressedBlock(7, 1, 1, 1).Raw(Text("last 7!"));
  frames.push_back(w.EndFrame());
  return Finish(w, std::move(frames));
}

// An uncompressed block across frames: the next frame's bytes go on with the
// block's bytes, and its pad byte comes before the next block header.
Stream UncompressedAcrossFrames() {
  LzxWriter w(15);
  std::vector<Bytes> frames;
  Bytes data(32768 + 32767);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 256);
  w.Translation(false).UncompressedBlock(static_cast<uint32_t>(data.size()), 1, 2, 3);
  w.Raw(Bytes(data.begin(), data.begin() + 32768));
  frames.push_back(w.EndFrame());
  w.Raw(Bytes(data.begin() + 32768, data.end())).Pad(0x33);
  w.CompressedBlock(LzxBlock::kVerbatim, 101).Literal('!');
  frames.push_back(w.EndFrame());
  w.Match(100, 32765);
  frames.push_back(w.EndFrame());
  return Finish(w, std::move(frames));
}

Stream OddUncompressedEndsFrame() {
  LzxWriter w(15);
  std::vector<Bytes> frames;
  Bytes data(32767);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 7));
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 1).Literal('#');
  w.UncompressedBlock(static_cast<uint32_t>(data.size()), 1, 2, 3).Raw(data);
  frames.push_back(w.EndFrame());
  w.Pad(0x55);  // the pad byte of the block that ended the previous frame
  w.CompressedBlock(LzxBlock::kVerbatim, 100).Match(100, 32765);
  frames.push_back(w.EndFrame());
  return Finish(w, std::move(frames));
}

Stream TranslationHeaderWithoutCalls() {
  LzxWriter w(15);
  w.Translation(true, 12000000).CompressedBlock(LzxBlock::kVerbatim, 20).Literals(Text("no calls in here at"));
  w.Literal('!');
  return Finish(w, {w.EndFrame()});
}

TEST(LzxDecoderTest, ValidStreamsDecodeToWhatTheyStandFor) {
  const StreamCase cases[] = {
      {"literals only", 15, LiteralsOnly},
      {"matches of every length class", 16, Matches},
      {"repeated offsets and slot 3", 15, Repeats},
      {"aligned offsets", 17, AlignedOffsets},
      {"odd uncompressed block, pad byte, repeats from its header", 15, UncompressedOddThenVerbatim},
      {"even uncompressed block, then aligned", 15, UncompressedEvenThenAligned},
      {"uncompressed header after a whole-word pad", 15, UncompressedAfterWholeWordPad},
      {"code lengths with runs and deltas", 15, LengthRuns},
      {"blocks across frames", 16, BlocksAcrossFrames},
      {"uncompressed block across frames", 15, UncompressedAcrossFrames},
      {"odd uncompressed block ending a frame", 15, OddUncompressedEndsFrame},
      {"translation header, no calls", 15, TranslationHeaderWithoutCalls},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = c.build();
    ASSERT_FALSE(s.frames.empty());
    Lzx lzx(c.window_bits);
    const std::optional<Bytes> out = Decode(lzx.decoder, s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, s.expected);
  }
}

// ---- Window sizes ----------------------------------------------------------

// For every window: the largest offset there is (the window's size minus 3,
// in its last position slot), reaching back before the folder's start, where
// the window reads zeros; a match in the middle slots; a second short frame.
TEST(LzxDecoderTest, EveryWindowSize) {
  for (uint32_t bits = kLzxMinWindowBits; bits <= kLzxMaxWindowBits; ++bits) {
    SCOPED_TRACE(bits);
    const uint32_t window = 1u << bits;
    LzxWriter w(bits);
    std::vector<Bytes> frames;
    w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 32768 + 1000);
    w.Literals(Text("window test"));
    w.Match(200, window - 3);
    w.Match(100, 9);
    w.Match(257, window / 2);
    while (w.pending_size() < 32768) w.Literal(static_cast<uint8_t>(w.pending_size()));
    frames.push_back(w.EndFrame());
    w.Match(500 - 257, std::min(32768u, window - 3)).Match(257, 5000).Literals(Bytes(500, 0x7F));
    frames.push_back(w.EndFrame());
    const Stream s = Finish(w, std::move(frames));
    Lzx lzx(bits);
    const std::optional<Bytes> out = Decode(lzx.decoder, s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, s.expected);
    EXPECT_EQ(std::count(out->begin() + 11, out->begin() + 211, 0), 200);
  }
}

// A 32 KB window is filled by every frame: matches reach across its end into
// the previous frame's bytes.
TEST(LzxDecoderTest, MatchesAcrossTheWindowsEnd) {
  LzxWriter w(15);
  std::vector<Bytes> frames;
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 3 * 32768);
  for (int f = 0; f < 3; ++f) {
    w.Literals(Text("frame start"));
    w.Match(257, 32765);
    w.Match(30, 17);
    while (w.pending_size() + 100 <= 32768) w.Match(100, 32000 + static_cast<uint32_t>(w.pending_size() % 700));
    while (w.pending_size() < 32768) w.Literal(static_cast<uint8_t>(f));
    frames.push_back(w.EndFrame());
  }
  const Stream s = Finish(w, std::move(frames));
  Lzx lzx(15);
  const std::optional<Bytes> out = Decode(lzx.decoder, s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, s.expected);
}

// Main codes in which half of the match space has length codes (header 7),
// and a length code with codes longer than its first level: matches of
// every length, offsets near and far, some of them wrapping around the
// window's end, over three frames of a 64 KB window, in a verbatim and an
// aligned-offset block.
TEST(LzxDecoderTest, BlocksWhoseMatchesMostlyHaveLengthCodes) {
  constexpr uint32_t kBits = 16;
  std::vector<uint8_t> main(LzxMainSymbols(kBits), 10);  // literals: a quarter of the code space
  for (size_t sym = 256, other = 0; sym < main.size(); ++sym) {
    const size_t slot = (sym - 256) / 8;
    if ((sym & 7) == 7) {
      main[sym] = slot < 16 ? 6 : 7;  // three eighths
    } else {
      main[sym] = other++ < 160 ? 9 : 10;  // three eighths
    }
  }
  std::vector<uint8_t> length(249, 9);
  for (size_t i = 0; i < 8; ++i) length[i] = 4;
  for (size_t i = 8; i < 23; ++i) length[i] = 8;
  for (const LzxBlock type : {LzxBlock::kVerbatim, LzxBlock::kAligned}) {
    SCOPED_TRACE(static_cast<int>(type));
    std::mt19937 rng(7);
    LzxWriter w(kBits);
    std::vector<Bytes> frames;
    constexpr uint32_t kTotal = 3 * 32768;
    w.Translation(false).CompressedBlock(type, kTotal, main, length, {1, 2, 3, 4, 5, 6, 7, 7});
    uint32_t done = 0;
    while (done < kTotal) {
      const auto room = static_cast<uint32_t>(32768 - w.pending_size());
      uint32_t n = 1;
      if (room < 2 || rng() % 5 == 0) {
        w.Literal(static_cast<uint8_t>(rng()));
      } else {
        n = std::min<uint32_t>(room, 2 + static_cast<uint32_t>(rng() % (rng() % 3 == 0 ? 256 : 40)));
        const uint32_t max_offset = (1u << kBits) - 3;
        const uint32_t far = rng() % 4 == 0 ? max_offset : std::min(max_offset, done + 1);
        w.Match(n, 1 + static_cast<uint32_t>(rng() % far));
      }
      done += n;
      if (w.pending_size() == 32768) frames.push_back(w.EndFrame());
    }
    const Stream s = Finish(w, std::move(frames));
    Lzx lzx(kBits);
    const std::optional<Bytes> out = Decode(lzx.decoder, s);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out == s.expected);
  }
}

// ---- Call translation ------------------------------------------------------

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int j = 0; j < 4; ++j) b[at + static_cast<size_t>(j)] = static_cast<uint8_t>(v >> (8 * j));
}

// One uncompressed block per folder, framed as given; the translation header
// as given.
Stream UncompressedFolder(const Bytes& data, const std::vector<size_t>& frame_sizes, bool translate,
                          uint32_t size) {
  LzxWriter w(15);
  std::vector<Bytes> frames;
  w.Translation(translate, size).UncompressedBlock(static_cast<uint32_t>(data.size()), 1, 1, 1);
  size_t at = 0;
  for (size_t n : frame_sizes) {
    w.Raw(Bytes(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n)));
    frames.push_back(w.EndFrame());
    at += n;
  }
  return {std::move(frames), frame_sizes, data};
}

TEST(LzxDecoderTest, CallTranslation) {
  constexpr uint32_t kSize = 0x100000;
  struct Call {
    size_t at;       // offset of the 0xE8 in the folder
    uint32_t value;  // operand as stored
    uint32_t want;   // operand after decoding
  };
  struct Case {
    const char* name;
    std::vector<size_t> frames;
    bool translate;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"in range: absolute to relative",
       {32768},
       true,
       {{0, 0x10, 0x10}, {100, 0x2000, 0x2000u - 100}, {32757, 5, 5 - 32757u}}},
      {"negative within the position: plus the size",
       {32768},
       true,
       {{200, 0u - 150, kSize - 150}, {300, 0u - 300, kSize - 300}}},
      {"out of range: left alone",
       {32768},
       true,
       {{200, kSize, kSize}, {300, 0u - 301, 0u - 301}, {400, 0x7FFFFFFF, 0x7FFFFFFF}}},
      {"the frame's last 10 bytes are left alone", {32768}, true, {{32758, 5, 5}, {32763, 6, 6}}},
      {"positions count from the folder's start", {32768, 32768}, true, {{32768 + 40, 0x9000, 0x9000u - 32808}}},
      {"a short last frame", {32768, 11}, true, {{32768, 0x50, 0x50u - 32768}}},
      {"a frame of 10 bytes is never translated", {32768, 10}, true, {{32768, 0x50, 0x50}}},
      {"no translation header", {32768}, false, {{0, 0x10, 0x10}, {100, 0x2000, 0x2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t n : c.frames) total += n;
    Bytes data(total, 0x90);
    Bytes want = data;
    for (const Call& call : c.calls) {
      data[call.at] = want[call.at] = 0xE8;
      PutLe32(data, call.at + 1, call.value);
      PutLe32(want, call.at + 1, call.want);
    }
    Stream s = UncompressedFolder(data, c.frames, c.translate, kSize);
    Lzx lzx(15);
    const std::optional<Bytes> out = Decode(lzx.decoder, s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, want);
  }
}

// The operand bytes of a translated call are not scanned again, even when
// one of them is 0xE8; the window keeps the untranslated bytes, so a match
// copies them untranslated.
TEST(LzxDecoderTest, TranslationSkipsOperandsAndLeavesTheWindowAlone) {
  LzxWriter w(15);
  Bytes call = {0xE8, 0xE8, 0x00, 0x00, 0x00};  // operand 0xE8: in range
  w.Translation(true, 0x100000).CompressedBlock(LzxBlock::kVerbatim, 100);
  w.Literals(call).Match(5, 5);
  while (w.pending_size() < 100) w.Literal(0x90);
  const Stream s = Finish(w, {w.EndFrame()});
  Lzx lzx(15);
  const std::optional<Bytes> out = Decode(lzx.decoder, s);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 100u);
  const Bytes want = {0xE8, 0xE8, 0, 0, 0, 0xE8, 0xE8 - 5, 0, 0, 0};
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 10), want);
}

// Only the first 32768 frames of a folder are translated.
TEST(LzxDecoderTest, TranslationEndsAfter32768Frames) {
  constexpr size_t kFrames = 32769;
  constexpr size_t kFrameSize = 16;
  Bytes data(kFrames * kFrameSize, 0);
  for (size_t f = 0; f < kFrames; ++f) data[f * kFrameSize] = 0xE8;  // operand 0: in range
  const Stream s = UncompressedFolder(data, std::vector<size_t>(kFrames, kFrameSize), true, 0x7FFFFFFF);
  Lzx lzx(15);
  const std::optional<Bytes> out = Decode(lzx.decoder, s);
  ASSERT_TRUE(out.has_value());
  for (size_t f : {size_t{1}, size_t{32767}, size_t{32768}}) {
    uint32_t v = 0;
    for (int j = 3; j >= 0; --j) v = v << 8 | (*out)[f * kFrameSize + 1 + static_cast<size_t>(j)];
    EXPECT_EQ(v, f < 32768 ? 0u - static_cast<uint32_t>(f * kFrameSize) : 0u) << "frame " << f;
  }
}

// ---- Corrupt streams -------------------------------------------------------

struct CorruptCase {
  const char* name;
  std::function<Stream()> build;
};

Stream BlockOfType(uint32_t type) {
  LzxWriter w(15);
  w.Translation(false).Bits(type, 3).Bits(100, 24).Bits(0, 32);
  return {{w.EndFrame()}, {100}, {}};
}

Stream WithMainLengths(std::vector<uint8_t> main) {
  LzxWriter w(15);
  main.resize(LzxMainSymbols(15), 0);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 10, main, LzxFlatLengths(249));
  w.Bits(0, 32).Bits(0, 32);
  return {{w.EndFrame()}, {10}, {}};
}

Stream Truncated() {
  LzxWriter w(15);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 2000);
  for (int i = 0; i < 2000; ++i) w.Literal(static_cast<uint8_t>(i));
  Bytes frame = w.EndFrame();
  frame.resize(frame.size() / 2);
  return {{frame}, {2000}, {}};
}

Stream TreesCut() {
  LzxWriter w(15);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 20);
  Bytes frame = w.EndFrame();
  frame.resize(60);  // the main code's lengths run out
  return {{frame}, {20}, {}};
}

Stream MatchPastTheFrame() {
  LzxWriter w(15);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 40).Literals(Text("0123456789")).Match(20, 10);
  w.Literals(Text("0123456789"));
  return {{w.EndFrame(), {}}, {20, 20}, {}};
}

Stream MatchPastTheBlock() {
  LzxWriter w(15);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 12).Literals(Text("0123456789")).Match(5, 10);
  w.CompressedBlock(LzxBlock::kVerbatim, 3).Literals(Text("abc"));
  return {{w.EndFrame()}, {15}, {}};
}

Stream RepeatsCut() {
  LzxWriter w(15);
  w.Translation(false).UncompressedBlock(4, 1, 2, 3).Raw(Text("abcd"));
  Bytes frame = w.EndFrame();
  frame.resize(4 + 11);  // header word pair, then one byte short of R0 to R2
  return {{frame}, {4}, {}};
}

Stream UncompressedCut() {
  LzxWriter w(15);
  w.Translation(false).UncompressedBlock(100, 1, 2, 3).Raw(Bytes(50, 'u'));
  return {{w.EndFrame()}, {100}, {}};
}

Stream FrameTooLarge() {
  LzxWriter w(15);
  w.Translation(false).UncompressedBlock(32769, 1, 2, 3).Raw(Bytes(32769, 'u'));
  return {{w.EndFrame()}, {32769}, {}};
}

Stream IncompletePretree() {
  LzxWriter w(15);
  w.Translation(false).Bits(1, 3).Bits(10, 24).Bits(1, 4);
  for (int i = 1; i < 20; ++i) w.Bits(0, 4);  // one code of one bit
  w.Bits(0, 32).Bits(0, 32);
  return {{w.EndFrame()}, {10}, {}};
}

Stream IncompleteAligned() {
  LzxWriter w(15);
  w.Translation(false).CompressedBlock(LzxBlock::kAligned, 10, LzxFlatLengths(LzxMainSymbols(15)),
                                       LzxFlatLengths(249), {1, 2, 3, 3, 3, 0, 0, 0});
  w.Bits(0, 32).Bits(0, 32);
  return {{w.EndFrame()}, {10}, {}};
}

Stream IncompleteLengthCode() {
  LzxWriter w(15);
  std::vector<uint8_t> length(249, 0);
  length[0] = 1;
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 10, LzxFlatLengths(LzxMainSymbols(15)), length);
  w.Bits(0, 32).Bits(0, 32);
  return {{w.EndFrame()}, {10}, {}};
}

TEST(LzxDecoderTest, CorruptStreamsFail) {
  const CorruptCase cases[] = {
      {"block type 0", [] { return BlockOfType(0); }},
      {"block type 4", [] { return BlockOfType(4); }},
      {"block type 5", [] { return BlockOfType(5); }},
      {"block type 6", [] { return BlockOfType(6); }},
      {"block type 7", [] { return BlockOfType(7); }},
      {"main code incomplete", [] { return WithMainLengths({1}); }},
      {"main code over-subscribed", [] { return WithMainLengths({1, 1, 1}); }},
      {"length code incomplete", IncompleteLengthCode},
      {"aligned code incomplete", IncompleteAligned},
      {"pretree incomplete", IncompletePretree},
      {"input ends inside the symbols", Truncated},
      {"input ends inside the code lengths", TreesCut},
      {"match past the frame's end", MatchPastTheFrame},
      {"match past the block's end", MatchPastTheBlock},
      {"repeated offsets beyond the input", RepeatsCut},
      {"uncompressed bytes beyond the input", UncompressedCut},
      {"frame larger than 32768 bytes", FrameTooLarge},
      {"empty frame where a header is due", [] { return Stream{{Bytes{}}, {10}, {}}; }},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = c.build();
    Lzx lzx(15);
    EXPECT_FALSE(Decode(lzx.decoder, s).has_value());
    EXPECT_TRUE(lzx.decoder.failed());
  }
}

// ---- State across frames and folders ---------------------------------------

TEST(LzxDecoderTest, FailureIsStickyUntilReset) {
  Lzx lzx(15);
  const Stream bad = BlockOfType(0);
  const Stream good = LiteralsOnly();
  Bytes out(good.sizes[0]);
  ASSERT_FALSE(lzx.decoder.DecodeFrame(bad.frames[0], out));
  EXPECT_FALSE(lzx.decoder.DecodeFrame(good.frames[0], out));
  lzx.decoder.Reset();
  EXPECT_EQ(Decode(lzx.decoder, good), good.expected);
}

// A reset starts a folder afresh: code lengths, repeated offsets and the
// translation header, and a window whose history reads as zeros, never the
// previous folder's bytes.
TEST(LzxDecoderTest, ResetForgetsThePreviousFolder) {
  LzxWriter a(15);
  Bytes text(32768);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(1 + i % 251);
  a.Translation(true, 1000).UncompressedBlock(32768, 7, 8, 9).Raw(text);
  const Stream first = Finish(a, {a.EndFrame()});

  LzxWriter b(15);
  b.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 300).Match(200, 32000).Repeat(100, 0);
  const Stream second = Finish(b, {b.EndFrame()});
  ASSERT_EQ(second.expected, Bytes(300, 0));

  Lzx lzx(15);
  ASSERT_TRUE(Decode(lzx.decoder, first).has_value());
  lzx.decoder.Reset();
  EXPECT_EQ(Decode(lzx.decoder, second), second.expected);
}

// ---- Random streams against the model -------------------------------------

// Random folders: every block type, sizes across frame boundaries, matches of
// every slot and repeats, history before the folder's start, translation on
// and off, full frames and a short last one.
Stream RandomFolder(std::mt19937& rng, uint32_t bits) {
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + static_cast<uint32_t>(rng() % (hi - lo + 1)); };
  LzxWriter w(bits);
  std::vector<Bytes> frames;
  const uint32_t total = pick(1, 5 * 32768);
  const bool translate = rng() % 2 == 0;
  w.Translation(translate, pick(1, 1u << 24));
  uint32_t done = 0;
  size_t rotate = 0;
  auto frame_left = [&] { return static_cast<uint32_t>(32768 - w.pending_size()); };
  auto end_frame_if_full = [&] {
    if (w.pending_size() == 32768) frames.push_back(w.EndFrame());
  };
  bool odd_uncompressed = false;
  while (done < total) {
    if (odd_uncompressed) {
      w.Pad(static_cast<uint8_t>(rng()));
      odd_uncompressed = false;
    }
    const uint32_t size = std::min(total - done, pick(1, rng() % 4 == 0 ? 100000 : 3000));
    const uint32_t type = pick(1, 3);
    if (type == 3) {
      w.UncompressedBlock(size, pick(1, 50), pick(1, 50), pick(1, 50));
      for (uint32_t left = size; left > 0;) {
        const uint32_t n = std::min(left, frame_left());
        Bytes raw(n);
        for (uint8_t& x : raw) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0xE8 : rng());
        w.Raw(raw);
        left -= n;
        end_frame_if_full();
      }
      odd_uncompressed = size % 2 != 0;
    } else {
      w.CompressedBlock(static_cast<LzxBlock>(type), size, rotate++);
      for (uint32_t left = size; left > 0;) {
        const uint32_t room = std::min(left, frame_left());
        const uint32_t r = pick(0, 9);
        uint32_t n = 1;
        if (r < 4 || room < 2) {
          w.Literal(static_cast<uint8_t>(rng() % 3 == 0 ? 0xE8 : rng() % 8));
        } else {
          n = pick(2, std::min<uint32_t>(room, r == 9 ? 257 : 20));
          if (r < 6) {
            w.Repeat(n, pick(0, 2));
          } else {
            const uint32_t max_offset = (1u << bits) - 3;
            const uint32_t near = std::min<uint32_t>(max_offset, done + static_cast<uint32_t>(w.pending_size()) + 1);
            w.Match(n, r == 8 ? pick(1, max_offset) : pick(1, std::max<uint32_t>(near, 1)));
          }
        }
        left -= n;
        end_frame_if_full();
      }
    }
    done += size;
  }
  if (w.pending_size() > 0) frames.push_back(w.EndFrame());
  return Finish(w, std::move(frames));
}

TEST(LzxDecoderTest, RandomFoldersMatchTheModel) {
  std::mt19937 rng(20240611);
  Lzx lzx(21);
  for (int i = 0; i < 60; ++i) {
    const uint32_t bits = 15 + static_cast<uint32_t>(i % 7);
    SCOPED_TRACE(::testing::Message() << "folder " << i << ", window bits " << bits);
    const Stream s = RandomFolder(rng, bits);
    Lzx own(bits);
    const std::optional<Bytes> out = Decode(own.decoder, s);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), s.expected.size());
    ASSERT_TRUE(*out == s.expected);
  }
}

}  // namespace
}  // namespace kvarc
