// Hand-made imploded streams for explode's edge cases and failures.
#include "zip/explode.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/codec_io.h"
#include "support/test_support.h"
#include "util/fault.h"
#include "support/member_source.h"

namespace kvarc {
namespace {

using testing::BitWriter;
using testing::Bytes;
using testing::CanonicalCodes;
using testing::MemberSource;
using testing::RecordingSink;

// Builds imploded streams bit by bit and checks the result, the output, the bytes consumed and the
// sizes of the writes that Explode gives for them. ImplodeStream writes the tree descriptions when
// it is constructed, then literals and matches in the order they are called. The local Explode
// runs the decoder over a window filled with junk and gathers what it left in a Decoded. Stream
// and decoder must be given the same flags, because these decide which trees are present, the
// shortest match and the width of the low distance bits.
constexpr uint16_t kLargeDictionary = 0x0002;
// With this flag a literal tree comes before the other two, and the shortest match is 3 bytes
// instead of 2.
constexpr uint16_t kLiteralTree = 0x0004;

// A tree description: runs of equal lengths, at most 16 a byte.
void WriteTree(BitWriter& w, const std::vector<uint8_t>& lengths) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < lengths.size();) {
    size_t run = 1;
    while (run < 16 && i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
    // The high half holds the run less one and the low half the length less one: 64 codes of 6
    // bits become four bytes of 0xF5.
    bytes.push_back(static_cast<uint8_t>(((run - 1) << 4) | (lengths[i] - 1)));
    i += run;
  }
  // The count is stored less one, so those four bytes are preceded by 3. The lengths must not be
  // empty, or the count would wrap to 255.
  w.Byte(static_cast<uint8_t>(bytes.size() - 1));
  for (uint8_t b : bytes) w.Byte(b);
}

// Builds an imploded stream with flat trees (every code the same length) or
// the given ones; codes are written inverted, as implode stores them.
class ImplodeStream {
 public:
  // The default trees are complete: 256 codes of 8 bits, or 64 of 6 bits, fill the code space
  // exactly.
  ImplodeStream(uint16_t flags, std::vector<uint8_t> lit = std::vector<uint8_t>(256, 8),
                std::vector<uint8_t> len = std::vector<uint8_t>(64, 6),
                std::vector<uint8_t> dist = std::vector<uint8_t>(64, 6))
      : flags_(flags), lit_(std::move(lit)), len_(std::move(len)), dist_(std::move(dist)) {
    // Without the flag lit_ is never used, so callers may pass an empty one.
    if (flags_ & kLiteralTree) WriteTree(w_, lit_);
    WriteTree(w_, len_);
    WriteTree(w_, dist_);
  }
  ImplodeStream& Literal(uint8_t b) {
    // A 1 bit announces a literal and a 0 bit a match.
    w_.Bit(1);
    if (flags_ & kLiteralTree) {
      Code(lit_, b);
    } else {
      w_.Bits(b, 8);
    }
    return *this;
  }
  ImplodeStream& Literals(std::string_view s) {
    for (char c : s) Literal(static_cast<uint8_t>(c));
    return *this;
  }
  // length is the length code's base plus, for code 63, the 8 extra bits.
  ImplodeStream& Match(uint32_t distance, uint32_t length) {
    // There are 64 distance codes, so 7 low bits reach back 64 * 128 = 8192 bytes and 6 low bits
    // 4096.
    const unsigned low = flags_ & kLargeDictionary ? 7 : 6;
    const uint32_t min = flags_ & kLiteralTree ? 3 : 2;
    // The distance is stored less one, low bits first. With 7 low bits, distance 200 gives 199 = 1
    // * 128 + 71: 71 is written raw, then code 1.
    w_.Bit(0).Bits((distance - 1) & ((1u << low) - 1), low);
    Code(dist_, (distance - 1) >> low);
    // Code 63 is always followed by the extra byte, even when that is 0. With a minimum of 2,
    // length 65 gives code 63 and 0, and length 320, the longest, gives code 63 and 255. A length
    // below the minimum would wrap.
    if (length - min >= 63) {
      Code(len_, 63);
      w_.Bits(length - min - 63, 8);
    } else {
      Code(len_, length - min);
    }
    return *this;
  }
  ImplodeStream& RawBits(uint32_t v, unsigned n) {
    w_.Bits(v, n);
    return *this;
  }
  const Bytes& bytes() const { return w_.bytes(); }

 private:
  void Code(const std::vector<uint8_t>& lengths, uint32_t symbol) {
    const uint32_t code = CanonicalCodes(lengths)[symbol];
    const unsigned n = lengths[symbol];
    // Inverting sets the bits above the code as well, so the mask cuts it back to n bits: a 6-bit
    // code 0 is written as 63.
    w_.Code(~code & ((1u << n) - 1), n);
  }
  uint16_t flags_;
  std::vector<uint8_t> lit_, len_, dist_;
  BitWriter w_;
};

struct Decoded {
  ExplodeOutcome outcome;
  Bytes output;
  // The size of each piece handed to the sink, in order.
  std::vector<size_t> writes;
  int64_t past_end;
};

Decoded Explode(uint16_t flags, const Bytes& stream, uint32_t uncompressed_size) {
  auto window = std::make_unique<std::array<uint8_t, kExplodeWindowSize>>();
  // The filler is not zero, so zeros for history before the member's start must come from the
  // decoder and not from a fresh window.
  window->fill(0xEE);  // whatever an earlier member left
  MemberSource in(stream);
  RecordingSink out;
  const ExplodeOutcome r =
      kvarc::Explode(flags, static_cast<uint32_t>(stream.size()), uncompressed_size, in, out, *window);
  return {r, out.data, out.writes, in.past_end()};
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Explode, EdgeCases) {
  struct Case {
    const char* name;
    uint16_t flags;
    // A function, so that the stream is built inside the loop, under the trace with the case's
    // name.
    std::function<Bytes()> make;
    uint32_t size;
    ExplodeResult result;
    // Compared for failures too: what was decoded before the error must match.
    Bytes output;
  };
  // In the 8192-byte case ten literals and a match of 5 make 15 bytes, so distance 200 lies before
  // the start and gives three zeros, 18 bytes in all.
  const Case kCases[] = {
      {"a first match before the member's start gives zero bytes", 0,
       [] { return ImplodeStream(0).Match(10, 2).bytes(); }, 2, ExplodeResult::kOk, Bytes(2, 0)},
      {"the longest match without a literal tree: 65 + 255", 0,
       [] { return ImplodeStream(0).Literal('x').Match(1, 65 + 255).bytes(); }, 321, ExplodeResult::kOk,
       Bytes(321, 'x')},
      {"the longest match with a literal tree: 66 + 255", kLiteralTree,
       [] { return ImplodeStream(kLiteralTree).Literal('x').Match(1, 66 + 255).bytes(); }, 322,
       ExplodeResult::kOk, Bytes(322, 'x')},
      {"8192-byte dictionary: seven low distance bits", kLargeDictionary | kLiteralTree,
       [] { return ImplodeStream(kLargeDictionary | kLiteralTree).Literals("abcdefghij").Match(10, 5).Match(200, 3).bytes(); },
       18, ExplodeResult::kOk, Text(std::string("abcdefghijabcde") + std::string(3, '\0'))},
      {"a match past the uncompressed size is copied whole", 0,
       [] { return ImplodeStream(0).Literal('a').Match(1, 10).bytes(); }, 5, ExplodeResult::kOk, Bytes(11, 'a')},
      {"size 0 produces nothing and leaves bytes over", 0, [] { return ImplodeStream(0).Literal('a').bytes(); }, 0,
       ExplodeResult::kNotExact, {}},
      {"bytes left after the last code", 0,
       [] { return ImplodeStream(0).Literal('a').RawBits(0, 8).RawBits(0, 8).bytes(); }, 1,
       ExplodeResult::kNotExact, Text("a")},
      {"a length tree with too many lengths", 0,
       [] {
         BitWriter w;
         // Written as runs of 16, 16, 16, 16 and 1, one length more than the 64 symbols.
         WriteTree(w, std::vector<uint8_t>(65, 6));
         return w.bytes();
       },
       1, ExplodeResult::kBadTreeDescription, {}},
      {"a distance tree with too few lengths", 0,
       [] {
         BitWriter w;
         // A valid length tree comes first, so that the decoder gets as far as the distance tree.
         WriteTree(w, std::vector<uint8_t>(64, 6));
         WriteTree(w, std::vector<uint8_t>(63, 6));
         return w.bytes();
       },
       1, ExplodeResult::kBadTreeDescription, {}},
      {"an incomplete length tree", 0,
       [] {
         auto len = std::vector<uint8_t>(64, 6);
         // 63 codes of 6 bits and one of 7 fill 63/64 + 1/128 = 127/128 of the code space.
         len[63] = 7;
         return ImplodeStream(0, {}, len).bytes();
       },
       1, ExplodeResult::kIncompleteTree, {}},
      {"an over-subscribed distance tree", 0,
       [] {
         auto dist = std::vector<uint8_t>(64, 6);
         // Two 1-bit codes already fill the code space, leaving no room for the other 62.
         dist[0] = dist[1] = 1;
         return ImplodeStream(0, {}, std::vector<uint8_t>(64, 6), dist).bytes();
       },
       1, ExplodeResult::kOversubscribedTree, {}},
      {"an over-subscribed literal tree", kLiteralTree,
       [] {
         auto lit = std::vector<uint8_t>(256, 8);
         // 255 codes of 8 bits and one of 7 come to 257/256 of the code space.
         lit[0] = 7;
         return ImplodeStream(kLiteralTree, lit).bytes();
       },
       1, ExplodeResult::kOversubscribedTree, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded r = Explode(c.flags, c.make(), c.size);
    EXPECT_EQ(r.outcome.result, c.result);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(Explode, CountsTheBytesConsumed) {
  const Bytes stream = ImplodeStream(0).Literal('a').RawBits(0, 8).RawBits(0, 8).bytes();
  const Decoded r = Explode(0, stream, 1);
  ASSERT_EQ(r.outcome.result, ExplodeResult::kNotExact);
  // The trees take 10 bytes and the literal 9 bits, so 12 bytes are consumed; a byte used in part
  // counts whole. The 16 raw bits bring the stream to 14.
  EXPECT_EQ(r.outcome.consumed, static_cast<int64_t>(stream.size()) - 2);
}

// A member whose data ends long before its stated size: decoding stops as
// soon as it has used bits from past the end, with more bytes consumed than
// the member holds, instead of making the stated size out of nothing.
TEST(Explode, StopsSoonAfterTheMemberRunsOut) {
  for (const uint16_t flags : {uint16_t{0}, kLiteralTree, uint16_t{kLiteralTree | kLargeDictionary}}) {
    SCOPED_TRACE(flags);
    const Bytes stream = ImplodeStream(flags).Literals("0123456789").Match(10, 20).bytes();
    const Decoded r = Explode(flags, stream, 1'000'000'000);
    EXPECT_EQ(r.outcome.result, ExplodeResult::kNotExact);
    EXPECT_GT(r.outcome.consumed, static_cast<int64_t>(stream.size()));
    // 30 bytes are really in the stream, 10 literals and a match of 20; 321 is the longest match
    // with a literal tree, 66 + 255.
    EXPECT_LE(r.output.size(), 30u + 321u);  // at most one code decoded from past the end
    EXPECT_LE(r.past_end, 4);
  }
  // Ending exactly where the stated size is reached is no overrun, even when
  // the last code's lookup asked for a byte past the end.
  const Bytes exact = ImplodeStream(kLiteralTree).Literals("0123456789").bytes();
  const Decoded r = Explode(kLiteralTree, exact, 10);
  EXPECT_EQ(r.outcome.result, ExplodeResult::kOk);
  EXPECT_EQ(r.output, Text("0123456789"));
}

TEST(Explode, HandsOverFullWindowsAndKeepsHistoryAcrossThem) {
  ImplodeStream s(kLargeDictionary);
  s.Literals("0123456789");
  size_t n = 10;
  // 320 is the longest match without a literal tree. The loop ends at n = 39690, which leaves 310
  // bytes for the last match.
  while (n + 320 <= 40000) {
    s.Match(10, 320);
    n += 320;
  }
  s.Match(8000, static_cast<uint32_t>(40000 - n));  // from a window position already overwritten once
  const Decoded r = Explode(kLargeDictionary, s.bytes(), 40000);
  ASSERT_EQ(r.outcome.result, ExplodeResult::kOk);
  // One write when the window is full, then one for the remaining 7232 bytes.
  EXPECT_EQ(r.writes, (std::vector<size_t>{32768, 40000 - 32768}));
  for (size_t i = 0; i < r.output.size(); ++i) {
    // Both distances, 10 and 8000, are multiples of ten, so the digits keep their rhythm through
    // every match.
    ASSERT_EQ(r.output[i], '0' + i % 10) << i;
  }
}

TEST(Explode, AllocationFailuresGiveNoMemory) {
  const Bytes stream = ImplodeStream(kLiteralTree).Literals("abc").bytes();
  // The literal flag makes the decoder build three trees; n moves the failure from the first
  // allocation to the third.
  for (int n = 1; n <= 3; ++n) {
    fault::Arm(fault::Op::kAlloc, n);
    EXPECT_EQ(Explode(kLiteralTree, stream, 3).outcome.result, ExplodeResult::kNoMemory);
  }
  // Disarmed, so that the same stream can be shown to decode once memory is there.
  fault::Reset();
  EXPECT_EQ(Explode(kLiteralTree, stream, 3).output, Text("abc"));
}

}  // namespace
}  // namespace kvarc
