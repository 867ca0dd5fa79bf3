#include "zip/explode.h"

#include <array>

#include "codec/huffman_table.h"
#include "codec/window_copy.h"

namespace kvarc {
namespace {

static_assert(IsHistoryWindowSize(kExplodeWindowSize));

constexpr uint16_t kLargeDictionaryFlag = 0x0002;  // general purpose bit 1
constexpr uint16_t kLiteralTreeFlag = 0x0004;      // general purpose bit 2

constexpr unsigned kLiteralCodes = 256;
constexpr unsigned kLengthCodes = 64;
constexpr unsigned kDistanceCodes = 64;
constexpr unsigned kLiteralLookupBits = 9;
constexpr unsigned kLengthLookupBits = 7;
// Wider distance lookups pay off only for larger members.
constexpr int64_t kWideDistanceMemberSize = 200000;
constexpr unsigned kNarrowDistanceLookupBits = 7;
constexpr unsigned kWideDistanceLookupBits = 8;
// Length code 63 is followed by 8 more bits of length.
constexpr unsigned kLongestLengthCode = 63;
constexpr uint8_t kLongLengthExtraBits = 8;

constexpr std::array<HuffmanSymbol, kLiteralCodes> kLiteralSymbols = [] {
  std::array<HuffmanSymbol, kLiteralCodes> s{};
  for (unsigned i = 0; i < kLiteralCodes; ++i) s[i] = {HuffmanOp::kLiteral, static_cast<uint16_t>(i)};
  return s;
}();

// Lengths start at 3 with a literal tree, at 2 without.
constexpr std::array<HuffmanSymbol, kLengthCodes> MakeLengthSymbols(unsigned base) {
  std::array<HuffmanSymbol, kLengthCodes> s{};
  for (unsigned i = 0; i < kLengthCodes; ++i) {
    s[i] = {i == kLongestLengthCode ? kLongLengthExtraBits : uint8_t{0}, static_cast<uint16_t>(base + i)};
  }
  return s;
}
constexpr auto kLengthsWithLiteralTree = MakeLengthSymbols(3);
constexpr auto kLengthsWithoutLiteralTree = MakeLengthSymbols(2);
static_assert(kLengthsWithoutLiteralTree[63].value == 65 && kLengthsWithoutLiteralTree[63].op == 8);

// A distance code gives the high bits of distance - 1 above the low 7 bits
// (8192-byte dictionary) or 6 bits (4096-byte dictionary).
constexpr std::array<HuffmanSymbol, kDistanceCodes> MakeDistanceSymbols(unsigned low_bits) {
  std::array<HuffmanSymbol, kDistanceCodes> s{};
  for (unsigned i = 0; i < kDistanceCodes; ++i) s[i] = {0, static_cast<uint16_t>(1 + (i << low_bits))};
  return s;
}
constexpr auto kLargeDictionaryDistances = MakeDistanceSymbols(7);
constexpr auto kSmallDictionaryDistances = MakeDistanceSymbols(6);
static_assert(kLargeDictionaryDistances[63].value + 127 == 8192);

// Bits least significant first. Past the member's end every byte reads as
// all ones; the bytes asked for past the end are counted, so that the
// decoder can tell when it has used any of their bits.
class ImplodedBits {
 public:
  explicit ImplodedBits(ZipByteSource& in) : in_(in) {}

  void Need(unsigned n) {
    while (count_ < n) {
      int byte = in_.NextByte();
      if (byte < 0 || byte > 0xFF) {
        byte = 0xFF;
        ++past_end_;
      }
      buf_ |= static_cast<uint64_t>(byte) << count_;
      count_ += 8;
    }
  }
  uint32_t Read(unsigned n) {
    Need(n);
    const auto v = static_cast<uint32_t>(buf_ & Mask(n));
    Drop(n);
    return v;
  }
  // Implode codes are stored inverted: look up the complement of the bits.
  HuffmanEntry Decode(const HuffmanTableView& table) {
    Need(table.root_bits);
    HuffmanEntry e = table.entries[~buf_ & Mask(table.root_bits)];
    while (HuffmanOp::IsSubTable(e.op)) {
      Drop(e.bits);
      const unsigned bits = HuffmanOp::SubTableBits(e.op);
      Need(bits);
      e = table.entries[e.value + (~buf_ & Mask(bits))];
    }
    Drop(e.bits);
    return e;
  }
  // Bits from beyond the member's end have been used: the member's data was
  // not enough for what has been decoded.
  bool Overrun() const { return past_end_ * 8 > count_; }
  int64_t WholeBytesHeld() const { return count_ / 8; }

 private:
  static constexpr uint64_t Mask(unsigned n) { return (uint64_t{1} << n) - 1; }
  void Drop(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }

  ZipByteSource& in_;
  uint64_t buf_ = 0;
  int64_t count_ = 0;
  int64_t past_end_ = 0;
};

ExplodeResult FromBuild(HuffmanBuildResult r) {
  switch (r) {
    case HuffmanBuildResult::kOk: return ExplodeResult::kOk;
    case HuffmanBuildResult::kIncomplete: return ExplodeResult::kIncompleteTree;
    case HuffmanBuildResult::kOversubscribed: return ExplodeResult::kOversubscribedTree;
    case HuffmanBuildResult::kNoMemory: return ExplodeResult::kNoMemory;
    case HuffmanBuildResult::kInvalid: return ExplodeResult::kBadTreeDescription;
  }
  return ExplodeResult::kBadTreeDescription;
}

// A tree description: a byte giving the number of bytes that follow, less
// one; each of those gives a code length (low four bits, plus one) and how
// many consecutive symbols have it (high four bits, plus one).
ExplodeResult ReadTree(ImplodedBits& bits, std::span<const HuffmanSymbol> symbols, unsigned lookup_bits,
                       HuffmanTable& table) {
  std::array<uint8_t, kLiteralCodes> lengths{};
  const size_t size = symbols.size();
  const uint32_t bytes = bits.Read(8) + 1;
  size_t n = 0;
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t b = bits.Read(8);
    const size_t count = (b >> 4) + 1;
    if (count > size - n) return ExplodeResult::kBadTreeDescription;
    std::fill_n(lengths.begin() + static_cast<ptrdiff_t>(n), count, static_cast<uint8_t>((b & 0x0F) + 1));
    n += count;
  }
  if (n != size) return ExplodeResult::kBadTreeDescription;
  return FromBuild(table.Build(LsbFirstCodeSet(std::span<const uint8_t>(lengths.data(), size), symbols, lookup_bits)));
}

}  // namespace

ExplodeOutcome Explode(uint16_t local_flags, uint32_t compressed_size, uint32_t uncompressed_size,
                       ZipByteSource& in, ByteSink& out, std::span<uint8_t, kExplodeWindowSize> window) noexcept {
  const bool literal_tree = (local_flags & kLiteralTreeFlag) != 0;
  const bool large_dictionary = (local_flags & kLargeDictionaryFlag) != 0;
  const unsigned distance_lookup_bits =
      in.Unconsumed() > kWideDistanceMemberSize ? kWideDistanceLookupBits : kNarrowDistanceLookupBits;
  const unsigned low_distance_bits = large_dictionary ? 7 : 6;

  ImplodedBits bits(in);
  HuffmanTable literals;
  HuffmanTable lengths;
  HuffmanTable distances;
  ExplodeResult r = ExplodeResult::kOk;
  if (literal_tree) r = ReadTree(bits, kLiteralSymbols, kLiteralLookupBits, literals);
  if (r == ExplodeResult::kOk) {
    r = ReadTree(bits, literal_tree ? kLengthsWithLiteralTree : kLengthsWithoutLiteralTree, kLengthLookupBits,
                 lengths);
  }
  if (r == ExplodeResult::kOk) {
    r = ReadTree(bits, large_dictionary ? kLargeDictionaryDistances : kSmallDictionaryDistances,
                 distance_lookup_bits, distances);
  }
  if (r != ExplodeResult::kOk) return {r, 0};

  uint8_t* const w = window.data();
  uint32_t pos = 0;
  bool handed_over = false;  // until then the window holds nothing of this member
  auto advance = [&](uint32_t n) {
    pos += n;
    if (pos == kExplodeWindowSize) {
      out.Write(window);
      pos = 0;
      handed_over = true;
    }
  };
  uint32_t remaining = uncompressed_size;
  while (remaining > 0 && !bits.Overrun()) {
    if (bits.Read(1) != 0) {
      w[pos] = static_cast<uint8_t>(literal_tree ? bits.Decode(literals.view()).value : bits.Read(8));
      advance(1);
      --remaining;
      continue;
    }
    const uint32_t low = bits.Read(low_distance_bits);
    const uint32_t distance = bits.Decode(distances.view()).value + low;
    const HuffmanEntry l = bits.Decode(lengths.view());
    uint32_t length = l.value;
    if (l.op == kLongLengthExtraBits) length += bits.Read(kLongLengthExtraBits);
    remaining = remaining > length ? remaining - length : 0;
    while (length > 0) {
      const uint32_t piece = CopyWindowPiece(window, pos, distance, length, kExplodeWindowSize, !handed_over);
      length -= piece;
      advance(piece);
    }
  }
  out.Write(std::span<const uint8_t>(w, pos));

  // The member's bytes not consumed: not yet handed out (negative by the
  // requests past the end) plus the whole bytes still held.
  const int64_t unconsumed = in.Unconsumed() + bits.WholeBytesHeld();
  if (unconsumed != 0) return {ExplodeResult::kNotExact, int64_t{compressed_size} - unconsumed};
  return {ExplodeResult::kOk, 0};
}

}  // namespace kvarc
