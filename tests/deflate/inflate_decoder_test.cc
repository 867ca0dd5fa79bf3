// Hand-made deflate streams for the decoder's edge cases and failures, in the
// ZIP setting (chunked source, sink) and the MSZIP setting (byte range,
// output limit).
#include "deflate/inflate_decoder.h"

#include <array>
#include <functional>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "support/codec_io.h"
#include "support/test_support.h"
#include "util/fault.h"

namespace kvarc {
namespace {

using testing::BitWriter;
using testing::Bytes;
using testing::CanonicalCodes;
using testing::ChunkedSource;
using testing::RecordingSink;

// The four length ranges fill the code space exactly: 152 symbols of 8 bits, 112 of 9 and 24 of 7
// give 152/256 + 112/512 + 24/128 = 1. Symbols 286 and 287 get codes as well, so the cases can
// write them and check that the decoder refuses them.
std::vector<uint8_t> FixedLiteralLengths() {
  std::vector<uint8_t> l(288);
  for (size_t i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return l;
}

// Code lengths given as runs: {count, length}.
std::vector<uint8_t> Lengths(size_t n, std::initializer_list<std::pair<int, int>> at) {  // {symbol, length}
  std::vector<uint8_t> l(n, 0);
  // A symbol that is not listed keeps length 0, which means it has no code. The index is not
  // checked, so a symbol must be below n.
  for (auto [sym, len] : at) l[static_cast<size_t>(sym)] = static_cast<uint8_t>(len);
  return l;
}

// A code-length code instruction: symbol 0..18 and the value of its extra bits.
struct ClOp {
  int symbol;
  // The raw field value, not the repeat count. Symbols 16 and 17 repeat 3 + extra times and symbol
  // 18 repeats 11 + extra times, so a run of 94 zeros is written {18, 94 - 11}. Other symbols
  // ignore it.
  uint32_t extra = 0;
};

// Builds deflate streams symbol by symbol with the codes of the current block.
class DeflateStream {
 public:
  // Writes a whole stored block. Passing nlen replaces the computed complement, which is how a
  // case damages the length check while LEN and the data stay right.
  DeflateStream& Stored(bool final, const Bytes& data, std::optional<uint16_t> nlen = std::nullopt) {
    w_.Bit(final).Bits(0, 2).AlignToByte();
    // LEN has 16 bits, and a longer block would have its length cut here while its bytes were
    // still written in full. Callers split such data, as the 65536-byte pattern is split into
    // 40000 and 25536.
    const auto len = static_cast<uint16_t>(data.size());
    // The complement of a uint16_t is computed as an int, so it is cut back to 16 bits before it
    // is written.
    w_.Bits(len, 16).Bits(nlen.value_or(static_cast<uint16_t>(~len)), 16);
    for (uint8_t b : data) w_.Byte(b);
    return *this;
  }
  // The header carries no lengths here, so Use installs the fixed ones. All 32 distance codes of 5
  // bits are present, which lets Dist(30) and Dist(31) be written.
  DeflateStream& Fixed(bool final) {
    w_.Bit(final).Bits(1, 2);
    Use(FixedLiteralLengths(), std::vector<uint8_t>(32, 5));
    return *this;
  }
  // The code-length code gives lengths 4 to symbols 0..12 and 5 to 13..18.
  static std::array<uint8_t, 19> DefaultClLengths() {
    // These lengths make a complete code, 13/16 + 6/32 = 1, and give every instruction symbol a
    // code, so a header can use any length or repeat.
    std::array<uint8_t, 19> cl{};
    for (size_t i = 0; i < 19; ++i) cl[i] = i < 13 ? 4 : 5;
    return cl;
  }
  // A dynamic block header; lengths written one per symbol unless `ops` says.
  DeflateStream& Dynamic(bool final, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                         std::optional<std::vector<ClOp>> ops = std::nullopt,
                         std::array<uint8_t, 19> cl = DefaultClLengths()) {
    // The order in which the header stores the code-length code's lengths. Both the trimming of
    // hclen and the loop that writes the lengths go through it.
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w_.Bit(final).Bits(2, 2);
    // The fields hold the counts less 257 and less 1 in 5 bits, so lit must have 257 to 288
    // entries and dist 1 to 32. A shorter vector would wrap round in the subtraction.
    w_.Bits(static_cast<uint32_t>(lit.size() - 257), 5).Bits(static_cast<uint32_t>(dist.size() - 1), 5);
    // Trailing zero lengths are left out, but at least 4 lengths are written because the field
    // stores hclen - 4. With codes for symbols 1 and 2 alone, the zero for 15 is dropped and the
    // loop stops at symbol 1, so hclen is 18.
    int hclen = 19;
    while (hclen > 4 && cl[static_cast<size_t>(kOrder[hclen - 1])] == 0) --hclen;
    w_.Bits(static_cast<uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) w_.Bits(cl[static_cast<size_t>(kOrder[i])], 3);
    const std::vector<uint8_t> cl_lengths(cl.begin(), cl.end());
    const auto cl_codes = CanonicalCodes(cl_lengths);
    std::vector<ClOp> plain;
    // Without ops each length from 0 to 15 is its own instruction and needs no extra bits. The
    // literal/length and distance lengths form one sequence, so a repeat given in ops may run
    // across the border between them.
    if (!ops) {
      for (uint8_t l : lit) plain.push_back({l});
      for (uint8_t l : dist) plain.push_back({l});
    }
    for (const ClOp& op : ops ? *ops : plain) {
      const auto s = static_cast<size_t>(op.symbol);
      w_.Code(cl_codes[s], cl_lengths[s]);
      if (op.symbol == 16) w_.Bits(op.extra, 2);
      if (op.symbol == 17) w_.Bits(op.extra, 3);
      if (op.symbol == 18) w_.Bits(op.extra, 7);
    }
    // Later symbols are coded from lit and dist, not from what ops spells out. For a stream that
    // is meant to decode, the two must describe the same lengths.
    Use(lit, dist);
    return *this;
  }
  // Takes literals, the end of block 256 and the length symbols alike. The codes come from the
  // latest Fixed or Dynamic call, so one of these must come first, and sym must lie within its
  // lengths.
  DeflateStream& Lit(int sym) {
    const auto s = static_cast<size_t>(sym);
    w_.Code(lit_codes_[s], lit_[s]);
    return *this;
  }
  // Writes the symbol alone; the caller adds the extra bits. Dist(4).Extra(0, 1) is distance 5,
  // since symbol 4 starts at 5 and has one extra bit.
  DeflateStream& Dist(int sym) {
    const auto s = static_cast<size_t>(sym);
    w_.Code(dist_codes_[s], dist_[s]);
    return *this;
  }
  DeflateStream& Literals(std::string_view text) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    for (char c : text) Lit(static_cast<uint8_t>(c));
    return *this;
  }
  // The value is the offset from the symbol's base: Lit(265).Extra(1, 1) is length 11 + 1 = 12.
  DeflateStream& Extra(uint32_t value, unsigned bits) {
    w_.Bits(value, bits);
    return *this;
  }
  // Does the same as Extra, but marks bits that belong to no valid symbol, such as a reserved
  // block type or an unassigned code.
  DeflateStream& RawBits(uint32_t value, unsigned bits) { return Extra(value, bits); }
  // Lets a test pad with literals until the end-of-block code finishes on a byte boundary.
  size_t bit_size() const { return w_.bit_size(); }
  const Bytes& bytes() const { return w_.bytes(); }

 private:
  void Use(std::vector<uint8_t> lit, std::vector<uint8_t> dist) {
    lit_ = std::move(lit);
    dist_ = std::move(dist);
    // The codes are computed from the members, because the parameters have been moved from by now.
    lit_codes_ = CanonicalCodes(lit_);
    dist_codes_ = CanonicalCodes(dist_);
  }
  BitWriter w_;
  std::vector<uint8_t> lit_, dist_;
  std::vector<uint32_t> lit_codes_, dist_codes_;
};

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A complete literal/length code holding a, b, c, the end of block and the
// length symbols 257 (3), 258 (4) and 285 (258).
std::vector<uint8_t> SmallLiteralCode(size_t n = 286) {
  // The lengths fill the code space, 1/4 + 6/8 = 1, so the decoder has no reason to refuse the
  // code itself. n must be at least 286 to hold symbol 285; more entries add symbols without a
  // code.
  return Lengths(n, {{'a', 2}, {'b', 3}, {'c', 3}, {256, 3}, {257, 3}, {258, 3}, {285, 3}});
}

struct Outcome {
  InflateResult result;
  Bytes output;
  // The size of each write the sink received, in order, so tests can check where the output was
  // cut as well as what it holds.
  std::vector<size_t> writes;
  // Requests the decoder made after the source had reported its end: 0 is expected for a valid
  // stream.
  int asked_after_end;
};

Outcome RunZip(const Bytes& stream, std::vector<size_t> pattern = {},
               InflateVariant variant = InflateVariant::kDeflate,
               const std::array<uint8_t, kInflateWindowSize>* history = nullptr) {
  // make_unique zeroes the array. The case that copies from before the first byte relies on this
  // when no history is given. A given history is copied, so the caller's array stays unchanged.
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  if (history != nullptr) *window = *history;
  InflateDecoder decoder;
  ChunkedSource in(stream, std::move(pattern));
  RecordingSink out;
  // Begin must come before Stream, which is told neither the window nor the variant.
  decoder.Begin(*window, variant);
  const InflateResult r = decoder.Stream(in, out);
  return {r, out.data, out.writes, in.asked_after_end()};
}

// The window is both history and destination: the output starts at its first byte. Callers that
// compare bytes or count them must therefore set its contents first.
MszipInflateOutcome RunMszip(const Bytes& stream, std::array<uint8_t, kInflateWindowSize>& window,
                             size_t limit = kInflateWindowSize) {
  auto decoder = std::make_unique<MszipInflateDecoder>();
  return decoder->Decode(stream, window, limit);
}

struct Case {
  const char* name;
  std::function<Bytes()> make;
  InflateResult zip;
  std::string output;  // on success
  // False for every failing case, and also for the valid one that declares more codes than this
  // setting takes.
  bool mszip_ok;       // the cabinet setting accepts it too (with the same output)
};

// Both settings run this table. Among the failures, kBadBlock stands for block type 3 and for
// over-subscribed codes, and the others expect kBadData. An incomplete code is a failure too,
// except for a single one-bit code; a distance code may also be empty.
const Case kCases[] = {
    {"a fixed block holding only end-of-block produces nothing",
     [] { return DeflateStream().Fixed(true).Lit(256).bytes(); }, InflateResult::kOk, "", true},
    {"a stored block of LEN 0 is valid", [] { return DeflateStream().Stored(true, {}).bytes(); },
     InflateResult::kOk, "", true},
    {"stored then fixed",
     [] { return DeflateStream().Stored(false, Text("stor")).Fixed(true).Literals("ed").Lit(256).bytes(); },
     InflateResult::kOk, "stored", true},
    {"block type 3", [] { return DeflateStream().RawBits(1, 1).RawBits(3, 2).RawBits(0, 5).bytes(); },
     InflateResult::kBadBlock, "", false},
    {"NLEN not the complement of LEN", [] { return DeflateStream().Stored(true, Text("x"), 0x0000).bytes(); },
     InflateResult::kBadData, "", false},
    {"a copy of 258 at distance 1",
     [] { return DeflateStream().Fixed(true).Lit('z').Lit(285).Dist(0).Lit(256).bytes(); },
     InflateResult::kOk, std::string(259, 'z'), true},
    {"overlapping copy repeats the recent bytes",
     [] { return DeflateStream().Fixed(true).Literals("ab").Lit(265).Extra(1, 1).Dist(1).Lit(256).bytes(); },
     InflateResult::kOk, "ab" "abababababab", true},
    {"a distance before the first byte reads the window (zero here)",
     [] { return DeflateStream().Fixed(true).Lit(257).Dist(4).Extra(0, 1).Lit(256).bytes(); },
     InflateResult::kOk, std::string(3, '\0'), true},
    {"code 16 first repeats length 0",
     [] {
       // 0..2 zero by a leading 16, zeros up to 'a', a:1, zeros up to 256, 256:1, one distance of 1 bit.
       std::vector<ClOp> ops = {{16, 0}, {18, 94 - 11}, {1}, {18, 138 - 11}, {18, 20 - 11}, {1}, {1}};
       // The instructions cover exactly the 257 + 1 declared lengths: 3 + 94 zeros lead to symbol
       // 97, 'a', then 138 + 20 zeros lead from 98 to 256, and the last two ones are for 256 and
       // distance 0.
       return DeflateStream()
           .Dynamic(true, Lengths(257, {{'a', 1}, {256, 1}}), Lengths(1, {{0, 1}}), ops)
           .Lit('a')
           .Lit(256)
           .bytes();
     },
     InflateResult::kOk, "a", true},
    {"a repeat of the previous length past the declared lengths",
     [] {
       // The 8 comes first so that symbol 16 has a length to repeat. The case is then about the
       // overshoot and not about a repeat with nothing before it.
       std::vector<ClOp> ops = {{8}};
       for (int i = 0; i < 42; ++i) ops.push_back({16, 3});  // 1 + 252 lengths
       ops.push_back({16, 3});                              // 6 more: 259 > 258
       return DeflateStream().Dynamic(true, Lengths(257, {}), Lengths(1, {}), ops).bytes();
     },
     InflateResult::kBadData, "", false},
    {"a zero run past the declared lengths",
     [] {
       // Extra 127 means 11 + 127 = 138 zeros, so the second run ends at 276, past the 257 + 1
       // declared lengths.
       return DeflateStream()
           .Dynamic(true, Lengths(257, {}), Lengths(1, {}), std::vector<ClOp>{{18, 127}, {18, 127}})
           .bytes();
     },
     InflateResult::kBadData, "", false},
    {"incomplete code-length code",
     [] {
       std::array<uint8_t, 19> cl{};
       // Two codes of 2 bits use 1/4 + 1/4 of the code space, so half of it stands for nothing.
       cl[1] = cl[2] = 2;
       return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(1, {{0, 1}}), std::nullopt, cl).bytes();
     },
     InflateResult::kBadData, "", false},
    {"over-subscribed code-length code",
     [] {
       std::array<uint8_t, 19> cl{};
       // Three codes of 1 bit would need 3/2 of the code space.
       cl[0] = cl[1] = cl[2] = 1;
       return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(1, {{0, 1}}), std::nullopt, cl).bytes();
     },
     InflateResult::kBadBlock, "", false},
    {"incomplete literal/length code",
     [] { return DeflateStream().Dynamic(true, Lengths(257, {{'a', 2}, {256, 2}}), Lengths(1, {{0, 1}})).bytes(); },
     InflateResult::kBadData, "", false},
    {"over-subscribed literal/length code",
     [] {
       return DeflateStream().Dynamic(true, Lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), Lengths(1, {{0, 1}})).bytes();
     },
     InflateResult::kBadBlock, "", false},
    {"incomplete distance code",
     [] { return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(2, {{0, 2}, {1, 2}})).bytes(); },
     InflateResult::kBadData, "", false},
    {"over-subscribed distance code",
     [] { return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(3, {{0, 1}, {1, 1}, {2, 1}})).bytes(); },
     InflateResult::kBadBlock, "", false},
    {"a single one-bit distance code is accepted",
     [] {
       // One code of 1 bit fills half the code space and is still accepted. The copy of 3 at
       // distance 1 turns "a" into "aaaa".
       return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(1, {{0, 1}})).Lit('a').Lit(257).Dist(0).Lit(256).bytes();
     },
     InflateResult::kOk, "aaaa", true},
    {"the missing half of a one-bit distance code",
     [] {
       // Distance symbol 0 has the code 0, so a 1 bit matches no symbol. The header is the same as
       // in the accepted case before it, and the failure comes from the data.
       return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(1, {{0, 1}})).Lit('a').Lit(257).RawBits(1, 1).bytes();
     },
     InflateResult::kBadData, "", false},
    {"a lone one-bit end-of-block code",
     [] { return DeflateStream().Dynamic(true, Lengths(257, {{256, 1}}), Lengths(1, {})).Lit(256).bytes(); },
     InflateResult::kOk, "", true},
    {"the missing half of a one-bit literal/length code",
     [] { return DeflateStream().Dynamic(true, Lengths(257, {{256, 1}}), Lengths(1, {})).RawBits(1, 1).bytes(); },
     InflateResult::kBadData, "", false},
    {"literals only with an empty distance code",
     [] { return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(1, {})).Literals("abc").Lit(256).bytes(); },
     InflateResult::kOk, "abc", true},
    {"a length with an empty distance code",
     [] { return DeflateStream().Dynamic(true, SmallLiteralCode(), Lengths(1, {})).Lit('a').Lit(257).bytes(); },
     InflateResult::kBadData, "", false},
    {"288 literal/length and 32 distance codes declared",
     [] {
       // Valid in the ZIP setting, but 288 and 32 exceed the cabinet setting's limits of 286 and
       // 30. The cabinet run skips this case, and HeaderCountLimits checks the limits one at a
       // time.
       auto lit = SmallLiteralCode(288);
       lit['c'] = 0;
       lit[286] = lit[287] = 4;  // 'c' (3 bits) traded for 286 and 287 (4 bits each)
       return DeflateStream().Dynamic(true, lit, std::vector<uint8_t>(32, 5)).Lit('a').Lit(258).Dist(0).Lit(256).bytes();
     },
     InflateResult::kOk, "aaaaa", false},
    {"literal/length symbol 286 in the data",
     [] {
       auto lit = SmallLiteralCode(288);
       lit['c'] = 0;
       // The code stays complete, 1/4 + 5/8 + 2/16 = 1, so the header passes and the failure comes
       // from meeting symbol 286, which stands for no length.
       lit[286] = lit[287] = 4;
       return DeflateStream().Dynamic(true, lit, Lengths(1, {{0, 1}})).Lit('a').Lit(286).bytes();
     },
     InflateResult::kBadData, "", false},
    {"literal/length symbol 287 in the data",
     [] {
       auto lit = SmallLiteralCode(288);
       lit['c'] = 0;
       lit[286] = lit[287] = 4;
       return DeflateStream().Dynamic(true, lit, Lengths(1, {{0, 1}})).Lit('a').Lit(287).bytes();
     },
     InflateResult::kBadData, "", false},
    {"distance symbol 30 in the data",
     [] {
       // All 32 distance codes exist and fill the code space, 32/32, so symbol 30 can be read but
       // has no distance in plain Deflate. Deflate64 gives 30 and 31 a meaning, as its own cases
       // show.
       return DeflateStream().Dynamic(true, SmallLiteralCode(), std::vector<uint8_t>(32, 5)).Lit('a').Lit(257).Dist(30).bytes();
     },
     InflateResult::kBadData, "", false},
    {"distance symbol 31 in the data",
     [] {
       return DeflateStream().Dynamic(true, SmallLiteralCode(), std::vector<uint8_t>(32, 5)).Lit('a').Lit(257).Dist(31).bytes();
     },
     InflateResult::kBadData, "", false},
    {"fixed code 286", [] { return DeflateStream().Fixed(true).Lit('a').Lit(286).bytes(); },
     InflateResult::kBadData, "", false},
    {"fixed code 287", [] { return DeflateStream().Fixed(true).Lit('a').Lit(287).bytes(); },
     InflateResult::kBadData, "", false},
    {"fixed distance code 30", [] { return DeflateStream().Fixed(true).Lit('a').Lit(257).Dist(30).bytes(); },
     InflateResult::kBadData, "", false},
    {"end of data inside a fixed block", [] { return DeflateStream().Fixed(false).Literals("abc").bytes(); },
     InflateResult::kBadData, "", false},
    {"end of data inside a stored block",
     [] {
       Bytes b = DeflateStream().Stored(true, Text("hello")).bytes();
       // LEN still says 5 while 4 bytes are left.
       b.pop_back();
       return b;
     },
     InflateResult::kBadData, "", false},
    {"end of data before the final block", [] { return DeflateStream().Stored(false, Text("hi")).bytes(); },
     InflateResult::kBadData, "", false},
};

TEST(InflateDecoder, EdgeCasesAndFailures) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = c.make();
    const Outcome r = RunZip(stream);
    EXPECT_EQ(r.result, c.zip);
    if (c.zip == InflateResult::kOk) {
      EXPECT_EQ(r.output, Text(c.output));
      // The braces make a list of one element, not a vector of that many zeros.
      EXPECT_EQ(r.writes, std::vector<size_t>{c.output.size()});  // one hand-over, even of 0 bytes
      EXPECT_EQ(r.asked_after_end, 0);
    } else {
      // Bytes decoded before the failure are not handed over. The fixed block that breaks off
      // after "abc" has decoded three literals, yet the sink sees no write, because no full run
      // was reached.
      EXPECT_TRUE(r.writes.empty());
    }
  }
}

// The same streams in the cabinet setting: every failure is "invalid", and a
// few of the ZIP setting's rules differ (checked separately below).
TEST(MszipInflateDecoder, EdgeCasesAndFailures) {
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Skips valid streams that this setting refuses; in the table that is the case with 288 and 32
    // declared codes.
    if (c.zip == InflateResult::kOk && !c.mszip_ok) continue;
    // The choice hangs on the name, so a case that starts with "end of data" is left out of this
    // run whatever it contains.
    if (std::string_view(c.name).starts_with("end of data")) continue;  // zero fill: below
    // The window still holds the previous case's output, and the case that copies from before the
    // first byte expects zeros there.
    window->fill(0);
    const MszipInflateOutcome r = RunMszip(c.make(), *window);
    EXPECT_EQ(r.result, c.mszip_ok ? MszipInflateResult::kOk : MszipInflateResult::kInvalid);
    if (c.mszip_ok) {
      EXPECT_EQ(r.produced, c.output.size());
      EXPECT_TRUE(std::equal(c.output.begin(), c.output.end(), window->begin()));
    }
  }
}

TEST(InflateDecoder, HandsOverFullRunsThenTheRest) {
  // Two runs and 1696 bytes: a literal and copies of 258 at distance 1.
  const size_t total = 2 * InflateDecoder::kOutputRun + 1696;
  DeflateStream s;
  s.Fixed(true).Lit('q');
  size_t n = 1;
  while (n + 258 <= total) {
    s.Lit(285).Dist(0);
    n += 258;
  }
  // Once fewer than 258 bytes are missing, literals make up the exact total, so that the size of
  // the last write is known.
  while (n < total) {
    s.Lit('q');
    ++n;
  }
  s.Lit(256);
  // The cut of the input must not show in the output: every chunk pattern has to give the same
  // three writes.
  for (const std::vector<size_t>& pattern : {std::vector<size_t>{}, {1}, {5, 3}}) {
    const Outcome r = RunZip(s.bytes(), pattern);
    ASSERT_EQ(r.result, InflateResult::kOk);
    EXPECT_EQ(r.writes, (std::vector<size_t>{InflateDecoder::kOutputRun, InflateDecoder::kOutputRun, 1696}));
    EXPECT_EQ(r.output, Bytes(total, 'q'));
  }
}

TEST(InflateDecoder, EndOfDataKeepsOnlyTheWindowsAlreadyHandedOver) {
  DeflateStream s;
  s.Fixed(false).Lit('q');
  for (int i = 0; i < 200; ++i) s.Lit(285).Dist(0);  // 51601 bytes, one window handed over
  const Outcome r = RunZip(s.bytes(), {3});
  EXPECT_EQ(r.result, InflateResult::kBadData);
  // The other 51601 - 32768 = 18833 bytes were decoded but never reach the sink, since the data
  // end before the block does.
  EXPECT_EQ(r.writes, std::vector<size_t>{32768});
  // The decoder asks once more, learns that nothing is left and gives up without asking again.
  EXPECT_EQ(r.asked_after_end, 1);
}

TEST(InflateDecoder, HistoryComesFromTheWindow) {
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  InflateDecoder decoder;
  // A first stream fills the window with a pattern.
  DeflateStream first;
  // The lengths add up to one full window: 10 + 126 * 258 + 232 + 18 = 32768. Distance 10 is
  // symbol 6, base 9, plus 1, and length 232 is symbol 284, base 227, plus 5.
  first.Fixed(true).Literals("0123456789");
  for (int i = 0; i < 126; ++i) first.Lit(285).Dist(6).Extra(1, 2);  // 258 bytes at distance 10
  first.Lit(284).Extra(5, 5).Dist(6).Extra(1, 2);                     // 232 bytes
  first.Literals("ABCDEFGHIJKLMNOPQR").Lit(256);                       // 32768 in all
  {
    ChunkedSource in(first.bytes());
    RecordingSink out;
    decoder.Begin(*window);
    ASSERT_EQ(decoder.Stream(in, out), InflateResult::kOk);
    ASSERT_EQ(out.data.size(), 32768u);
  }
  // A second stream refers back past its own start: distance 5 at position 0
  // reads the last five bytes the window holds, distance 32768 the byte in
  // place.
  DeflateStream second;
  second.Fixed(true).Lit(258).Dist(4).Extra(0, 1).Lit(257).Dist(29).Extra(8191, 13).Lit(256);
  ChunkedSource in(second.bytes());
  RecordingSink out;
  // The same window goes in again, so the first stream's bytes are the second one's history.
  decoder.Begin(*window);
  ASSERT_EQ(decoder.Stream(in, out), InflateResult::kOk);
  // The window ends in "NOPQR", so 4 bytes from distance 5 are "NOPQ". The next copy starts at
  // position 4, where distance 32768 leads to bytes 4 to 6 of the first stream, "456".
  EXPECT_EQ(out.data, Text("NOPQ" "456"));
}

// The final end-of-block code ends in the stream's last byte; the source
// answers end of data right after it. In every chunking the decoder must not
// ask for more, even where a table's first level is wider than the code.
TEST(InflateDecoder, NeverAsksForInputPastTheFinalEndOfBlock) {
  std::vector<std::pair<const char*, Bytes>> streams;
  {
    // End of block 2 bits long while the literal/length code asks for 9.
    auto lit = Lengths(286, {{'a', 2}, {256, 2}, {'b', 3}, {'c', 3}});
    // These 64 codes of 8 bits fill the quarter that the four short ones leave: 1/4 + 1/4 + 1/8 +
    // 1/8 + 64/256 = 1.
    for (int i = 0; i < 64; ++i) lit[static_cast<size_t>(128 + i)] = 8;
    for (size_t extra = 0; extra < 8; ++extra) {
      DeflateStream s;
      s.Dynamic(true, lit, Lengths(1, {}));
      for (int i = 0; i < 40; ++i) s.Lit(128 + i % 64);
      // Varies the mix of 2-bit codes ahead of the end. The 3-bit 'b' then moves the position
      // through all remainders modulo 8, so the padding loop ends after at most 7 steps.
      for (size_t i = 0; i < extra; ++i) s.Lit('a');
      while ((s.bit_size() + 2) % 8 != 0) s.Lit('b');
      s.Lit(256);
      streams.emplace_back("short end-of-block", s.bytes());
    }
  }
  {
    DeflateStream s;
    // Symbol 200 has 9 bits and shifts the position by one bit modulo 8, so the loop below it
    // ends. The 7 bits of the end-of-block code then finish the last byte.
    s.Fixed(true).Literals("fixed");
    while ((s.bit_size() + 7) % 8 != 0) s.Lit(200);  // 9 bits
    s.Lit(256);
    streams.emplace_back("fixed", s.bytes());
  }
  streams.emplace_back("stored", DeflateStream().Stored(false, Text("abc")).Stored(true, Text("defgh")).bytes());
  for (const auto& [name, stream] : streams) {
    // Runs from single bytes up to chunks larger than the stream, so a chunk border falls at every
    // byte position.
    for (size_t chunk = 1; chunk <= stream.size() + 1; ++chunk) {
      SCOPED_TRACE(::testing::Message() << name << ", chunks of " << chunk);
      const Outcome r = RunZip(stream, {chunk});
      ASSERT_EQ(r.result, InflateResult::kOk);
      EXPECT_EQ(r.asked_after_end, 0);
    }
  }
}

// A fixed block and two dynamic ones: "ababcaaaa".
Bytes MixedBlocks() {
  // The two dynamic blocks have equal code lengths, which lets the allocation tests expect the
  // second one to need no new storage.
  return DeflateStream()
      .Fixed(false)
      .Literals("ab")
      .Lit(256)
      .Dynamic(false, SmallLiteralCode(), Lengths(1, {{0, 1}}))
      .Literals("abc")
      .Lit(256)
      .Dynamic(true, SmallLiteralCode(), Lengths(1, {{0, 1}}))
      .Lit('a')
      .Lit(257)
      .Dist(0)
      .Lit(256)
      .bytes();
}

// Every allocation of a stream (the output buffer, the fixed tables, the
// first dynamic block's three tables, whose storage the second reuses) made
// to fail in turn: out of memory, nothing leaked (the sanitizer build
// checks), and the decoder works afterwards.
TEST(InflateDecoder, AllocationFailuresGiveNoMemory) {
  const Bytes stream = MixedBlocks();
  // Armed with 0, nothing fails and the allocations are just counted.
  fault::Arm(fault::Op::kAlloc, 0);
  ASSERT_EQ(RunZip(stream).result, InflateResult::kOk);
  const int allocations = fault::Seen(fault::Op::kAlloc);
  // One output buffer, two fixed tables and three tables for the first dynamic block. The window
  // that RunZip allocates is not among them.
  EXPECT_EQ(allocations, 1 + 2 + 3);
  for (int n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    // Makes the n-th allocation from here on fail. RunZip builds a new decoder on each pass, so no
    // table kept from an earlier pass can hide an allocation.
    fault::Arm(fault::Op::kAlloc, n);
    EXPECT_EQ(RunZip(stream).result, InflateResult::kNoMemory);
  }
  // Disarmed before the last run, which must succeed, and so that later tests do not inherit a
  // failure.
  fault::Reset();
  const Outcome r = RunZip(stream);
  EXPECT_EQ(r.result, InflateResult::kOk);
  EXPECT_EQ(r.output, Text("ababcaaaa"));
}

// The buffer, the fixed tables and the dynamic blocks' tables serve stream
// after stream until released.
TEST(InflateDecoder, CodeTablesAndBufferAreKeptUntilReleased) {
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  const Bytes stream = MixedBlocks();
  InflateDecoder decoder;
  fault::Arm(fault::Op::kAlloc, 0);
  for (int i = 0; i < 3; ++i) {
    ChunkedSource in(stream);
    RecordingSink out;
    decoder.Begin(*window);
    ASSERT_EQ(decoder.Stream(in, out), InflateResult::kOk);
  }
  // Three streams cost no more than one: the second and third find the buffer and all the tables
  // in place.
  EXPECT_EQ(fault::Seen(fault::Op::kAlloc), 1 + 2 + 3);
  decoder.Release();
  ChunkedSource in(stream);
  RecordingSink out;
  decoder.Begin(*window);
  ASSERT_EQ(decoder.Stream(in, out), InflateResult::kOk);
  // The count was not restarted, so a second full set after Release brings it to 12.
  EXPECT_EQ(fault::Seen(fault::Op::kAlloc), 2 * (1 + 2 + 3));
  fault::Reset();
}

// -- Deflate64. ---------------------------------------------------------------

// The history the Deflate64 cases start from: byte i is i % 251.
const std::array<uint8_t, kInflateWindowSize>& PatternWindow() {
  static const auto w = [] {
    std::array<uint8_t, kInflateWindowSize> a{};
    // 251 divides neither 32768 nor 65536, so a read that is wrong by one of these sizes finds
    // other bytes: 32768 % 251 is 138 and 65536 % 251 is 25.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i % 251);
    return a;
  }();
  return w;
}

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

struct Deflate64Case {
  const char* name;
  std::function<Bytes()> make;
  InflateResult result;
  // Empty for the failing cases, and calling an empty function throws, so the test calls it after
  // checking for kOk.
  std::function<Bytes()> output;  // on success
};

const Deflate64Case kDeflate64Cases[] = {
    {"length 285 takes 16 extra bits",
     [] { return DeflateStream().Fixed(true).Lit('x').Lit(285).Extra(997, 16).Dist(0).Lit(256).bytes(); },
     InflateResult::kOk, [] { return Bytes(1001, 'x'); }},
    {"the longest length, 65538, five times: across a hand-over of the output",
     [] {
       DeflateStream s;
       s.Fixed(true).Lit('y');
       // Extra 0xFFFF gives 3 + 65535 = 65538 bytes per copy, which makes 327691 bytes with the
       // first literal.
       for (int i = 0; i < 5; ++i) s.Lit(285).Extra(0xFFFF, 16).Dist(0);
       return s.Lit(256).bytes();
     },
     InflateResult::kOk, [] { return Bytes(1 + 5 * 65538, 'y'); }},
    {"distance codes 30 and 31 reach 32769 and 65536 back",
     [] {
       // One byte more than a stored block can hold, hence the two blocks. All of it is needed,
       // since symbol 31 with extra 16383 reaches 49153 + 16383 = 65536 back.
       const Bytes data = Pattern(65536);
       return DeflateStream()
           .Stored(false, Bytes(data.begin(), data.begin() + 40000))
           .Stored(false, Bytes(data.begin() + 40000, data.end()))
           .Fixed(true)
           .Lit(258).Dist(31).Extra(16383, 14)  // 4 bytes from 65536 back: bytes 0..3
           .Lit(257).Dist(30).Extra(0, 14)      // 3 bytes from 32769 back
           .Lit(256)
           .bytes();
     },
     InflateResult::kOk,
     [] {
       Bytes b = Pattern(65536);
       for (size_t i = 0; i < 4; ++i) b.push_back(b[i]);
       // The size grows with each push, so the index moves along with it: 65540 - 32769 = 32771,
       // then 32772 and 32773.
       for (size_t i = 0; i < 3; ++i) b.push_back(b[b.size() - 32769]);
       return b;
     }},
    {"a distance before the stream's first byte reads the window, then zero",
     [] {
       // The second copy starts at 3 - 32779 = -32776, while the window's oldest byte stands at
       // -32768. Its three bytes all lie before the window and read as zero.
       return DeflateStream()
           .Fixed(true)
           .Lit(257).Dist(29).Extra(8191, 13)  // 32768 back: the window's first three bytes
           .Lit(257).Dist(30).Extra(10, 14)    // 32779 back from byte 3: before the window
           .Lit(256)
           .bytes();
     },
     InflateResult::kOk, [] { return Bytes{0, 1, 2, 0, 0, 0}; }},
    {"a dynamic block with 32 distance codes uses codes 30 and 31",
     [] {
       return DeflateStream()
           .Stored(false, Pattern(40000))
           .Dynamic(true, SmallLiteralCode(), std::vector<uint8_t>(32, 5))
           .Lit(257).Dist(31).Extra(0, 14)  // 49153 back: the window's byte 32768 - 9153
           .Lit(256)
           .bytes();
     },
     InflateResult::kOk,
     [] {
       Bytes b = Pattern(40000);
       // Position 40000 - 49153 = -9153 lies before the stream, so the copy starts at window byte
       // 23615.
       for (size_t i = 0; i < 3; ++i) b.push_back(PatternWindow()[32768 - 9153 + i]);
       return b;
     }},
    {"fixed code 286 is still invalid",
     [] { return DeflateStream().Fixed(true).Lit('a').Lit(286).bytes(); }, InflateResult::kBadData, {}},
    {"end of data inside the 16 extra bits",
     [] { return DeflateStream().Fixed(true).Lit('a').Lit(285).Extra(5, 7).bytes(); }, InflateResult::kBadData,
     {}},
};

TEST(InflateDecoder, Deflate64) {
  for (const Deflate64Case& c : kDeflate64Cases) {
    // With chunks of one byte the 16 extra bits of a length always cross a chunk border.
    for (const std::vector<size_t>& pattern : {std::vector<size_t>{}, {1}, {7, 3}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", chunks of " << (pattern.empty() ? 0 : pattern[0]));
      const Outcome r = RunZip(c.make(), pattern, InflateVariant::kDeflate64, &PatternWindow());
      EXPECT_EQ(r.result, c.result);
      if (c.result == InflateResult::kOk) {
        EXPECT_EQ(r.output, c.output());
        EXPECT_EQ(r.asked_after_end, 0);
      }
    }
  }
}

// One decoder reads both variants in turn: the fixed tables follow the
// variant (length 285 is 258 in one, 3 plus 16 extra bits in the other).
TEST(InflateDecoder, VariantsAlternateOnOneDecoder) {
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  InflateDecoder decoder;
  const Bytes plain = DeflateStream().Fixed(true).Lit('p').Lit(285).Dist(0).Lit(256).bytes();
  const Bytes wide = DeflateStream().Fixed(true).Lit('w').Lit(285).Extra(2, 16).Dist(0).Lit(256).bytes();
  // The second round adds the switch back from Deflate64 to Deflate. The outputs are 1 + 258 and 1
  // + 3 + 2 bytes long.
  for (int i = 0; i < 2; ++i) {
    for (const auto& [stream, variant, expected] :
         {std::tuple{plain, InflateVariant::kDeflate, Bytes(259, 'p')},
          std::tuple{wide, InflateVariant::kDeflate64, Bytes(6, 'w')}}) {
      ChunkedSource in(stream);
      RecordingSink out;
      decoder.Begin(*window, variant);
      ASSERT_EQ(decoder.Stream(in, out), InflateResult::kOk);
      EXPECT_EQ(out.data, expected);
    }
  }
}

// -- The cabinet setting's own rules. ----------------------------------------

TEST(MszipInflateDecoder, StopsWithSuccessAtTheOutputLimit) {
  DeflateStream s;
  s.Fixed(true).Lit('m');
  for (int i = 0; i < 200; ++i) s.Lit(285).Dist(0);  // 51601 bytes
  s.Lit(256);
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  // The limits lie at, above and below the window's size. 40000 is cut to 32768, and 0 still
  // succeeds with no output.
  for (const size_t limit : {size_t{32768}, size_t{40000}, size_t{1000}, size_t{1}, size_t{0}}) {
    window->fill(0);
    const MszipInflateOutcome r = RunMszip(s.bytes(), *window, limit);
    EXPECT_EQ(r.result, MszipInflateResult::kOk);
    const size_t expected = std::min<size_t>(limit, 32768);
    EXPECT_EQ(r.produced, expected);
    // The window was cleared before the run, so an exact count of 'm' also shows that nothing was
    // written beyond the limit.
    EXPECT_EQ(std::count(window->begin(), window->end(), 'm'), static_cast<ptrdiff_t>(expected));
  }
}

TEST(MszipInflateDecoder, MissingInputReadsAsZero) {
  // The all-zero code is the literal 'x': a block that runs out of input
  // without a final block goes on producing 'x' until the output is full.
  const Bytes stream = DeflateStream().Dynamic(false, Lengths(257, {{'x', 1}, {256, 1}}), Lengths(1, {})).Lit('x').bytes();
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  const MszipInflateOutcome r = RunMszip(stream, *window);
  EXPECT_EQ(r.result, MszipInflateResult::kOk);
  EXPECT_EQ(r.produced, 32768u);
  EXPECT_EQ(std::count(window->begin(), window->end(), 'x'), 32768);
  // The ZIP setting does not fill in zeros, so the same bytes are a failure there.
  EXPECT_EQ(RunZip(stream).result, InflateResult::kBadData);

  // Cut inside a fixed block: zero bits decode as end of block (code 0000000)
  // and then a stored block with LEN 0 and NLEN 0, which is invalid.
  window->fill(0);
  const MszipInflateOutcome cut = RunMszip(DeflateStream().Fixed(false).Literals("ab").bytes(), *window);
  EXPECT_EQ(cut.result, MszipInflateResult::kInvalid);
}

TEST(MszipInflateDecoder, StoredBytesMustLieInTheInput) {
  Bytes stream = DeflateStream().Stored(true, Text("hello")).bytes();
  // The zero fill does not extend to stored data: with 4 of the 5 bytes present the block is
  // invalid. The uncut stream below succeeds, so the missing byte is what makes the difference.
  stream.pop_back();
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  EXPECT_EQ(RunMszip(stream, *window).result, MszipInflateResult::kInvalid);
  stream = DeflateStream().Stored(true, Text("hello")).bytes();
  const MszipInflateOutcome r = RunMszip(stream, *window);
  EXPECT_EQ(r.result, MszipInflateResult::kOk);
  EXPECT_EQ(r.produced, 5u);
}

TEST(MszipInflateDecoder, HeaderCountLimits) {
  struct Limit {
    size_t literals;
    size_t distances;
    bool mszip_ok;
  };
  // One entry at the limits, one beyond each limit alone, and one beyond both.
  for (const Limit& l : {Limit{286, 30, true}, Limit{287, 30, false}, Limit{286, 31, false}, Limit{288, 32, false}}) {
    SCOPED_TRACE(::testing::Message() << l.literals << "/" << l.distances);
    auto dist = std::vector<uint8_t>(l.distances, 0);
    // A single one-bit distance code is accepted, and the extra entries have length 0, so the
    // streams differ in nothing but the declared counts.
    dist[0] = 1;
    const Bytes stream = DeflateStream().Dynamic(true, SmallLiteralCode(l.literals), dist).Literals("ab").Lit(256).bytes();
    auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
    const MszipInflateOutcome r = RunMszip(stream, *window);
    EXPECT_EQ(r.result, l.mszip_ok ? MszipInflateResult::kOk : MszipInflateResult::kInvalid);
    EXPECT_EQ(RunZip(stream).result, InflateResult::kOk);  // the ZIP setting takes every count
  }
}

TEST(MszipInflateDecoder, HistoryWrapsRoundTheWindow) {
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  for (size_t i = 0; i < kInflateWindowSize; ++i) (*window)[i] = static_cast<uint8_t>('a' + i % 26);
  // Copied before decoding, because the output goes into the same window.
  const std::string previous(window->end() - 5, window->end());  // the previous block's last bytes
  // Five bytes from distance 5, '!', four bytes from distance 4.
  const Bytes stream = DeflateStream().Fixed(true).Lit(259).Dist(4).Extra(0, 1).Literals("!").Lit(258).Dist(3).Lit(256).bytes();
  const MszipInflateOutcome r = RunMszip(stream, *window);
  ASSERT_EQ(r.result, MszipInflateResult::kOk);
  ASSERT_EQ(r.produced, 10u);
  // The window ends in "defgh", so the first copy gives "defgh" and '!' follows. Four bytes from
  // distance 4 at position 6 start at position 2, which makes "defgh!fgh!".
  EXPECT_EQ(std::string(window->begin(), window->begin() + 10), previous + "!" + previous.substr(2) + "!");
}

TEST(MszipInflateDecoder, AllocatesNothingPerBlock) {
  // The decoder, the window and the stream are made before the fault is armed, so what is counted
  // is the work of Decode.
  auto decoder = std::make_unique<MszipInflateDecoder>();
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  const Bytes stream = MixedBlocks();
  fault::Arm(fault::Op::kAlloc, 1);  // the first allocation would fail
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decoder->Decode(stream, *window, 32768).result, MszipInflateResult::kOk);
  EXPECT_EQ(fault::Seen(fault::Op::kAlloc), 0);
  fault::Reset();
}

}  // namespace
}  // namespace kvarc
