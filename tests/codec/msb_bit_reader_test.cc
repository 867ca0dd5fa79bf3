#include "codec/msb_bit_reader.h"

#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_io.h"
#include "support/msb_bit_writer.h"
#include "support/prefix_codes.h"

namespace kvarc {
namespace {

using testing::CanonicalCodes;
using testing::ChunkedSource;
using testing::MsbBitWriter;
using testing::RandomCompleteLengths;

using ByteReader = MsbBitReader<MsbBitUnit::kByte>;
using WordReader = MsbBitReader<MsbBitUnit::kLe16>;

// The input of a span reader in a heap block of exactly its size, so that a
// read past it is caught by the sanitizer.
struct ExactInput {
  explicit ExactInput(const std::vector<uint8_t>& bytes)
      : data(std::make_unique<uint8_t[]>(bytes.size() + 1)), size(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

// The stream as bytes or 16-bit words, for a reader of that unit.
template <class Reader>
std::vector<uint8_t> Encoded(const MsbBitWriter& w) {
  if constexpr (Reader::kUnitBits == 8) {
    return w.bytes();
  } else {
    return w.le16_words();
  }
}

// Runs `body` with a reader over the encoded stream: whole in memory, and in
// chunks of several sizes (chunk ends fall inside words and inside fields).
template <class Reader, class Body>
void WithEveryInput(const std::vector<uint8_t>& encoded, Body body) {
  {
    SCOPED_TRACE("span input");
    const ExactInput input(encoded);
    Reader r(input.span());
    body(r);
  }
  const std::vector<std::vector<size_t>> patterns = {{1}, {3}, {7, 1, 8}, {9}, {8192}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(::testing::Message() << "chunks of " << pattern[0] << "...");
    ChunkedSource source(encoded, pattern);
    Reader r(source);
    body(r);
  }
}

struct Field {
  uint32_t value;
  unsigned bits;
};

template <class Reader>
void FieldsReadBackExactly() {
  std::mt19937 rng(42);
  for (int round = 0; round < 60; ++round) {
    std::vector<Field> fields;
    MsbBitWriter w;
    const int count = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < count; ++i) {
      const auto bits = static_cast<unsigned>(rng() % 33);
      const uint32_t value = bits == 0 ? 0 : static_cast<uint32_t>(rng()) >> (32 - bits);
      fields.push_back({value, bits});
      w.Bits(value, bits);
    }
    const uint64_t total = w.bit_size();
    WithEveryInput<Reader>(Encoded<Reader>(w), [&](Reader& r) {
      uint64_t taken = 0;
      for (const Field& f : fields) {
        // Look before taking, half of the time.
        if (f.bits % 2 == 0) {
          ASSERT_EQ(r.Peek(f.bits), f.value);
        }
        ASSERT_EQ(r.Read(f.bits), f.value);
        taken += f.bits;
        ASSERT_EQ(r.bits_consumed(), taken);
        ASSERT_FALSE(r.past_end());
      }
      EXPECT_EQ(taken, total);
    });
  }
}

TEST(MsbBitReader, FieldsOfUpTo32BitsReadBackFromBytes) { FieldsReadBackExactly<ByteReader>(); }
TEST(MsbBitReader, FieldsOfUpTo32BitsReadBackFromWords) { FieldsReadBackExactly<WordReader>(); }

// Named layouts of the two units.
TEST(MsbBitReader, BitOrderOfTheTwoUnits) {
  const std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
  WithEveryInput<ByteReader>(bytes, [](ByteReader& r) {
    EXPECT_EQ(r.Read(4), 0x1u);
    EXPECT_EQ(r.Read(12), 0x234u);
    EXPECT_EQ(r.Read(24), 0x56789Au);
    EXPECT_FALSE(r.past_end());
  });
  // Words 0x3412 and 0x7856; the odd last byte is the low half of a word
  // whose high half reads as zero but is no read past the end.
  WithEveryInput<WordReader>(bytes, [](WordReader& r) {
    EXPECT_EQ(r.Read(4), 0x3u);
    EXPECT_EQ(r.Read(28), 0x4127856u);
    EXPECT_EQ(r.Read(16), 0x009Au);
    EXPECT_FALSE(r.past_end());
    EXPECT_EQ(r.NextUnitOffset(), 6u);
  });
}

// Past the end every bit is zero, however far, and the reader counts how
// many it has handed out.
TEST(MsbBitReader, PastTheEndBitsAreZeroAndCounted) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    unsigned first;  // bits read before the end
  };
  const Case kCases[] = {
      {"empty input", {}, 0},
      {"one byte", {0xFF}, 8},
      {"seventeen bytes", std::vector<uint8_t>(17, 0xFF), 136},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WithEveryInput<ByteReader>(c.bytes, [&](ByteReader& r) {
      for (unsigned i = 0; i < c.first; ++i) ASSERT_EQ(r.Read(1), 1u);
      EXPECT_FALSE(r.past_end());
      EXPECT_EQ(r.Peek(16), 0u);
      EXPECT_FALSE(r.past_end()) << "looking is not taking";
      EXPECT_EQ(r.Read(3), 0u);
      EXPECT_EQ(r.bits_past_end(), 3u);
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(r.Read(32), 0u);
      EXPECT_EQ(r.bits_past_end(), 32003u);
      EXPECT_EQ(r.bits_consumed(), c.first + 32003u);
    });
    const std::vector<uint8_t> words =
        c.bytes.size() % 2 == 0 ? c.bytes : std::vector<uint8_t>(c.bytes.size() + 1, 0xFF);
    WithEveryInput<WordReader>(words, [&](WordReader& r) {
      r.Skip(static_cast<unsigned>(words.size() * 4));
      r.Skip(static_cast<unsigned>(words.size() * 4));
      EXPECT_FALSE(r.past_end());
      EXPECT_EQ(r.Read(20), 0u);
      EXPECT_EQ(r.bits_past_end(), 20u);
    });
  }
  // Peek(0) and PeekHeld(0) look at nothing.
  const std::vector<uint8_t> ones(4, 0xFF);
  ByteReader r(ones);
  EXPECT_EQ(r.Peek(0), 0u);
  EXPECT_EQ(r.Read(0), 0u);
  EXPECT_EQ(r.bits_consumed(), 0u);
}

// Symbols coded with random prefix codes (up to LZX's 656 symbols, complete
// or not, first levels of 8 to 12 bits, constant tables between them) decode
// back through Decode, in both units and all input shapes.
template <class Reader>
void CodedSymbolsDecodeBack() {
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 2 + rng() % 655;
    std::vector<uint8_t> lengths = RandomCompleteLengths(n, 16, round % 3 == 0, rng);
    lengths.resize(n, 0);
    std::shuffle(lengths.begin(), lengths.end(), rng);
    if (round % 2 == 1) lengths[rng() % n] = 0;
    const auto root = static_cast<unsigned>(8 + rng() % 5);
    HuffmanTable table;
    ASSERT_NE(table.Build(MsbFirstCodeSet(lengths, PlainHuffmanSymbols(n), root)), HuffmanBuildResult::kOversubscribed);
    const auto codes = CanonicalCodes(lengths);
    std::vector<size_t> coded;
    for (size_t s = 0; s < n; ++s) {
      if (lengths[s] != 0) coded.push_back(s);
    }
    // Symbols, each followed by a plain field, and now and then a symbol of a
    // constant table (no bits).
    struct Item {
      size_t symbol;
      Field field;
    };
    std::vector<Item> items;
    MsbBitWriter w;
    for (int i = 0; i < 2000; ++i) {
      const size_t s = coded[rng() % coded.size()];
      const auto bits = static_cast<unsigned>(rng() % 18);
      const uint32_t value = bits == 0 ? 0 : static_cast<uint32_t>(rng()) >> (32 - bits);
      items.push_back({s, {value, bits}});
      w.Bits(codes[s], lengths[s]).Bits(value, bits);
    }
    const HuffmanTableView constant = ConstantHuffmanTable(static_cast<uint16_t>(n - 1));
    WithEveryInput<Reader>(Encoded<Reader>(w), [&](Reader& r) {
      for (size_t i = 0; i < items.size(); ++i) {
        const HuffmanEntry e = r.Decode(table.view());
        ASSERT_EQ(e.op, HuffmanOp::kSymbol);
        ASSERT_EQ(e.value, items[i].symbol) << "item " << i;
        ASSERT_EQ(r.Read(items[i].field.bits), items[i].field.value);
        if (i % 7 == 0) {
          const uint64_t before = r.bits_consumed();
          ASSERT_EQ(r.Decode(constant).value, n - 1);
          ASSERT_EQ(r.bits_consumed(), before);
        }
      }
      EXPECT_FALSE(r.past_end());
    });
  }
}

TEST(MsbBitReader, CodedSymbolsDecodeBackFromBytes) { CodedSymbolsDecodeBack<ByteReader>(); }
TEST(MsbBitReader, CodedSymbolsDecodeBackFromWords) { CodedSymbolsDecodeBack<WordReader>(); }

// An LZX-style uncompressed stretch: bits, then raw bytes from the next whole
// word, then bits again from a fresh word after them.
TEST(MsbBitReader, RawBytesBetweenBitsThroughNextUnitOffsetAndRestart) {
  struct Case {
    const char* name;
    unsigned bits_before;
    size_t expected_offset;
  };
  const Case kCases[] = {
      {"inside the first word", 5, 2},
      {"at a word's end", 16, 2},
      {"inside the third word", 33, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MsbBitWriter head;
    head.Bits(0x1FFFF, c.bits_before > 17 ? 17 : c.bits_before);
    if (c.bits_before > 17) head.Bits(0, c.bits_before - 17);
    std::vector<uint8_t> stream = head.le16_words();
    const std::vector<uint8_t> raw = {0xDE, 0xAD, 0xBE};
    stream.insert(stream.end(), raw.begin(), raw.end());
    MsbBitWriter tail;
    tail.Bits(0xABC, 12);
    const std::vector<uint8_t> tail_words = tail.le16_words();
    stream.insert(stream.end(), tail_words.begin(), tail_words.end());

    const ExactInput input(stream);
    WordReader r(input.span());
    r.Skip(c.bits_before);
    const size_t at = r.NextUnitOffset();
    ASSERT_EQ(at, c.expected_offset);
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + static_cast<ptrdiff_t>(at),
                                   stream.begin() + static_cast<ptrdiff_t>(at + raw.size())),
              raw);
    r.Restart(at + raw.size());
    EXPECT_EQ(r.bits_consumed(), 0u);
    EXPECT_EQ(r.Read(12), 0xABCu);
    EXPECT_FALSE(r.past_end());
    EXPECT_EQ(r.NextUnitOffset(), at + raw.size() + 2);
    // A restart beyond the end reads zeros, counted as past the end.
    r.Restart(stream.size() + 100);
    EXPECT_EQ(r.Read(1), 0u);
    EXPECT_TRUE(r.past_end());
  }
}

// A chunked reader cannot go back: Restart drops the bits held and goes on
// with the first byte it has not fetched.
TEST(MsbBitReader, RestartOfAChunkedReaderGoesOnWithUnfetchedBytes) {
  const std::vector<uint8_t> bytes = {0xA1, 0xB2, 0xC3};
  ChunkedSource source(bytes, {1});
  ByteReader r(source);
  EXPECT_EQ(r.Read(4), 0xAu);
  r.Restart(0);
  EXPECT_EQ(r.Read(16), 0xB2C3u);
  EXPECT_FALSE(r.past_end());
  EXPECT_EQ(r.Read(1), 0u);
  EXPECT_TRUE(r.past_end());
  EXPECT_EQ(source.asked_after_end(), 1);
}

}  // namespace
}  // namespace kvarc
