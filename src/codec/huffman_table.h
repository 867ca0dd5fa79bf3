// Decoding tables for canonical prefix codes, shared by every decoder that
// reads Huffman codes: inflate and explode (least significant bit first), the
// LHA, LZX and Quantum decoders (most significant bit first).
//
// The codes are canonical (RFC 1951 section 3.2.2): shorter codes first, codes
// of one length in increasing symbol order, each code the previous one plus
// one, shifted left when the length grows. A code length is 1 to 16 bits; 0
// means the symbol has no code.
//
// A table is an array of HuffmanEntry. A decoder looks at the next
// `root_bits` input bits (without taking them), as an index in the table's
// bit order (HuffmanBitOrder), and finds an entry:
//
//   entry = entries[next root_bits bits]
//   while (HuffmanOp::IsSubTable(entry.op)) {
//     take entry.bits bits                          // == the level's width
//     entry = entries[entry.value + next HuffmanOp::SubTableBits(entry.op) bits]
//   }
//   take entry.bits bits                            // the rest of the code
//   // entry.op and entry.value say what the code stands for
//
// A whole lookup never looks at more than 16 bits, so a reader that holds 16
// bits before the first step needs no check inside the loop (MsbBitReader's
// Decode does exactly this). A code longer than a level continues in a
// sub-table; every level lies in the one array, the first at offset 0.
//
// Typical uses:
//
//   // deflate: least significant bit first, widths fitted to the codes.
//   table.Build(LsbFirstCodeSet(lengths, kLiteralSymbols, 9, 256));
//
//   // LHA's c_table: most significant bit first, a 12-bit first level
//   // whatever the codes, symbol numbers as values, code space no code covers
//   // decoding as symbol 0 (as a code of c_len[0] bits).
//   BuildHuffmanTableInto(MsbFirstCodeSet(c_len, PlainHuffmanSymbols(510), 12,
//                                         {{HuffmanOp::kSymbol, 0}, c_len[0]}),
//                         c_storage, c_table);
//   ... bits.Decode(c_table).value ...
//
//   // LHA's trees sent with a count of zero and LZX's all-zero codes: one
//   // symbol, no bits.
//   HuffmanTableView t = ConstantHuffmanTable(v);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kvarc {

// What an entry stands for (its op). 0 to 16: a length or distance whose base
// is the entry's value, followed by that many extra bits (deflate, explode;
// Deflate64's longest length takes 16). A decoder holding the code's bits and
// its extra bits takes both at once: value + ((bits & Mask(bits + op)) >> bits).
// kSymbol (== kLiteral): the value is the symbol itself (for deflate's
// literal/length code, a literal byte). Above kSymbol and below kInvalid: a
// sub-table of (op - kSymbol) bits at offset value.
struct HuffmanOp {
  static constexpr uint8_t kMaxExtraBits = 16;
  static constexpr uint8_t kEndOfBlock = 17;
  static constexpr uint8_t kLiteral = 18;
  static constexpr uint8_t kSymbol = kLiteral;
  static constexpr uint8_t kInvalid = 99;

  static constexpr uint8_t SubTable(unsigned bits) { return static_cast<uint8_t>(kLiteral + bits); }
  static constexpr bool IsSubTable(uint8_t op) { return op > kLiteral && op != kInvalid; }
  static constexpr unsigned SubTableBits(uint8_t op) { return op - kLiteral; }
};

struct HuffmanEntry {
  uint8_t bits;    // input bits the code takes at this level (at most the level's width)
  uint8_t op;      // HuffmanOp
  uint16_t value;  // literal byte, symbol, base, or sub-table offset
};

// What a symbol decodes to (its entry's op and value).
struct HuffmanSymbol {
  uint8_t op;
  uint16_t value;
};

// Codes are at most 16 bits long (deflate uses 15, implode, LHA and LZX 16).
inline constexpr unsigned kMaxHuffmanCodeBits = 16;
// The largest alphabet: LZX's main code with a 2 MB window (256 + 8 x 50).
// LHA's character code has 510 symbols, deflate's literal/length code 288.
inline constexpr size_t kMaxHuffmanSymbols = 656;
// Sub-table offsets are 16-bit entry values.
inline constexpr size_t kMaxHuffmanEntries = 65536;

// The order in which a stream delivers a code's bits, and so how the next
// input bits form a table index.
enum class HuffmanBitOrder : uint8_t {
  // Deflate and implode (RFC 1951 section 3.1.1): bits are taken from the
  // least significant end of the bit buffer, the code's first bit first. The
  // index is the next bits with the first of them as its lowest bit.
  kLsbFirst = 0,
  // LHA, LZX and Quantum: the index is the next bits with the first of them as
  // its highest bit (the top of a left-aligned bit buffer).
  kMsbFirst = 1,
};

// How wide the first level is.
enum class HuffmanRootWidth : uint8_t {
  // lookup_bits, raised to the shortest code's length and lowered to the
  // longest's (so a lookup reads no further ahead than some code needs), and
  // no wider than the end-of-block code when end_of_block is set. Deflate's.
  kFitToCodes = 0,
  // Exactly lookup_bits (1 to 16) whatever the codes; an empty set has 0.
  // For decoders whose reader always holds enough bits, with a constant mask.
  kExact = 1,
};

// What a lookup finds in code space that no code covers (an incomplete set):
// `what`, as if it were a code of `length` bits. A lookup never takes more
// bits at a level than the level's width, nor fewer than none: at the first
// level the fill takes min(length, root_bits) bits; in a sub-table that starts
// after s bits and is w bits wide, it takes min(max(length - s, 0), w). The
// default is an invalid entry that takes no bits. A decoder that must tell a
// fill from a real code can give it an op of its own.
struct HuffmanFill {
  HuffmanSymbol what{HuffmanOp::kInvalid, 0};
  uint8_t length = 0;
};

struct HuffmanCodeSet {
  std::span<const uint8_t> lengths;        // per symbol, 0 = no code; at most kMaxHuffmanSymbols
  std::span<const HuffmanSymbol> symbols;  // what each symbol decodes to; missing ones are invalid
  unsigned lookup_bits = 0;                // requested width of the first level
  // For literal/length codes read from a stream that may end right after the
  // final end-of-block code: no level reaches past that code's length, so a
  // lookup never asks for input beyond it. Negative: no such rule.
  int end_of_block = -1;
  HuffmanBitOrder order = HuffmanBitOrder::kLsbFirst;
  HuffmanRootWidth root = HuffmanRootWidth::kFitToCodes;
  HuffmanFill uncovered;
  // Deflate and implode accept an incomplete set whose longest code is one
  // bit (a single one-bit code, RFC 1951 section 3.2.7): with this set such a
  // set builds with kOk instead of kIncomplete.
  bool accept_lone_one_bit_code = false;
};

// The sets of deflate and implode streams: least significant bit first,
// first levels fitted to the codes, a lone one-bit code accepted, gaps
// invalid; end_of_block as above.
constexpr HuffmanCodeSet LsbFirstCodeSet(std::span<const uint8_t> lengths, std::span<const HuffmanSymbol> symbols,
                                         unsigned lookup_bits, int end_of_block = -1) {
  return {.lengths = lengths,
          .symbols = symbols,
          .lookup_bits = lookup_bits,
          .end_of_block = end_of_block,
          .order = HuffmanBitOrder::kLsbFirst,
          .root = HuffmanRootWidth::kFitToCodes,
          .uncovered = {},
          .accept_lone_one_bit_code = true};
}

// The sets of LHA, LZX and Quantum streams: most significant bit first, a
// first level of exactly root_bits (1 to 16), gaps decoding as `uncovered`
// (invalid by default), every incomplete set reported as kIncomplete.
constexpr HuffmanCodeSet MsbFirstCodeSet(std::span<const uint8_t> lengths, std::span<const HuffmanSymbol> symbols,
                                         unsigned root_bits, HuffmanFill uncovered = {}) {
  return {.lengths = lengths,
          .symbols = symbols,
          .lookup_bits = root_bits,
          .end_of_block = -1,
          .order = HuffmanBitOrder::kMsbFirst,
          .root = HuffmanRootWidth::kExact,
          .uncovered = uncovered,
          .accept_lone_one_bit_code = false};
}

enum class HuffmanBuildResult : int {
  kOk = 0,              // complete (or empty, or a lone one-bit code where accepted)
  kIncomplete = 1,      // code space left uncovered; the table is built, with the fill there
  kOversubscribed = 2,  // more codes of some length than the code space holds; nothing built
  kNoMemory = 3,        // the storage could not be had or is too small; nothing built
  kInvalid = 4,         // a length above 16, too many symbols or a bad width; nothing built
};

// What a code set needs: the result it will give, the first level's width and
// the number of entries of all levels (0 when nothing can be built). A set
// without any code is empty: root width 0, one entry, the fill (so every
// lookup takes no bits and finds the fill).
struct HuffmanPlan {
  HuffmanBuildResult result = HuffmanBuildResult::kOk;
  unsigned root_bits = 0;
  size_t entries = 0;
};

HuffmanPlan PlanHuffmanTable(const HuffmanCodeSet& set) noexcept;

// Lays the table out in storage, which must hold plan.entries entries (with
// less, or a plan that builds nothing, nothing is written).
void FillHuffmanTable(const HuffmanCodeSet& set, const HuffmanPlan& plan,
                      std::span<HuffmanEntry> storage) noexcept;

struct HuffmanTableView {
  const HuffmanEntry* entries = nullptr;
  unsigned root_bits = 0;
};

// A table that decodes every input as `symbol` ({kSymbol, symbol}) and takes
// no bits: LHA's trees sent with a count of zero, LZX's all-zero codes. Static
// storage; a symbol of kMaxHuffmanSymbols or more gives the invalid entry.
HuffmanTableView ConstantHuffmanTable(uint16_t symbol) noexcept;

// The identity: symbol i decodes to {kSymbol, i}, for decoders that want
// symbol numbers (count at most kMaxHuffmanSymbols).
std::span<const HuffmanSymbol> PlainHuffmanSymbols(size_t count) noexcept;

// Entries enough for any set of at most `symbols` codes that is not
// over-subscribed, complete or not, built with HuffmanRootWidth::kExact, a
// root_bits of 8 to 16 and no end_of_block rule, so that decoders can keep
// their tables in fixed arrays. Sub-tables are then one level deep, and each
// is either filled by codes of its shortest length (an entry per code) or
// holds the last code of that length (one such sub-table per length, at most
// 2^(16 - root_bits) entries). Below 8 bits sub-tables may nest; the bound is
// then the most any table can have.
constexpr size_t HuffmanTableBound(size_t symbols, unsigned root_bits) {
  if (root_bits < 8 || root_bits > kMaxHuffmanCodeBits) return kMaxHuffmanEntries;
  const size_t sub = size_t{1} << (kMaxHuffmanCodeBits - root_bits);
  const size_t bound = (size_t{1} << root_bits) + symbols + (kMaxHuffmanCodeBits - root_bits) * sub;
  return bound < kMaxHuffmanEntries ? bound : kMaxHuffmanEntries;
}

// Builds into caller storage without allocating: kNoMemory when the set needs
// more entries than the storage holds. With kOk and kIncomplete the view is
// set (an incomplete table is laid out, its gaps holding the fill); with any
// other result it is left as it was.
HuffmanBuildResult BuildHuffmanTableInto(const HuffmanCodeSet& set, std::span<HuffmanEntry> storage,
                                         HuffmanTableView& view) noexcept;

// A table whose storage comes from the allocator; a rebuild reuses the
// storage when it is large enough.
class HuffmanTable {
 public:
  // Builds the table (an incomplete one too). On kOversubscribed, kInvalid or
  // kNoMemory (the storage cannot be allocated) the table is left unbuilt:
  // built() is false.
  HuffmanBuildResult Build(const HuffmanCodeSet& set) noexcept;
  void Reset() noexcept;
  bool built() const noexcept { return view_.entries != nullptr; }
  HuffmanTableView view() const noexcept { return view_; }

 private:
  std::unique_ptr<HuffmanEntry[]> storage_;
  size_t capacity_ = 0;
  HuffmanTableView view_;
};

}  // namespace kvarc
