// The decoders on streams built bit by bit: the edge cases of each method's
// format, the corrupt data each one must refuse, and properties every
// decoder keeps whatever it is fed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lha/lha_decode.h"
#include "lha/lha_method.h"
#include "support/codec_io.h"
#include "support/msb_bit_writer.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

// Packed data in memory, handed out in pieces of 7 bytes (so that the
// readers cross chunks); cut_short says the archive ended inside it.
class Packed final : public LhaPackedData {
 public:
  Packed(const Bytes& data, bool cut_short) : data_(data), cut_short_(cut_short) {}
  std::span<const uint8_t> NextChunk() override {
    if (at_ >= data_.size()) return {};
    const size_t n = std::min<size_t>(7, data_.size() - at_);
    at_ += n;
    return {data_.data() + at_ - n, n};
  }
  bool ended_early() const override { return cut_short_ && at_ >= data_.size(); }

 private:
  const Bytes& data_;
  bool cut_short_;
  size_t at_ = 0;
};

struct Decoded {
  LhaDecodeResult result;
  Bytes out;
};

Decoded DecodeWith(LhaDecoder& decoder, const Bytes& stream, uint32_t size, bool cut_short = false) {
  Packed packed(stream, cut_short);
  RecordingSink sink;
  const LhaDecodeOutcome o = LhaDecode(decoder, packed, sink, size);
  EXPECT_EQ(o.written, sink.data.size());
  return {o.result, sink.data};
}

std::unique_ptr<LhaDecoder> Make(std::string_view id) {
  auto d = kLhaMethodTable[*LhaFindMethod(id, /*wide=*/true)].decoder();
  EXPECT_TRUE(d && d->Init());
  return d;
}

Decoded Decode(std::string_view method, const Bytes& stream, uint32_t size, bool cut_short = false) {
  return DecodeWith(*Make(method), stream, size, cut_short);
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// ---- lh4 and lh5 ------------------------------------------------------------

// A block header whose three codes are sent with a count of zero: each code
// is one symbol and takes no bits.
MsbBitWriter ConstantBlock(uint32_t codes, uint32_t length_code, uint32_t character, uint32_t position) {
  MsbBitWriter w;
  w.Bits(codes, 16).Bits(0, 5).Bits(length_code, 5).Bits(0, 9).Bits(character, 9).Bits(0, 4).Bits(position, 4);
  return w;
}

TEST(Lh5Decoder, CodesSentWithACountOfZeroTakeNoBits) {
  const Decoded d = Decode("-lh5-", ConstantBlock(100, 0, 'A', 0).bytes(), 100);
  EXPECT_EQ(d.result, LhaDecodeResult::kOk);
  EXPECT_EQ(d.out, Repeat('A', 100));
}

// A block count of 0 stands for 65536 codes; the next block's header is read
// from beyond the packed data, whose bits read as zero.
TEST(Lh5Decoder, ABlockOfZeroCodesHolds65536) {
  const Decoded d = Decode("-lh5-", ConstantBlock(0, 0, 'A', 0).bytes(), 65537);
  EXPECT_EQ(d.result, LhaDecodeResult::kOk);
  Bytes want = Repeat('A', 65536);
  want.push_back(0);
  EXPECT_EQ(d.out, want);
}

// Matches before any output copy the window's initial spaces; a match that
// passes the original size is cut there, for both dictionaries.
TEST(Lh5Decoder, AMatchPastTheSizeIsCut) {
  for (const char* method : {"-lh4-", "-lh5-"}) {
    const Decoded d = Decode(method, ConstantBlock(1, 0, 256 + 7, 0).bytes(), 5);  // one match of 10
    EXPECT_EQ(d.result, LhaDecodeResult::kOk) << method;
    EXPECT_EQ(d.out, Repeat(' ', 5)) << method;
  }
}

// ---- lh6 and lh7: the lh5 format with larger dictionaries -------------------

// A block whose three codes are constants, the position count sent in
// position_bits (4 for lh4 and lh5, 5 for lh6 and lh7).
MsbBitWriter& AppendConstantBlock(MsbBitWriter& w, uint32_t codes, uint32_t character, uint32_t position,
                                  unsigned position_bits) {
  return w.Bits(codes, 16).Bits(0, 5).Bits(0, 5).Bits(0, 9).Bits(character, 9).Bits(0, position_bits).Bits(
      position, position_bits);
}

// 40000 'a', 30000 'b', then one match of 3 whose position is given by its
// slot (a constant code) and the slot's low bits: what the match copies
// shows which dictionary the decoder keeps.
TEST(Lh5Decoder, LargerDictionariesReachFurtherBack) {
  struct Case {
    const char* method;
    unsigned position_bits;
    uint32_t slot;
    uint32_t low_bits;   // the slot's lower slot - 1 bits
    const char* copied;  // nullptr: corrupt
  } cases[] = {
      // 32768 back and 65536 back: inside the 'a' run.
      {"-lh6-", 5, 15, 0x3FFF, "aaa"},
      {"-lh7-", 5, 16, 0x7FFF, "aaa"},
      // 30001 back starts on the last 'a'; 30000 back on the first 'b'.
      {"-lh6-", 5, 15, 30000 - (1u << 14), "abb"},
      {"-lh7-", 5, 15, 29999 - (1u << 14), "bbb"},
      // lh5's dictionary wraps 65536 back to 8192 back: 'b's.
      {"-lh5-", 4, 13, 0xFFF, "bbb"},
      // Slots beyond each position alphabet (14, 16, 17 slots).
      {"-lh5-", 4, 14, 0, nullptr},
      {"-lh6-", 5, 16, 0, nullptr},
      {"-lh7-", 5, 17, 0, nullptr},
  };
  for (const Case& c : cases) {
    MsbBitWriter w;
    AppendConstantBlock(w, 40000, 'a', 0, c.position_bits);
    AppendConstantBlock(w, 30000, 'b', 0, c.position_bits);
    AppendConstantBlock(w, 1, 256, c.slot, c.position_bits).Bits(c.low_bits, c.slot - 1);
    const Decoded d = Decode(c.method, w.bytes(), 70003);
    SCOPED_TRACE(std::string(c.method) + " slot " + std::to_string(c.slot));
    if (!c.copied) {
      EXPECT_EQ(d.result, LhaDecodeResult::kCorrupt);
      continue;
    }
    ASSERT_EQ(d.result, LhaDecodeResult::kOk);
    Bytes want = Repeat('a', 40000);
    want.insert(want.end(), 30000, 'b');
    want.insert(want.end(), c.copied, c.copied + 3);
    EXPECT_EQ(d.out, want);
  }
}

// A position code sent in full: the count of lengths may not exceed the
// alphabet (17 for lh7, 16 for lh6).
TEST(Lh5Decoder, PositionCountsBeyondTheAlphabetAreCorrupt) {
  struct Case {
    const char* method;
    uint32_t count;
    bool corrupt;
  } cases[] = {{"-lh6-", 17, true}, {"-lh7-", 18, true}, {"-lh7-", 17, false}, {"-lh6-", 16, false}};
  for (const Case& c : cases) {
    MsbBitWriter w;
    w.Bits(1, 16).Bits(0, 5).Bits(0, 5).Bits(0, 9).Bits('z', 9).Bits(c.count, 5);
    // Every position length 0 but the last, 1: one code of one symbol, which
    // the table fills the code space with.
    for (uint32_t i = 0; i + 1 < c.count; ++i) w.Bits(0, 3);
    w.Bits(1, 3);
    const Decoded d = Decode(c.method, w.bytes(), 1);
    EXPECT_EQ(d.result, c.corrupt ? LhaDecodeResult::kCorrupt : LhaDecodeResult::kOk) << c.method << " " << c.count;
  }
}

// lh4 and lh5 share the position slots; an lh4 distance beyond its 4096-byte
// dictionary wraps round it.
TEST(Lh5Decoder, Lh4DistancesWrapRoundItsDictionary) {
  // 4096 bytes, then a match 4097 back (slot 13 and 12 bits of 0).
  MsbBitWriter v;
  v.Bits(4097, 16);
  // Code-length code of 4 symbols, lengths 2 each (codes 00, 01, 10, 11);
  // after the third length a 2-bit zero run of 0.
  v.Bits(4, 5).Bits(2, 3).Bits(2, 3).Bits(2, 3).Bits(0, 2).Bits(2, 3);
  // 257 character lengths: 120 zeros (symbol 2: 20 + 100), length 1 for 'x'
  // (symbol 3), 135 zeros (symbol 2: 20 + 115), length 1 for 256.
  v.Bits(257, 9).Bits(0b10, 2).Bits(100, 9).Bits(0b11, 2).Bits(0b10, 2).Bits(115, 9).Bits(0b11, 2);
  // Positions: one slot, 13.
  v.Bits(0, 4).Bits(13, 4);
  for (int i = 0; i < 4096; ++i) v.Bits(0, 1);  // 'x'
  v.Bits(1, 1).Bits(0, 12);                     // a match of 3, d = 4096
  for (const char* method : {"-lh4-", "-lh5-"}) {
    const Decoded d = Decode(method, v.bytes(), 4099);
    ASSERT_EQ(d.result, LhaDecodeResult::kOk) << method;
    // lh5 copies from 4097 back: the last initial space, then the first two
    // bytes written.
    Bytes want = Repeat('x', 4099);
    if (method[3] == '5') want[4096] = ' ';
    EXPECT_EQ(d.out, want) << method;
  }
}

struct CorruptCase {
  const char* what;
  MsbBitWriter stream;
};

TEST(Lh5Decoder, CorruptBlockHeaders) {
  std::vector<CorruptCase> cases;
  cases.push_back({"a code-length count above 19", MsbBitWriter().Bits(1, 16).Bits(20, 5)});
  cases.push_back({"a code-length code sent as one symbol beyond 19", MsbBitWriter().Bits(1, 16).Bits(0, 5).Bits(19, 5)});
  cases.push_back({"a character count above 510", MsbBitWriter().Bits(1, 16).Bits(0, 5).Bits(0, 5).Bits(511, 9)});
  cases.push_back({"a character code sent as symbol 510", ConstantBlock(1, 0, 510, 0)});
  cases.push_back({"a position count above 14",
                   MsbBitWriter().Bits(1, 16).Bits(0, 5).Bits(0, 5).Bits(0, 9).Bits('a', 9).Bits(15, 4)});
  cases.push_back({"a position code sent as slot 14", ConstantBlock(1, 0, 'a', 14)});
  // Seven and more: that many minus four 1 bits and a 0; 17 is too long.
  cases.push_back({"a code length of 17",
                   MsbBitWriter().Bits(1, 16).Bits(1, 5).Bits(0b111, 3).Bits(0b1111111111, 10).Bits(0, 1)});
  cases.push_back({"three codes of one bit",
                   MsbBitWriter().Bits(1, 16).Bits(3, 5).Bits(1, 3).Bits(1, 3).Bits(1, 3).Bits(0, 2)});
  // Code-length code: symbols 0 to 2 of lengths 2, 2, 1; then one run of
  // 20 + 511 zero character lengths.
  cases.push_back({"a run of zero lengths past 510",
                   MsbBitWriter().Bits(1, 16).Bits(3, 5).Bits(2, 3).Bits(2, 3).Bits(1, 3).Bits(0, 2).Bits(1, 9).Bits(0, 1).Bits(511, 9)});
  for (const CorruptCase& c : cases) {
    for (const char* method : {"-lh4-", "-lh5-"}) {
      const Decoded d = Decode(method, c.stream.bytes(), 10);
      EXPECT_EQ(d.result, LhaDecodeResult::kCorrupt) << c.what << " " << method;
      EXPECT_TRUE(d.out.empty()) << c.what;
    }
  }
}

// Packed data the archive does not hold (it was cut short) is corrupt as soon
// as a bit of it is needed; the data of a member whose stated size ends reads
// on as zero bits.
TEST(Lh5Decoder, DataCutShortByTheArchive) {
  const Bytes full = ConstantBlock(100, 0, 'A', 0).bytes();
  const Bytes cut(full.begin(), full.begin() + 3);
  EXPECT_EQ(Decode("-lh5-", cut, 100, /*cut_short=*/true).result, LhaDecodeResult::kCorrupt);
  EXPECT_EQ(Decode("-lh5-", cut, 100, /*cut_short=*/false).result, LhaDecodeResult::kOk);
  // Not a bit is missing: the codes after the header take none.
  EXPECT_EQ(Decode("-lh5-", full, 100, /*cut_short=*/true).out, Repeat('A', 100));
}

// ---- lzs, lz5 ----------------------------------------------------------------

TEST(LzsDecoder, BytesAndMatchesFromTheirDictionaryPosition) {
  MsbBitWriter w;
  w.Bits(1, 1).Bits('a', 8).Bits(1, 1).Bits('b', 8);
  // A match of 2 (the shortest) from position 2031 + 17 = 0: "ab".
  w.Bits(0, 1).Bits(2031, 11).Bits(0, 4);
  // A match of 17 from position 0 + 17, not yet written: spaces.
  w.Bits(0, 1).Bits(0, 11).Bits(15, 4);
  const Decoded d = Decode("-lzs-", w.bytes(), 4 + 17);
  EXPECT_EQ(d.result, LhaDecodeResult::kOk);
  Bytes want = ToBytes("abab");
  want.insert(want.end(), 17, ' ');
  EXPECT_EQ(d.out, want);
}

// The lz5 dictionary starts filled: 18 zeros, 13 copies of each byte value,
// the values up and down, 128 zeros, spaces.
TEST(Lz5Decoder, MatchesIntoThePrefilledDictionary) {
  auto match = [](uint32_t position, uint32_t length) {
    const uint32_t m = (position - 18) & 0xFFF;
    return Bytes{static_cast<uint8_t>(m), static_cast<uint8_t>(((m >> 4) & 0xF0) | (length - 3))};
  };
  Bytes stream{0x00};  // eight matches
  for (const auto& [position, length] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 18}, {18 + 13 * 65, 13}, {3346, 18}, {3602, 4}, {3858, 3}, {4090, 6}, {4095, 3}, {5, 3}}) {
    const Bytes m = match(position, length);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  stream.push_back(0xFF);  // then bytes
  stream.push_back('!');
  Bytes want = Repeat(0, 18);
  want.insert(want.end(), 13, 'A');
  for (int i = 0; i < 18; ++i) want.push_back(static_cast<uint8_t>(i));
  for (int i = 255; i > 251; --i) want.push_back(static_cast<uint8_t>(i));
  want.insert(want.end(), 3, 0);
  want.insert(want.end(), 6, ' ');
  // Position 4095 holds a space; 4096 and on are the output's first bytes,
  // which have overwritten the dictionary's start.
  want.push_back(' ');
  want.push_back(0);
  want.push_back(0);
  want.insert(want.end(), 3, 0);  // position 5, written by the first match
  want.push_back('!');
  const Decoded d = Decode("-lz5-", stream, static_cast<uint32_t>(want.size()));
  EXPECT_EQ(d.result, LhaDecodeResult::kOk);
  EXPECT_EQ(d.out, want);
}

// ---- lh3 ---------------------------------------------------------------------

// Character lengths: one bit per symbol, then 4 bits of length minus one.
void Lh3CharacterLengths(MsbBitWriter& w, const std::vector<std::pair<uint32_t, uint32_t>>& coded) {
  for (uint32_t s = 0; s < 286; ++s) {
    uint32_t length = 0;
    for (const auto& [symbol, l] : coded) {
      if (symbol == s) length = l;
    }
    if (length == 0) {
      w.Bit(0);
    } else {
      w.Bit(1).Bits(length - 1, 4);
    }
  }
}

TEST(Lh3Decoder, ThreeLengthsOfOneSendOneSymbol) {
  MsbBitWriter w;
  w.Bits(50, 16).Bits(0b10000, 5).Bits(0b10000, 5).Bits(0b10000, 5).Bits('Z', 9).Bits(0, 1);
  const Decoded d = Decode("-lh3-", w.bytes(), 50);
  EXPECT_EQ(d.result, LhaDecodeResult::kOk);
  EXPECT_EQ(d.out, Repeat('Z', 50));
}

// The flag bit 0 selects the ready-made position code: slot 1 is "0100".
// Characters 'a' (code 10), 'b' (11) and 256, a match of 3 (0).
TEST(Lh3Decoder, TheReadyMadePositionCode) {
  MsbBitWriter w;
  w.Bits(4, 16);
  Lh3CharacterLengths(w, {{'a', 2}, {'b', 2}, {256, 1}});
  w.Bit(0);
  w.Bits(0b10, 2).Bits(0b11, 2);
  // d = 1 * 64 + 63: 128 back, in the spaces; then d = 0 * 64 + 3: 4 back.
  w.Bits(0b0, 1).Bits(0b0100, 4).Bits(63, 6);
  w.Bits(0b0, 1).Bits(0b00, 2).Bits(3, 6);
  const Decoded d = Decode("-lh3-", w.bytes(), 8);
  EXPECT_EQ(d.result, LhaDecodeResult::kOk);
  EXPECT_EQ(d.out, ToBytes("ab   b  "));
}

TEST(Lh3Decoder, OneCharacterBeyondTheAlphabetIsCorrupt) {
  MsbBitWriter w;
  w.Bits(5, 16).Bits(0b10000, 5).Bits(0b10000, 5).Bits(0b10000, 5).Bits(286, 9).Bits(0, 1);
  EXPECT_EQ(Decode("-lh3-", w.bytes(), 5).result, LhaDecodeResult::kCorrupt);
}

// ---- every decoder -------------------------------------------------------------

// Fed random bytes, every decoder ends (corrupt or not) without reading or
// writing outside its own memory; a decoder reused after any member gives
// what a new one gives; and a longer output begins with the shorter one.
TEST(LhaDecoders, RandomInputReusedDecodersAndPrefixes) {
  std::mt19937 rng(20240102);
  for (size_t m = 0; m < kLhaMethodCount; ++m) {
    if (!kLhaMethodTable[m].decoder) continue;
    const std::string_view id = kLhaMethodTable[m].id;
    auto reused = Make(id);
    for (int round = 0; round < 40; ++round) {
      Bytes stream(rng() % 3000);
      for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
      // Some rounds give lh3 and lh5 a small block count, to end blocks early.
      if (stream.size() > 2 && round % 2) stream[0] = 0;
      const auto size = static_cast<uint32_t>(rng() % 20000);
      const Decoded fresh = Decode(id, stream, size);
      const Decoded again = DecodeWith(*reused, stream, size);
      EXPECT_EQ(again.result, fresh.result) << id << " round " << round;
      EXPECT_EQ(again.out, fresh.out) << id << " round " << round;
      if (fresh.result == LhaDecodeResult::kOk) {
        EXPECT_EQ(fresh.out.size(), size) << id;
        const Decoded shorter = DecodeWith(*reused, stream, size / 2);
        EXPECT_EQ(shorter.out, Bytes(fresh.out.begin(), fresh.out.begin() + size / 2)) << id;
      }
      // A member cut off after a few bytes, to leave the decoder in the middle
      // of a block for the next round.
      DecodeWith(*reused, stream, 3);
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
