// Decoding tables for canonical prefix codes (RFC 1951 section 3.2.2), shared
// by inflate and explode.
//
// A table is looked up with the next `root_bits` input bits, least significant
// bit first (the order in which deflate and implode streams are read). A code
// longer than a level leads through a sub-table entry to the next level, which
// is indexed by the bits that follow. Every level of a table lies in one array:
// the first level at offset 0, sub-tables after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kvarc {

// What an entry stands for. 0 to 13: a length or distance whose base is the
// entry's value, followed by that many extra bits. Above kLiteral and below
// kInvalid: a sub-table of (op - kLiteral) bits at offset value.
struct HuffmanOp {
  static constexpr uint8_t kMaxExtraBits = 13;
  static constexpr uint8_t kEndOfBlock = 15;
  static constexpr uint8_t kLiteral = 16;
  static constexpr uint8_t kInvalid = 99;

  static constexpr uint8_t SubTable(unsigned bits) { return static_cast<uint8_t>(kLiteral + bits); }
  static constexpr bool IsSubTable(uint8_t op) { return op > kLiteral && op != kInvalid; }
  static constexpr unsigned SubTableBits(uint8_t op) { return op - kLiteral; }
};

struct HuffmanEntry {
  uint8_t bits;    // input bits the code takes at this level
  uint8_t op;      // HuffmanOp
  uint16_t value;  // literal byte, base, or sub-table offset
};

// What a symbol decodes to (its entry's op and value).
struct HuffmanSymbol {
  uint8_t op;
  uint16_t value;
};

// Codes are at most 16 bits long (deflate uses 15, implode 16).
inline constexpr unsigned kMaxHuffmanCodeBits = 16;
// The largest alphabet: the 288 literal/length symbols of deflate.
inline constexpr size_t kMaxHuffmanSymbols = 288;
// Sub-table offsets are 16-bit entry values.
inline constexpr size_t kMaxHuffmanEntries = 65536;

struct HuffmanCodeSet {
  std::span<const uint8_t> lengths;        // per symbol, 0 = no code; at most 16
  std::span<const HuffmanSymbol> symbols;  // what each symbol decodes to; missing ones are invalid
  unsigned lookup_bits = 0;                // requested width of the first level
  // For literal/length codes read from a stream that may end right after the
  // final end-of-block code: no level reaches past that code's length, so a
  // lookup never asks for input beyond it. Negative: no such rule.
  int end_of_block = -1;
};

enum class HuffmanBuildResult : int { kOk = 0, kIncomplete = 1, kOversubscribed = 2, kNoMemory = 3 };

// What a code set needs: the result it will give, the first level's width and
// the number of entries of all levels. With kOversubscribed nothing is built.
// An incomplete set is still laid out; its result is kOk when the longest code
// is one bit (a single one-bit code), kIncomplete otherwise. A set without any
// code is empty: root width 0, and every lookup finds an invalid entry.
struct HuffmanPlan {
  HuffmanBuildResult result = HuffmanBuildResult::kOk;
  unsigned root_bits = 0;
  size_t entries = 0;
};

HuffmanPlan PlanHuffmanTable(const HuffmanCodeSet& set) noexcept;

// Lays the table out in storage (at least plan.entries entries).
void FillHuffmanTable(const HuffmanCodeSet& set, const HuffmanPlan& plan,
                      std::span<HuffmanEntry> storage) noexcept;

struct HuffmanTableView {
  const HuffmanEntry* entries = nullptr;
  unsigned root_bits = 0;
};

// The view of an empty code set: one invalid entry, looked up with 0 bits.
HuffmanTableView EmptyHuffmanTable() noexcept;

// Builds into caller storage without allocating. A set that needs more
// entries than the storage holds gives kNoMemory; an incomplete set (longest
// code above one bit) gives kIncomplete without being laid out, since no
// caller decodes with such a table.
HuffmanBuildResult BuildHuffmanTableInto(const HuffmanCodeSet& set, std::span<HuffmanEntry> storage,
                                         HuffmanTableView& view) noexcept;

// A table whose storage comes from the allocator.
class HuffmanTable {
 public:
  // Builds the table (an incomplete one too); kNoMemory when the storage
  // cannot be allocated, with nothing kept.
  HuffmanBuildResult Build(const HuffmanCodeSet& set) noexcept;
  void Reset() noexcept;
  bool built() const noexcept { return view_.entries != nullptr; }
  HuffmanTableView view() const noexcept { return view_; }

 private:
  std::unique_ptr<HuffmanEntry[]> storage_;
  HuffmanTableView view_;
};

}  // namespace kvarc
