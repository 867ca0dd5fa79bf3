// The lh5 encoder: round trips through a strict independent decoder over
// inputs that exercise the match finder (window moves, matches at the edge of
// the dictionary, 256-byte matches), the block writer (one-symbol codes,
// several blocks), the unpackable stop, the lh4
// fallback and output failures; lhasa decodes what it makes.
#include "lha/lh5_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "lha/lha_test_util.h"
#include "lha/lha_write_test_util.h"
#include "support/lh5_test_decoder.h"
#include "util/crc16.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

// Packs generated inputs with LhaEncoder and unpacks them with a separate test decoder and, where
// it is installed, with lhasa. Setup comes before encoding and settles the method, lh5 or, when an
// allocation fails, lh4, and the decoder must be given the matching dictionary size. RoundTrip
// holds the checks shared by unlimited lh5 runs and hands back the packed bytes, so that tests can
// compare sizes and outputs. Tests that arm an allocation fault reset it before they encode, as
// the counter is shared by the whole process.
constexpr unsigned kLh5Bits = 13;
// Dictionary sizes are powers of two: 1 << 13 is 8192 bytes for lh5, 1 << 12 is 4096 for lh4.
constexpr unsigned kLh4Bits = 12;

// Encodes without a limit and decodes; answers the packed bytes.
Bytes RoundTrip(LhaEncoder& encoder, const Bytes& input, unsigned dict_bits, size_t chunk = 0,
                Lh5TestDecoder* decoder_out = nullptr) {
  // Without a limit even random input is packed to its end, so unpackable must stay false whatever
  // the size.
  const Encoded e = EncodeLha(encoder, input, kUnlimited, chunk);
  EXPECT_FALSE(e.outcome.unpackable);
  EXPECT_FALSE(e.outcome.write_failed);
  EXPECT_EQ(e.outcome.bytes_read, input.size());
  EXPECT_EQ(e.outcome.compressed_bytes, e.packed.size());
  EXPECT_EQ(e.outcome.crc, ComputeCrc16(input));
  Lh5TestDecoder local;
  // A caller that passes its own decoder can look at the blocks it recorded after the call.
  Lh5TestDecoder& decoder = decoder_out != nullptr ? *decoder_out : local;
  const auto decoded = decoder.Decode(e.packed, input.size(), dict_bits);
  EXPECT_TRUE(decoded.has_value());
  if (decoded) {
    // Compared inside EXPECT_TRUE, so a mismatch does not print both buffers, which run to
    // megabytes.
    EXPECT_TRUE(*decoded == input) << "decoded differs";
  }
  return e.packed;
}

TEST(Lh5Encoder, RoundTripsInputsOfEveryShape) {
  struct Case {
    const char* name;
    Bytes input;
    double max_ratio;  // packed size over input size, at most
  };
  // Lengths around 2 * 8192 - 256 = 16128 lie on both sides of a window move. The periods do the
  // same for the farthest match: at 8191 the repeat is found and the output must shrink to a
  // fifth, at 8192 it is out of reach and the output may even grow. A ratio of 100 sets tiny
  // inputs free, as block headers outweigh them.
  const Case cases[] = {
      {"empty", {}, 100},
      {"one byte", {'x'}, 100},
      {"two bytes", {'x', 'y'}, 100},
      {"three equal bytes", ToBytes("aaa"), 100},
      {"a short repeat", ToBytes("abcabcabcabcabc"), 100},
      {"text", TextBytes(300000, 1), 0.40},
      {"one byte value, 100 KB", Bytes(100000, 0x41), 0.01},
      {"zeros, exactly 8192", Bytes(8192, 0), 0.02},
      {"text, exactly 16384", TextBytes(16384, 2), 0.5},
      {"text, one window move less one", TextBytes(2 * 8192 - 256 - 1, 3), 0.5},
      {"text, one window move", TextBytes(2 * 8192 - 256, 4), 0.5},
      {"text, one window move and one", TextBytes(2 * 8192 - 256 + 1, 5), 0.5},
      {"period 8190", PeriodicBytes(60000, 8190, 6), 0.2},
      {"period 8191", PeriodicBytes(60000, 8191, 7), 0.2},
      {"period 8192 (just out of reach)", PeriodicBytes(40000, 8192, 8), 1.2},
      {"period 1", PeriodicBytes(5000, 1, 9), 0.05},
      {"period 257", PeriodicBytes(50000, 257, 10), 0.05},
      {"random", RandomBytes(50000, 11), 1.2},
      {"mixed", MixedBytes(400000, 12), 0.6},
  };
  // One encoder serves all rows, so state left over from one input would show up in the next.
  LhaEncoder encoder;
  ASSERT_EQ(encoder.Setup(), LhaEncodeMethod::kLh5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = RoundTrip(encoder, c.input, kLh5Bits);
    // The bound for an empty input would be 0 bytes, whatever the ratio.
    if (!c.input.empty()) {
      EXPECT_LE(static_cast<double>(packed.size()), c.max_ratio * static_cast<double>(c.input.size()));
    }
  }
}

TEST(Lh5Encoder, OutputDoesNotDependOnHowTheInputArrives) {
  const Bytes input = MixedBytes(70000, 21);
  LhaEncoder encoder;
  ASSERT_EQ(encoder.Setup(), LhaEncodeMethod::kLh5);
  // The reference for the loop. Every chunk size must give the same bytes, not merely something
  // that decodes to the same input.
  const Bytes whole = RoundTrip(encoder, input, kLh5Bits);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{8192}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    EXPECT_TRUE(RoundTrip(encoder, input, kLh5Bits, chunk) == whole);
  }
  // A second run of the same encoder starts afresh.
  EXPECT_TRUE(RoundTrip(encoder, input, kLh5Bits) == whole);
}

TEST(Lh5Encoder, IdenticalBytesGiveOneSymbolBlocks) {
  // Blocks hold a few thousand 256-byte matches; after the first (which has
  // the literal), whole blocks of one match length at distance 1 follow.
  const Bytes input(4u << 20, 0x5A);
  LhaEncoder encoder;
  ASSERT_EQ(encoder.Setup(), LhaEncodeMethod::kLh5);
  Lh5TestDecoder decoder;
  RoundTrip(encoder, input, kLh5Bits, 0, &decoder);
  // Asserted because blocks 0 and 1 are read below. A third block also means that block 1 is a
  // full one and not the remainder at the end.
  ASSERT_GE(decoder.blocks.size(), 3u);
  // The first block holds the literal as well as match lengths, so its code has more than one
  // symbol.
  EXPECT_FALSE(decoder.blocks[0].one_character);
  EXPECT_TRUE(decoder.blocks[1].one_character);
  EXPECT_TRUE(decoder.blocks[1].one_position);
}

TEST(Lh5Encoder, StopsWhenThePackedDataWouldNotBeSmaller) {
  struct Case {
    const char* name;
    Bytes input;
    bool unpackable;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"two bytes", {'a', 'b'}, true},
      {"random", RandomBytes(40000, 41), true},
      {"text", TextBytes(40000, 42), false},
  };
  LhaEncoder encoder;
  ASSERT_EQ(encoder.Setup(), LhaEncodeMethod::kLh5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedSource source(c.input);
    VectorSink sink;
    // The limit is the input's own size, and the output has to stay below it. An empty input can
    // never do that and counts as unpackable.
    const LhaEncodeOutcome out = LhaEncode(encoder, source, sink, c.input.size());
    EXPECT_EQ(out.unpackable, c.unpackable);
    EXPECT_FALSE(out.write_failed);
    if (c.unpackable) {
      // It stopped near the limit rather than compressing everything.
      EXPECT_LE(sink.bytes.size(), c.input.size() + 64);
    } else {
      EXPECT_LT(sink.bytes.size(), c.input.size());
      Lh5TestDecoder decoder;
      const auto decoded = decoder.Decode(sink.bytes, c.input.size(), kLh5Bits);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(*decoded == c.input);
    }
  }
}

TEST(Lh5Encoder, ShortOfMemoryItFallsBackToLh4) {
  const Bytes input = MixedBytes(60000, 51);
  LhaEncoder encoder;
  fault::Arm(fault::Op::kAlloc, 0);  // count only
  ASSERT_EQ(encoder.Setup(), LhaEncodeMethod::kLh5);
  // The count from an undisturbed Setup tells the loop below how many allocations there are to
  // fail.
  const int allocations = fault::Seen(fault::Op::kAlloc);
  ASSERT_GE(allocations, 3);
  // Buffers of the 8 KB dictionary: every failure gives lh4, except the
  // block buffer's, which is tried again smaller.
  int lh5 = 0;
  int lh4 = 0;
  // Fails each allocation in turn, one per Setup, on the same encoder; a Setup must therefore also
  // recover from what the previous one left.
  for (int n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    fault::Arm(fault::Op::kAlloc, n);
    const LhaEncodeMethod method = encoder.Setup();
    // Disarmed before anything is encoded, so that the fault hits Setup alone.
    fault::Reset();
    // One failed allocation must never leave the encoder without a method.
    ASSERT_NE(method, LhaEncodeMethod::kNone);
    if (method == LhaEncodeMethod::kLh4) {
      ++lh4;
      Lh5TestDecoder decoder;
      const Encoded e = EncodeLha(encoder, input, kUnlimited);
      const auto decoded = decoder.Decode(e.packed, input.size(), kLh4Bits);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(*decoded == input);
    } else {
      ++lh5;
      RoundTrip(encoder, input, kLh5Bits);
    }
  }
  // With five allocations, for example, this means lh5 once and lh4 four times.
  EXPECT_EQ(lh5, 1);  // the block buffer
  EXPECT_EQ(lh4, allocations - 1);
  fault::Reset();
}

TEST(Lh5Encoder, ASmallerBlockBufferWritesMoreBlocks) {
  const Bytes input = TextBytes(1000000, 61);
  LhaEncoder encoder;
  ASSERT_EQ(encoder.Setup(), LhaEncodeMethod::kLh5);
  Lh5TestDecoder full;
  RoundTrip(encoder, input, kLh5Bits, 0, &full);
  // The block buffer is the one allocation whose failure keeps lh5.
  fault::Arm(fault::Op::kAlloc, 0);
  encoder.Setup();
  const int allocations = fault::Seen(fault::Op::kAlloc);
  for (int n = 1; n <= allocations; ++n) {
    fault::Arm(fault::Op::kAlloc, n);
    // Leaving the loop here keeps the encoder as this Setup made it: still lh5, but with the
    // smaller block buffer.
    if (encoder.Setup() == LhaEncodeMethod::kLh5) break;
  }
  fault::Reset();
  // Catches a loop that ran out without finding that allocation, which would leave the encoder at
  // lh4.
  ASSERT_EQ(encoder.method(), LhaEncodeMethod::kLh5);
  Lh5TestDecoder smaller;
  RoundTrip(encoder, input, kLh5Bits, 0, &smaller);
  // A smaller buffer fills sooner, so the same input is cut into more blocks.
  EXPECT_GT(smaller.blocks.size(), full.blocks.size());
}

TEST(Lh5Encoder, AFailedWriteStopsTheEncoder) {
  const Bytes input = TextBytes(200000, 71);
  LhaEncoder encoder;
  ASSERT_EQ(encoder.Setup(), LhaEncodeMethod::kLh5);
  for (size_t fail_at : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(fail_at);
    ChunkedSource source(input);
    VectorSink sink(fail_at);
    // Unlimited, so that only the failed write can end the run early.
    const LhaEncodeOutcome out = encoder.Encode(source, sink, input.size(), kUnlimited);
    EXPECT_TRUE(out.write_failed);
    EXPECT_FALSE(out.unpackable);
    EXPECT_EQ(sink.writes, fail_at);  // nothing tried after the failure
    // The encoder must also stop reading, not go through the rest of the input for nothing.
    EXPECT_LT(out.bytes_read, input.size());
  }
}

TEST(Lh5Encoder, LhasaDecodesWhatItMakes) {
  if (!HaveLhasa()) GTEST_SKIP() << "lhasa is not installed";
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"text", TextBytes(200000, 81)},
      {"mixed", MixedBytes(300000, 82)},
      {"runs", Bytes(3u << 20, 0)},
      {"one byte", {'q'}},
      {"text, one window move and one", TextBytes(2 * 8192 - 256 + 1, 83)},
      {"period 8191, the farthest match", PeriodicBytes(60000, 8191, 84)},
      {"random", RandomBytes(40000, 85)},
  };
  ScratchDir dir;
  // Both methods get the same inputs. A period of 8191 lies beyond the 4096 bytes of lh4, which
  // must then do without those matches and still decode.
  for (bool lh4 : {false, true}) {
    LhaEncoder encoder;
    // The first allocation is one whose failure gives lh4, which the assertion below confirms.
    if (lh4) fault::Arm(fault::Op::kAlloc, 1);
    const LhaEncodeMethod method = encoder.Setup();
    fault::Reset();
    ASSERT_EQ(method, lh4 ? LhaEncodeMethod::kLh4 : LhaEncodeMethod::kLh5);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lh4 ? " lh4" : " lh5"));
      const Encoded e = EncodeLha(encoder, c.input, kUnlimited);
      const std::string archive = dir.Sub("packed.lzh");
      LhaTestEntry entry;
      entry.level = 0;
      entry.method = lh4 ? "-lh4-" : "-lh5-";
      entry.name = "member.bin";
      entry.packed = e.packed;
      // Size and checksum in the header come from the input and the encoder's outcome, so lhasa's
      // test also checks the CRC the encoder computed.
      entry.original = static_cast<uint32_t>(c.input.size());
      entry.crc = e.outcome.crc;
      WriteFile(archive, LhaTestArchive({entry}));
      EXPECT_TRUE(LhasaTests(archive));
      // Compares the bytes themselves, beyond the verdict of the archive test above.
      EXPECT_TRUE(LhasaPrint(archive, "member.bin") == c.input);
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
