/*
 * Checks the Huffman table builder with hand-picked code sets, random code sets walked bit by bit,
 * and capacity checks for tables built into caller-provided storage. Lengths come from Repeat or
 * RandomCompleteLengths, and Symbols gives them literal entries to decode to. In the hand-picked
 * cases PlanHuffmanTable and Build must report the same result. In the random ones WalkTable
 * follows the finished table as a decoder would, with CanonicalCodes supplying the codes to look
 * up. The last test makes an allocation fail and then builds again in the same object.
 */
#include "deflate/huffman_table.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "deflate/inflate_decoder.h"
#include "support/codec_io.h"
#include "util/fault.h"

namespace kvarc {
namespace {

using testing::CanonicalCodes;

// Symbol i becomes a literal of value i, so the value of a decoded entry is also its index into
// the lengths.
std::vector<HuffmanSymbol> Symbols(size_t n) {
  std::vector<HuffmanSymbol> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = {HuffmanOp::kLiteral, static_cast<uint16_t>(i)};
  return s;
}

std::vector<uint8_t> Repeat(std::initializer_list<std::pair<int, int>> runs) {  // {count, length}
  std::vector<uint8_t> l;
  for (auto [count, len] : runs) l.insert(l.end(), static_cast<size_t>(count), static_cast<uint8_t>(len));
  return l;
}

TEST(HuffmanTable, ResultsAndFirstLevelWidths) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    // The requested first-level width. The builder may lower it to the longest code or the
    // end-of-block code, or raise it to the shortest code, so root_bits can differ from it.
    unsigned lookup_bits;
    // Index of the end-of-block symbol, or -1 when the set has none.
    int end_of_block;
    HuffmanBuildResult result;
    unsigned root_bits;
  };
  // A set is judged by the sum of 2^-length over its codes. {1, 2} gives 1/2 + 1/4 = 3/4 and is
  // incomplete; {1, 2, 3, 3, 3} gives 1/2 + 1/4 + 3/8 = 9/8 and is over-subscribed. The lone
  // one-bit code sums to 1/2 and is still accepted.
  const Case kCases[] = {
      {"no code at all is empty and fine", Repeat({{19, 0}}), 7, -1, HuffmanBuildResult::kOk, 0},
      {"a single one-bit code is accepted", {0, 1, 0}, 6, -1, HuffmanBuildResult::kOk, 1},
      {"two one-bit codes", {1, 1}, 6, -1, HuffmanBuildResult::kOk, 1},
      {"incomplete with a two-bit code", {1, 2}, 6, -1, HuffmanBuildResult::kIncomplete, 2},
      {"three one-bit codes", {1, 1, 1}, 6, -1, HuffmanBuildResult::kOversubscribed, 0},
      {"over-subscribed deep down", Repeat({{1, 1}, {1, 2}, {3, 3}}), 6, -1,
       HuffmanBuildResult::kOversubscribed, 0},
      {"width lowered to the longest code", Repeat({{8, 3}}), 9, -1, HuffmanBuildResult::kOk, 3},
      {"width raised to the shortest code", Repeat({{16, 4}}), 2, -1, HuffmanBuildResult::kOk, 4},
      {"fixed distances: 30 five-bit codes are incomplete", Repeat({{30, 5}}), 5, -1,
       HuffmanBuildResult::kIncomplete, 5},
      {"fixed literal/length code at width 7", Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 7, 256,
       HuffmanBuildResult::kOk, 7},
      {"fixed literal/length code at width 9", Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 9, -1,
       HuffmanBuildResult::kOk, 9},
      {"first level no wider than the end-of-block code",
       Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 9, 256, HuffmanBuildResult::kOk, 7},
      {"sixteen-bit codes",
       Repeat({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11},
               {1, 12}, {1, 13}, {1, 14}, {1, 15}, {2, 16}}),
       7, -1, HuffmanBuildResult::kOk, 7},
      {"a code longer than 16 bits is refused", {17, 1, 1}, 7, -1, HuffmanBuildResult::kOversubscribed, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto symbols = Symbols(c.lengths.size());
    const HuffmanCodeSet set{c.lengths, symbols, c.lookup_bits, c.end_of_block};
    const HuffmanPlan plan = PlanHuffmanTable(set);
    EXPECT_EQ(plan.result, c.result);
    EXPECT_EQ(plan.root_bits, c.root_bits);
    HuffmanTable table;
    EXPECT_EQ(table.Build(set), c.result);
    // An incomplete set still yields a usable table, so its width is checked too. Only an
    // over-subscribed set has no table to look at.
    if (c.result != HuffmanBuildResult::kOversubscribed) {
      ASSERT_TRUE(table.built());
      EXPECT_EQ(table.view().root_bits, c.root_bits);
    }
  }
}

// Lengths of a random complete code of n symbols: leaves split at random, or
// (comb) mostly the newest leaf, which makes long chains of rising lengths.
std::vector<uint8_t> RandomCompleteLengths(size_t n, unsigned max_len, bool comb, std::mt19937& rng) {
  // Starts from one leaf of depth 0, the whole code space. Splitting a leaf of depth d gives two
  // of depth d + 1, which cover the same space, so the code stays complete after every step: {0},
  // {1, 1}, {1, 2, 2}.
  std::vector<unsigned> leaves{0};
  while (leaves.size() < n) {
    // An index one past the end means that no leaf is chosen yet.
    size_t pick = leaves.size();
    // About three quarters of the comb steps split the newest leaf that still has room; the others
    // fall through to a random pick.
    if (comb && rng() % 4 != 0) {
      while (pick > 0 && leaves[pick - 1] >= max_len) --pick;
      if (pick == 0) break;
      --pick;
    } else {
      // The test against leaves.size() comes first so that the unset index is not used to read a
      // leaf. It also forces at least one draw, which makes pick valid after the loop.
      for (int tries = 0; tries < 1000 && (pick == leaves.size() || leaves[pick] >= max_len); ++tries) {
        pick = rng() % leaves.size();
      }
      if (leaves[pick] >= max_len) break;
    }
    // The chosen leaf is deepened in place and its new sibling is appended with the same depth.
    const unsigned d = ++leaves[pick];
    leaves.push_back(d);
  }
  return std::vector<uint8_t>(leaves.begin(), leaves.end());
}

// Walks a table the way a decoder does, with `stream` holding the next input
// bits; returns the entry found and the bits consumed, and checks every level
// against the width rules.
struct Walk {
  HuffmanEntry entry;
  unsigned consumed;
};
Walk WalkTable(const HuffmanTableView& t, size_t entries, uint64_t stream, unsigned max_len, int eob_len) {
  unsigned consumed = 0;
  unsigned width = t.root_bits;
  size_t offset = 0;
  for (;;) {
    EXPECT_LE(width, t.root_bits) << "a sub-table is wider than the first level";
    EXPECT_LE(consumed + width, std::max(max_len, t.root_bits)) << "a level reaches past the longest code";
    // Until the end-of-block length is consumed, no level may need bits beyond it; otherwise a
    // decoder could demand input after the last code of a stream. A length of 0 turns the check
    // off.
    if (eob_len > 0 && consumed < static_cast<unsigned>(eob_len)) {
      EXPECT_LE(consumed + width, static_cast<unsigned>(eob_len)) << "a level reaches past end-of-block";
    }
    // The level is indexed by the next width bits, lowest first. With width 0 the mask is 0 and
    // the lookup lands on the entry at offset.
    const size_t index = offset + ((stream >> consumed) & ((uint64_t{1} << width) - 1));
    EXPECT_LT(index, entries);
    // EXPECT_LT records the failure but does not stop, so this return keeps the read below in
    // range.
    if (index >= entries) return {{0, HuffmanOp::kInvalid, 0}, consumed};
    const HuffmanEntry e = t.entries[index];
    if (!HuffmanOp::IsSubTable(e.op)) return {e, consumed + e.bits};
    // A link uses up the full width of its level. Its value is the sub-table's position counted
    // from the start of the whole table, not from the current level.
    EXPECT_EQ(e.bits, width);
    consumed += width;
    width = HuffmanOp::SubTableBits(e.op);
    offset = e.value;
  }
}

// Reverses the code, because the table is indexed from the lowest bit: the three-bit code 110
// becomes 011.
uint64_t StreamBits(uint32_t code, unsigned len) {  // first code bit first
  uint64_t s = 0;
  for (unsigned i = 0; i < len; ++i) s |= uint64_t{(code >> (len - 1 - i)) & 1} << i;
  return s;
}

// Random code sets, complete and incomplete: every code decodes to its symbol
// with its own length through any following bits, and every bit pattern that
// is no code finds an invalid entry.
TEST(HuffmanTable, EveryCodeDecodesToItsSymbolWithinTheWidthRules) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    const size_t n = 2 + rng() % 287;
    const unsigned max_allowed = round % 3 == 0 ? 16 : 15;
    std::vector<uint8_t> lengths = RandomCompleteLengths(n, max_allowed, round % 5 == 0, rng);
    std::shuffle(lengths.begin(), lengths.end(), rng);
    // Zeroing lengths only frees code space, so the set cannot become over-subscribed. This line
    // and the next act in odd rounds, while an end-of-block symbol is chosen in even ones, so that
    // symbol has a nonzero length here.
    if (round % 4 == 1) lengths[rng() % n] = 0;  // incomplete
    if (round % 8 == 3) std::fill(lengths.begin(), lengths.begin() + static_cast<ptrdiff_t>(n / 2), 0);
    const auto lookup = static_cast<unsigned>(1 + rng() % 10);
    const int eob = round % 2 == 0 && n > 0 ? static_cast<int>(rng() % n) : -1;

    const auto symbols = Symbols(n);
    const HuffmanCodeSet set{lengths, symbols, lookup, eob};
    HuffmanTable table;
    const HuffmanBuildResult r = table.Build(set);
    ASSERT_NE(r, HuffmanBuildResult::kOversubscribed);
    ASSERT_NE(r, HuffmanBuildResult::kNoMemory);
    const HuffmanPlan plan = PlanHuffmanTable(set);
    const HuffmanTableView view = table.view();
    const int eob_len = eob >= 0 ? lengths[static_cast<size_t>(eob)] : 0;
    const auto codes = CanonicalCodes(lengths);
    unsigned max_len = 0;
    // Lengths {1, 2, 2} add 32768 + 16384 + 16384 = 65536, a complete code. A lone one-bit code
    // adds 32768 and counts as incomplete here, although Build reports kOk for it.
    uint64_t kraft = 0;  // in units of 2^-16
    for (auto l : lengths) {
      max_len = std::max<unsigned>(max_len, l);
      if (l != 0) kraft += uint64_t{1} << (16 - l);
    }
    const bool complete = kraft == (uint64_t{1} << 16);
    const size_t entries = std::max<size_t>(plan.entries, 1);  // an empty set has one shared entry
    for (size_t s = 0; s < n; ++s) {
      if (lengths[s] == 0) continue;
      // Random bits above the code stand for whatever follows it in a stream; they must not change
      // the entry found.
      const uint64_t tail = uint64_t{rng()} << lengths[s];
      const Walk w = WalkTable(view, entries, StreamBits(codes[s], lengths[s]) | tail, max_len, eob_len);
      ASSERT_EQ(w.entry.op, HuffmanOp::kLiteral) << "symbol " << s;
      ASSERT_EQ(w.entry.value, s);
      ASSERT_EQ(w.consumed, lengths[s]);
    }
    // Random bit patterns: a code, or (only in an incomplete set) invalid.
    for (int k = 0; k < 64; ++k) {
      const Walk w = WalkTable(view, entries, uint64_t{rng()} | (uint64_t{rng()} << 32), max_len, eob_len);
      if (w.entry.op == HuffmanOp::kInvalid) {
        ASSERT_FALSE(complete);
      } else {
        // The entry's value indexes lengths directly because Symbols numbers the literals in
        // order.
        ASSERT_EQ(w.consumed, lengths[w.entry.value]);
      }
    }
  }
}

// The cabinet decoder lays its tables out in fixed storage; the storage must
// hold any complete code it accepts. Combs (one code at each length below a
// prefix) are the shapes that need the most sub-table entries per code.
TEST(HuffmanTable, FixedStorageHoldsTheLargestAcceptedCodes) {
  struct Case {
    size_t symbols;
    unsigned lookup;
    size_t capacity;
  };
  const Case kCases[] = {{286, 9, kMszipLiteralEntries}, {30, 6, kMszipDistanceEntries},
                         {19, 7, kMszipCodeLengthEntries}};
  std::mt19937 rng(99);
  for (const Case& c : kCases) {
    // Deflate sends the lengths of the code-length code in three bits, hence at most 7;
    // literal/length and distance codes go up to 15.
    const unsigned max_len = c.symbols == 19 ? 7 : 15;
    size_t largest = 0;
    for (int round = 0; round < 4000; ++round) {
      std::vector<uint8_t> lengths = RandomCompleteLengths(c.symbols, max_len, round % 2 == 0, rng);
      std::shuffle(lengths.begin(), lengths.end(), rng);
      const auto symbols = Symbols(lengths.size());
      const HuffmanPlan plan = PlanHuffmanTable({lengths, symbols, c.lookup, -1});
      ASSERT_EQ(plan.result, HuffmanBuildResult::kOk);
      largest = std::max(largest, plan.entries);
      // The storage has exactly the declared capacity, so a table that needs one entry more cannot
      // pass unnoticed.
      std::vector<HuffmanEntry> storage(c.capacity);
      HuffmanTableView view;
      ASSERT_EQ(BuildHuffmanTableInto({lengths, symbols, c.lookup, -1}, storage, view), HuffmanBuildResult::kOk);
    }
    EXPECT_LE(largest, c.capacity);
  }
}

TEST(HuffmanTable, AllocationFailureKeepsNothing) {
  const auto lengths = Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}});
  const auto symbols = Symbols(lengths.size());
  HuffmanTable table;
  // Fails the first allocation. The failed Build must leave the table unbuilt, and the same object
  // must build normally once the fault is reset.
  fault::Arm(fault::Op::kAlloc, 1);
  EXPECT_EQ(table.Build({lengths, symbols, 9, -1}), HuffmanBuildResult::kNoMemory);
  fault::Reset();
  EXPECT_FALSE(table.built());
  EXPECT_EQ(table.Build({lengths, symbols, 9, -1}), HuffmanBuildResult::kOk);
  EXPECT_TRUE(table.built());
}

}  // namespace
}  // namespace kvarc
