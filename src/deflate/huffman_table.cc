#include "deflate/huffman_table.h"

#include <algorithm>
#include <array>

#include "util/fault.h"

namespace kvarc {
namespace {

constexpr HuffmanEntry kInvalidEntry{0, HuffmanOp::kInvalid, 0};
constexpr HuffmanEntry kEmptyTable[1] = {kInvalidEntry};

struct CodeStats {
  std::array<uint16_t, kMaxHuffmanCodeBits + 1> count{};  // codes of each length
  unsigned coded = 0;                                    // symbols that have a code
  unsigned min_len = 0;
  unsigned max_len = 0;
  unsigned eob_len = 0;  // length of the end-of-block code, 0: no rule
};

// False for a set no decoder can ask for (too many symbols, over-long codes).
bool Gather(const HuffmanCodeSet& set, CodeStats& stats) {
  if (set.lengths.size() > kMaxHuffmanSymbols) return false;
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
  return true;
}

constexpr unsigned Mask(unsigned bits) { return (1u << bits) - 1; }

// The code's bits in the order the stream delivers them (RFC 1951 section
// 3.1.1: Huffman codes are packed starting with their most significant bit).
unsigned Reverse(unsigned code, unsigned len) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < len; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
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

struct Level {
  unsigned start = 0;  // bits of the code before this level
  unsigned bits = 0;   // width
  size_t offset = 0;   // of the level's first entry
  unsigned prefix = 0; // the first `start` stream bits of the codes below it
};

// Places every code, in canonical order (shorter codes first, equal lengths in
// symbol order); with out == nullptr only counts. Returns the number of
// entries, 0 when a sub-table offset would not fit an entry's value.
size_t LayOut(const HuffmanCodeSet& set, const CodeStats& stats, unsigned root_bits,
              HuffmanEntry* out) {
  std::array<uint16_t, kMaxHuffmanCodeBits + 1> next{};
  for (unsigned len = 1; len < kMaxHuffmanCodeBits; ++len) {
    next[len + 1] = static_cast<uint16_t>(next[len] + stats.count[len]);
  }
  std::array<uint16_t, kMaxHuffmanSymbols> sorted{};
  for (size_t sym = 0; sym < set.lengths.size(); ++sym) {
    if (const uint8_t len = set.lengths[sym]; len != 0) sorted[next[len]++] = static_cast<uint16_t>(sym);
  }

  std::array<uint16_t, kMaxHuffmanCodeBits + 1> remaining = stats.count;
  std::array<Level, kMaxHuffmanCodeBits + 1> levels{};
  levels[0].bits = root_bits;
  unsigned depth = 1;
  size_t total = size_t{1} << root_bits;
  if (out != nullptr) std::fill(out, out + total, kInvalidEntry);

  unsigned code = 0;
  unsigned code_len = stats.min_len;
  for (unsigned k = 0; k < stats.coded; ++k) {
    const uint16_t sym = sorted[k];
    const unsigned len = set.lengths[sym];
    code <<= len - code_len;
    code_len = len;
    const unsigned stream_bits = Reverse(code, len);

    unsigned level = 0;
    while (len > levels[level].start + levels[level].bits) {
      const unsigned start = levels[level].start + levels[level].bits;
      const unsigned prefix = stream_bits & Mask(start);
      if (level + 1 < depth && levels[level + 1].prefix == prefix) {
        ++level;
        continue;
      }
      const unsigned bits = SubTableBits(start, len, root_bits, stats, remaining);
      if (total + (size_t{1} << bits) > kMaxHuffmanEntries) return 0;
      const size_t offset = total;
      total += size_t{1} << bits;
      if (out != nullptr) {
        std::fill(out + offset, out + total, kInvalidEntry);
        const Level& up = levels[level];
        out[up.offset + ((stream_bits >> up.start) & Mask(up.bits))] =
            HuffmanEntry{static_cast<uint8_t>(up.bits), HuffmanOp::SubTable(bits),
                         static_cast<uint16_t>(offset)};
      }
      levels[level + 1] = Level{start, bits, offset, prefix};
      depth = level + 2;
      ++level;
    }

    if (out != nullptr) {
      const Level& at = levels[level];
      const HuffmanSymbol what = sym < set.symbols.size()
                                     ? set.symbols[sym]
                                     : HuffmanSymbol{HuffmanOp::kInvalid, 0};
      const HuffmanEntry entry{static_cast<uint8_t>(len - at.start), what.op, what.value};
      // The code fills every entry whose low (len - start) bits are its own.
      for (size_t i = (stream_bits >> at.start) & Mask(at.bits); i < (size_t{1} << at.bits);
           i += size_t{1} << (len - at.start)) {
        out[at.offset + i] = entry;
      }
    }
    --remaining[len];
    ++code;
  }
  return total;
}

unsigned RootBits(const HuffmanCodeSet& set, const CodeStats& stats) {
  unsigned bits = std::clamp(set.lookup_bits, stats.min_len, stats.max_len);
  if (stats.eob_len != 0) bits = std::min(bits, stats.eob_len);
  return bits;
}

}  // namespace

HuffmanPlan PlanHuffmanTable(const HuffmanCodeSet& set) noexcept {
  CodeStats stats;
  if (!Gather(set, stats)) return {HuffmanBuildResult::kOversubscribed, 0, 0};
  if (stats.coded == 0) return {HuffmanBuildResult::kOk, 0, 0};

  // Kraft's inequality, one length at a time: `left` is the code space still
  // free at each length.
  int left = 1;
  for (unsigned len = 1; len <= kMaxHuffmanCodeBits; ++len) {
    left = 2 * left - stats.count[len];
    if (left < 0) return {HuffmanBuildResult::kOversubscribed, 0, 0};
  }
  HuffmanPlan plan;
  plan.result = left > 0 && stats.max_len > 1 ? HuffmanBuildResult::kIncomplete : HuffmanBuildResult::kOk;
  plan.root_bits = RootBits(set, stats);
  plan.entries = LayOut(set, stats, plan.root_bits, nullptr);
  if (plan.entries == 0) return {HuffmanBuildResult::kNoMemory, 0, 0};
  return plan;
}

void FillHuffmanTable(const HuffmanCodeSet& set, const HuffmanPlan& plan,
                      std::span<HuffmanEntry> storage) noexcept {
  CodeStats stats;
  if (plan.entries == 0 || storage.size() < plan.entries || !Gather(set, stats)) return;
  LayOut(set, stats, plan.root_bits, storage.data());
}

HuffmanTableView EmptyHuffmanTable() noexcept { return {kEmptyTable, 0}; }

HuffmanBuildResult BuildHuffmanTableInto(const HuffmanCodeSet& set, std::span<HuffmanEntry> storage,
                                         HuffmanTableView& view) noexcept {
  const HuffmanPlan plan = PlanHuffmanTable(set);
  if (plan.result != HuffmanBuildResult::kOk) return plan.result;
  if (plan.entries == 0) {
    view = EmptyHuffmanTable();
    return HuffmanBuildResult::kOk;
  }
  if (storage.size() < plan.entries) return HuffmanBuildResult::kNoMemory;
  FillHuffmanTable(set, plan, storage);
  view = {storage.data(), plan.root_bits};
  return HuffmanBuildResult::kOk;
}

HuffmanBuildResult HuffmanTable::Build(const HuffmanCodeSet& set) noexcept {
  Reset();
  const HuffmanPlan plan = PlanHuffmanTable(set);
  if (plan.result == HuffmanBuildResult::kOversubscribed ||
      plan.result == HuffmanBuildResult::kNoMemory) {
    return plan.result;
  }
  if (plan.entries == 0) {
    view_ = EmptyHuffmanTable();
    return plan.result;
  }
  storage_ = AllocateArray<HuffmanEntry>(plan.entries);
  if (!storage_) return HuffmanBuildResult::kNoMemory;
  FillHuffmanTable(set, plan, std::span<HuffmanEntry>(storage_.get(), plan.entries));
  view_ = {storage_.get(), plan.root_bits};
  return plan.result;
}

void HuffmanTable::Reset() noexcept {
  storage_.reset();
  view_ = {};
}

}  // namespace kvarc
