#include "codec/huffman_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/fault.h"

namespace kvarc {
namespace {

constexpr HuffmanEntry kInvalidEntry{0, HuffmanOp::kInvalid, 0};

// Entry i: symbol i, taking no bits; the last one is invalid.
constexpr std::array<HuffmanEntry, kMaxHuffmanSymbols + 1> kConstantEntries = [] {
  std::array<HuffmanEntry, kMaxHuffmanSymbols + 1> e{};
  for (size_t i = 0; i < kMaxHuffmanSymbols; ++i) e[i] = {0, HuffmanOp::kSymbol, static_cast<uint16_t>(i)};
  e[kMaxHuffmanSymbols] = kInvalidEntry;
  return e;
}();

constexpr std::array<HuffmanSymbol, kMaxHuffmanSymbols> kPlainSymbols = [] {
  std::array<HuffmanSymbol, kMaxHuffmanSymbols> s{};
  for (size_t i = 0; i < kMaxHuffmanSymbols; ++i) s[i] = {HuffmanOp::kSymbol, static_cast<uint16_t>(i)};
  return s;
}();

struct CodeStats {
  std::array<uint16_t, kMaxHuffmanCodeBits + 1> count{};  // codes of each length
  unsigned coded = 0;                                    // symbols that have a code
  unsigned min_len = 0;
  unsigned max_len = 0;
  unsigned eob_len = 0;  // length of the end-of-block code, 0: no rule
  // Code space no code takes, in units of a 16-bit code's share (Kraft's
  // inequality): 0 for a complete set, negative for an oversubscribed one.
  int32_t space_left = 0;
};

// False for a set no table can be built for (too many symbols, over-long
// codes, an exact first level wider than any code can be).
bool Gather(const HuffmanCodeSet& set, CodeStats& stats) {
  if (set.lengths.size() > kMaxHuffmanSymbols) return false;
  if (set.root == HuffmanRootWidth::kExact && set.lookup_bits > kMaxHuffmanCodeBits) return false;
  for (const uint8_t len : set.lengths) {
    if (len > kMaxHuffmanCodeBits) return false;
    ++stats.count[len];
  }
  stats.coded = static_cast<unsigned>(set.lengths.size()) - stats.count[0];
  for (unsigned len = 1; len <= kMaxHuffmanCodeBits; ++len) {
    if (stats.count[len] == 0) continue;
    if (stats.min_len == 0) stats.min_len = len;
    stats.max_len = len;
  }
  if (set.end_of_block >= 0 && static_cast<size_t>(set.end_of_block) < set.lengths.size()) {
    stats.eob_len = set.lengths[static_cast<size_t>(set.end_of_block)];
  }
  stats.space_left = int32_t{1} << kMaxHuffmanCodeBits;
  for (unsigned len = 1; len <= kMaxHuffmanCodeBits; ++len) {
    stats.space_left -= int32_t{stats.count[len]} << (kMaxHuffmanCodeBits - len);
  }
  return true;
}

constexpr unsigned Mask(unsigned bits) { return (1u << bits) - 1; }

// Every byte with its bits in reverse order.
constexpr std::array<uint8_t, 256> kReversedBytes = [] {
  std::array<uint8_t, 256> r{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned i = 0; i < 8; ++i) r[b] |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
  }
  return r;
}();
static_assert(kReversedBytes[0x01] == 0x80 && kReversedBytes[0x6A] == 0x56);

// The low `len` bits (at most 16) in reverse order.
unsigned Reverse(unsigned bits, unsigned len) {
  const unsigned reversed16 = unsigned{kReversedBytes[bits & 0xFF]} << 8 | kReversedBytes[(bits >> 8) & 0xFF];
  return reversed16 >> (16 - len);
}

// The `width` bits of a code that follow its first `start` bits, as an index
// in the table's bit order (start + width <= len). Codes are written most
// significant bit first (RFC 1951 section 3.1.1), so for a least significant
// bit first reader the first of those bits is the index's lowest.
unsigned Slice(unsigned code, unsigned len, unsigned start, unsigned width, HuffmanBitOrder order) {
  const unsigned bits = (code >> (len - start - width)) & Mask(width);
  return order == HuffmanBitOrder::kMsbFirst ? bits : Reverse(bits, width);
}

// The fill of a level that starts `start` bits into the code and is `width`
// bits wide (see HuffmanFill).
HuffmanEntry FillEntry(const HuffmanFill& fill, unsigned start, unsigned width) {
  const unsigned bits = fill.length > start ? std::min<unsigned>(fill.length - start, width) : 0;
  return {static_cast<uint8_t>(bits), fill.what.op, fill.what.value};
}

// Width of a sub-table that starts `start` bits into the code, opened for a
// code of `len` bits (the shortest of the codes below that prefix). It is no
// wider than the first level, ends no later than the end-of-block code when it
// starts before it, and grows only while the codes met so far leave part of
// the prefix's code space to longer codes.
unsigned SubTableBits(unsigned start, unsigned len, unsigned root_bits, const CodeStats& stats,
                      const std::array<uint16_t, kMaxHuffmanCodeBits + 1>& remaining) {
  unsigned cap = root_bits;
  if (stats.eob_len != 0 && start < stats.eob_len) cap = std::min(cap, stats.eob_len - start);
  unsigned bits = std::min(len - start, cap);
  if (bits < len - start) return bits;
  // Canonical codes of one length are consecutive, so the remaining codes of
  // the next lengths fill this prefix's space before any other prefix's.
  int left = (1 << bits) - remaining[start + bits];
  while (left > 0 && bits < cap && start + bits < stats.max_len) {
    ++bits;
    left = 2 * left - remaining[start + bits];
  }
  return bits;
}

// Writes a code's run of n entries (n a power of two): most runs are of one
// or two entries, which a general fill handles with more work than the
// stores.
inline void FillRun(HuffmanEntry* out, size_t n, HuffmanEntry entry) {
  if (n == 1) {
    *out = entry;
    return;
  }
  static_assert(sizeof(HuffmanEntry) == 4);
  uint32_t one;
  std::memcpy(&one, &entry, sizeof one);
  const uint64_t two = uint64_t{one} << 32 | one;
  for (size_t i = 0; i < n; i += 2) std::memcpy(out + i, &two, sizeof two);
}

struct Level {
  unsigned start = 0;   // bits of the code before this level
  unsigned bits = 0;    // width
  size_t offset = 0;    // of the level's first entry
  unsigned prefix = 0;  // the first `start` bits of the codes below it
};

// Places every code, in canonical order (shorter codes first, equal lengths in
// symbol order); with out == nullptr only counts. Returns the number of
// entries, 0 when a sub-table offset would not fit an entry's value or the
// entries would be more than `limit` (those written until then are left).
size_t LayOut(const HuffmanCodeSet& set, const CodeStats& stats, unsigned root_bits, HuffmanEntry* out,
              size_t limit = kMaxHuffmanEntries) {
  if ((size_t{1} << root_bits) > limit) return 0;
  std::array<uint16_t, kMaxHuffmanCodeBits + 1> next{};
  for (unsigned len = 1; len < kMaxHuffmanCodeBits; ++len) {
    next[len + 1] = static_cast<uint16_t>(next[len] + stats.count[len]);
  }
  std::array<uint16_t, kMaxHuffmanSymbols> sorted{};
  for (size_t sym = 0; sym < set.lengths.size(); ++sym) {
    if (const uint8_t len = set.lengths[sym]; len != 0) sorted[next[len]++] = static_cast<uint16_t>(sym);
  }

  const HuffmanBitOrder order = set.order;
  std::array<uint16_t, kMaxHuffmanCodeBits + 1> remaining = stats.count;
  std::array<Level, kMaxHuffmanCodeBits + 1> levels{};
  levels[0].bits = root_bits;
  unsigned depth = 1;
  size_t total = size_t{1} << root_bits;
  // The codes of a complete set cover every entry of every level: only the
  // levels of an incomplete one need the fill first.
  const bool fill = out != nullptr && stats.space_left != 0;
  if (fill) std::fill(out, out + total, FillEntry(set.uncovered, 0, root_bits));

  unsigned code = 0;
  unsigned code_len = stats.min_len;
  unsigned k = 0;
  if (out != nullptr && order == HuffmanBitOrder::kMsbFirst) {
    // The codes no longer than the first level, in canonical order, fill it
    // from its start, each a run of entries right after the previous one's.
    size_t at = 0;
    for (; k < stats.coded; ++k) {
      const uint16_t sym = sorted[k];
      const unsigned len = set.lengths[sym];
      if (len > root_bits) break;
      const HuffmanSymbol what =
          sym < set.symbols.size() ? set.symbols[sym] : HuffmanSymbol{HuffmanOp::kInvalid, 0};
      const size_t run = size_t{1} << (root_bits - len);
      FillRun(out + at, run, HuffmanEntry{static_cast<uint8_t>(len), what.op, what.value});
      at += run;
      --remaining[len];
    }
    if (k != 0) {
      // The next code, as a root_bits-bit prefix: the space taken so far.
      code = static_cast<unsigned>(at);
      code_len = root_bits;
    }
  }
  for (; k < stats.coded; ++k) {
    const uint16_t sym = sorted[k];
    const unsigned len = set.lengths[sym];
    code <<= len - code_len;
    code_len = len;

    unsigned level = 0;
    while (len > levels[level].start + levels[level].bits) {
      const unsigned start = levels[level].start + levels[level].bits;
      const unsigned prefix = code >> (len - start);
      if (level + 1 < depth && levels[level + 1].prefix == prefix) {
        ++level;
        continue;
      }
      const unsigned bits = SubTableBits(start, len, root_bits, stats, remaining);
      if (total + (size_t{1} << bits) > limit) return 0;
      const size_t offset = total;
      total += size_t{1} << bits;
      if (out != nullptr) {
        if (fill) std::fill(out + offset, out + total, FillEntry(set.uncovered, start, bits));
        const Level& up = levels[level];
        out[up.offset + Slice(code, len, up.start, up.bits, order)] =
            HuffmanEntry{static_cast<uint8_t>(up.bits), HuffmanOp::SubTable(bits), static_cast<uint16_t>(offset)};
      }
      levels[level + 1] = Level{start, bits, offset, prefix};
      depth = level + 2;
      ++level;
    }

    if (out != nullptr) {
      const Level& at = levels[level];
      const HuffmanSymbol what =
          sym < set.symbols.size() ? set.symbols[sym] : HuffmanSymbol{HuffmanOp::kInvalid, 0};
      const unsigned rest = len - at.start;  // the code's bits at this level
      const HuffmanEntry entry{static_cast<uint8_t>(rest), what.op, what.value};
      HuffmanEntry* const level_entries = out + at.offset;
      const unsigned tail = code & Mask(rest);
      if (order == HuffmanBitOrder::kMsbFirst) {
        // The code is the top bits of the index: a run of entries.
        FillRun(level_entries + (size_t{tail} << (at.bits - rest)), size_t{1} << (at.bits - rest), entry);
      } else {
        // The code is the low bits of the index: every 2^rest-th entry.
        for (size_t i = Reverse(tail, rest); i < (size_t{1} << at.bits); i += size_t{1} << rest) {
          level_entries[i] = entry;
        }
      }
    }
    --remaining[len];
    ++code;
  }
  return total;
}

unsigned RootBits(const HuffmanCodeSet& set, const CodeStats& stats) {
  if (set.root == HuffmanRootWidth::kExact) return set.lookup_bits;
  unsigned bits = std::clamp(set.lookup_bits, stats.min_len, stats.max_len);
  if (stats.eob_len != 0) bits = std::min(bits, stats.eob_len);
  return bits;
}

// The plan; with count false, without the layout's count of entries (which
// takes a pass over the codes of its own).
HuffmanPlan PlanWith(const HuffmanCodeSet& set, CodeStats& stats, bool count) {
  if (!Gather(set, stats)) return {HuffmanBuildResult::kInvalid, 0, 0};
  if (stats.coded == 0) return {HuffmanBuildResult::kOk, 0, 1};
  if (set.root == HuffmanRootWidth::kExact && set.lookup_bits == 0) return {HuffmanBuildResult::kInvalid, 0, 0};

  if (stats.space_left < 0) return {HuffmanBuildResult::kOversubscribed, 0, 0};
  HuffmanPlan plan;
  const bool accepted = set.accept_lone_one_bit_code && stats.max_len == 1;
  plan.result = stats.space_left > 0 && !accepted ? HuffmanBuildResult::kIncomplete : HuffmanBuildResult::kOk;
  plan.root_bits = RootBits(set, stats);
  if (!count) return plan;
  plan.entries = LayOut(set, stats, plan.root_bits, nullptr);
  if (plan.entries == 0) return {HuffmanBuildResult::kNoMemory, 0, 0};
  return plan;
}

// Lays the table out in storage without counting its entries first: true
// with the result when done (the view set where a table was built), false
// when the entries would not fit (storage holds whatever was written).
bool LayOutInOnePass(const HuffmanCodeSet& set, std::span<HuffmanEntry> storage, HuffmanTableView& view,
                     HuffmanBuildResult& result) {
  CodeStats stats;
  const HuffmanPlan plan = PlanWith(set, stats, false);
  result = plan.result;
  if (plan.result != HuffmanBuildResult::kOk && plan.result != HuffmanBuildResult::kIncomplete) return true;
  if (stats.coded == 0) {
    storage[0] = FillEntry(set.uncovered, 0, 0);
    view = {storage.data(), 0};
    return true;
  }
  if (LayOut(set, stats, plan.root_bits, storage.data(), std::min(storage.size(), kMaxHuffmanEntries)) == 0) {
    return false;
  }
  view = {storage.data(), plan.root_bits};
  return true;
}

}  // namespace

HuffmanPlan PlanHuffmanTable(const HuffmanCodeSet& set) noexcept {
  CodeStats stats;
  return PlanWith(set, stats, true);
}

void FillHuffmanTable(const HuffmanCodeSet& set, const HuffmanPlan& plan,
                      std::span<HuffmanEntry> storage) noexcept {
  CodeStats stats;
  if (plan.entries == 0 || storage.size() < plan.entries || !Gather(set, stats)) return;
  if (stats.coded == 0) {
    storage[0] = FillEntry(set.uncovered, 0, 0);
    return;
  }
  LayOut(set, stats, plan.root_bits, storage.data());
}

HuffmanTableView ConstantHuffmanTable(uint16_t symbol) noexcept {
  return {&kConstantEntries[std::min<size_t>(symbol, kMaxHuffmanSymbols)], 0};
}

std::span<const HuffmanSymbol> PlainHuffmanSymbols(size_t count) noexcept {
  return std::span<const HuffmanSymbol>(kPlainSymbols).first(std::min(count, kMaxHuffmanSymbols));
}

HuffmanBuildResult BuildHuffmanTableInto(const HuffmanCodeSet& set, std::span<HuffmanEntry> storage,
                                         HuffmanTableView& view) noexcept {
  // Storage that holds the most any such set can need is laid out in one
  // pass, without counting the entries first (decoders that build tables
  // for every block into fixed arrays).
  if (set.root == HuffmanRootWidth::kExact && set.end_of_block < 0 && set.lookup_bits >= 8 &&
      storage.size() >= HuffmanTableBound(set.lengths.size(), set.lookup_bits)) {
    HuffmanBuildResult result;
    return LayOutInOnePass(set, storage, view, result) ? result : HuffmanBuildResult::kNoMemory;
  }
  const HuffmanPlan plan = PlanHuffmanTable(set);
  if (plan.result != HuffmanBuildResult::kOk && plan.result != HuffmanBuildResult::kIncomplete) {
    return plan.result;
  }
  if (storage.size() < plan.entries) return HuffmanBuildResult::kNoMemory;
  FillHuffmanTable(set, plan, storage);
  view = {storage.data(), plan.root_bits};
  return plan.result;
}

HuffmanBuildResult HuffmanTable::Build(const HuffmanCodeSet& set) noexcept {
  view_ = {};
  // A rebuild (a decoder's next block) usually fits the storage the last
  // build left: laid out there in one pass, without counting first.
  if (HuffmanBuildResult result;
      capacity_ != 0 && LayOutInOnePass(set, std::span<HuffmanEntry>(storage_.get(), capacity_), view_, result)) {
    return result;
  }
  const HuffmanPlan plan = PlanHuffmanTable(set);
  if (plan.result != HuffmanBuildResult::kOk && plan.result != HuffmanBuildResult::kIncomplete) {
    return plan.result;
  }
  if (plan.entries > capacity_) {
    storage_.reset();
    capacity_ = 0;
    storage_ = AllocateArray<HuffmanEntry>(plan.entries);
    if (!storage_) return HuffmanBuildResult::kNoMemory;
    capacity_ = plan.entries;
  }
  FillHuffmanTable(set, plan, std::span<HuffmanEntry>(storage_.get(), plan.entries));
  view_ = {storage_.get(), plan.root_bits};
  return plan.result;
}

void HuffmanTable::Reset() noexcept {
  storage_.reset();
  capacity_ = 0;
  view_ = {};
}

}  // namespace kvarc
