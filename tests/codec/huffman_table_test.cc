/*
 * Builds Huffman decoding tables from lists of code lengths and checks their shape and contents
 * against references computed here. A test describes a code with Repeat or a random generator,
 * wraps it with Set, asks PlanHuffmanTable for the expected result and entry count, and then
 * builds through HuffmanTable or into storage of its own. WalkTable reads the finished table as a
 * decoder would, so entries are judged by the symbol found and the bits taken. Most checks run in
 * both bit orders, since the two index the same code differently. Tests that arm an allocation
 * fault reset it before they go on.
 */
#include "codec/huffman_table.h"

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_io.h"
#include "support/prefix_codes.h"
#include "util/fault.h"

namespace kvarc {
namespace {

using testing::CanonicalCodes;
using testing::RandomCompleteLengths;

constexpr HuffmanBitOrder kLsb = HuffmanBitOrder::kLsbFirst;
constexpr HuffmanBitOrder kMsb = HuffmanBitOrder::kMsbFirst;
constexpr HuffmanRootWidth kFit = HuffmanRootWidth::kFitToCodes;
constexpr HuffmanRootWidth kExact = HuffmanRootWidth::kExact;

// Runs are laid out in symbol order, so their order decides which symbol gets which length: {{1,
// 1}, {2, 3}} gives 1, 3, 3, with symbol 0 on the one-bit code. A length of 0 means the symbol has
// no code.
std::vector<uint8_t> Repeat(std::initializer_list<std::pair<int, int>> runs) {  // {count, length}
  std::vector<uint8_t> l;
  for (auto [count, len] : runs) l.insert(l.end(), static_cast<size_t>(count), static_cast<uint8_t>(len));
  return l;
}

// The defaults give no end-of-block symbol (-1), a default fill and no special case for a lone
// one-bit code, so a test names just what it varies.
HuffmanCodeSet Set(const std::vector<uint8_t>& lengths, HuffmanBitOrder order, HuffmanRootWidth root,
                   unsigned lookup_bits, HuffmanFill uncovered = {}, int end_of_block = -1, bool lone = false) {
  // Designated initializers have to follow the declaration order of HuffmanCodeSet.
  // PlainHuffmanSymbols stops at kMaxHuffmanSymbols, so a longer list arrives with fewer symbols
  // than lengths, and the build must reject it by its count.
  return {.lengths = lengths,
          .symbols = PlainHuffmanSymbols(lengths.size()),
          .lookup_bits = lookup_bits,
          .end_of_block = end_of_block,
          .order = order,
          .root = root,
          .uncovered = uncovered,
          .accept_lone_one_bit_code = lone};
}

// Each case runs in both bit orders, and the plan and the real build must agree on the result: a
// caller may size its storage from a plan and must not meet a different verdict later.
TEST(HuffmanTable, ResultsAndFirstLevelWidths) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    unsigned lookup_bits;
    HuffmanRootWidth root;
    int end_of_block;
    bool lone;
    HuffmanBuildResult result;
    // The expected width is 0 both for rejected sets and for a set without codes, which builds
    // successfully.
    unsigned root_bits;
  };
  using R = HuffmanBuildResult;
  // Results follow from the sum of 2^-length over the codes: 1 is complete, less is incomplete,
  // more is over-subscribed. Lengths 1, 2, 3, 3, 3 give 1/2 + 1/4 + 3/8 = 9/8, while thirty
  // five-bit codes give 30/32. In the literal/length code 144 + 112 symbols come first, so symbol
  // 256 is the first with 7 bits, and naming it as end-of-block lowers a width of 9 to 7.
  const Case kCases[] = {
      {"no code at all is empty and fine", Repeat({{19, 0}}), 7, kFit, -1, false, R::kOk, 0},
      {"an empty set has no first level even when exact", Repeat({{19, 0}}), 12, kExact, -1, false, R::kOk, 0},
      {"a lone one-bit code where accepted", {0, 1, 0}, 6, kFit, -1, true, R::kOk, 1},
      {"a lone one-bit code is incomplete elsewhere", {0, 1, 0}, 6, kFit, -1, false, R::kIncomplete, 1},
      {"two one-bit codes", {1, 1}, 6, kFit, -1, false, R::kOk, 1},
      {"incomplete with a two-bit code, even where one-bit codes are accepted", {1, 2}, 6, kFit, -1, true,
       R::kIncomplete, 2},
      {"three one-bit codes", {1, 1, 1}, 6, kFit, -1, false, R::kOversubscribed, 0},
      {"over-subscribed deep down", Repeat({{1, 1}, {1, 2}, {3, 3}}), 6, kExact, -1, false, R::kOversubscribed, 0},
      {"width lowered to the longest code", Repeat({{8, 3}}), 9, kFit, -1, false, R::kOk, 3},
      {"width raised to the shortest code", Repeat({{16, 4}}), 2, kFit, -1, false, R::kOk, 4},
      {"an exact width is kept above the longest code", Repeat({{8, 3}}), 9, kExact, -1, false, R::kOk, 9},
      {"an exact width is kept below the shortest code", Repeat({{16, 4}}), 2, kExact, -1, false, R::kOk, 2},
      {"fixed distances: 30 five-bit codes are incomplete", Repeat({{30, 5}}), 5, kFit, -1, true, R::kIncomplete, 5},
      {"fixed literal/length code at width 7", Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 7, kFit, 256, true,
       R::kOk, 7},
      {"fixed literal/length code at width 9", Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 9, kFit, -1, true,
       R::kOk, 9},
      {"first level no wider than the end-of-block code", Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 9, kFit,
       256, true, R::kOk, 7},
      {"sixteen-bit codes",
       Repeat({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {1, 12},
               {1, 13}, {1, 14}, {1, 15}, {2, 16}}),
       7, kFit, -1, false, R::kOk, 7},
      {"LHA's 510 characters at a 12-bit first level", Repeat({{2, 8}, {508, 9}}), 12, kExact, -1, false, R::kOk,
       12},
      {"LZX's 656 main symbols at a 10-bit first level", Repeat({{368, 9}, {288, 10}}), 10, kExact, -1, false,
       R::kOk, 10},
      {"a 656-symbol set with codes of 16 bits", Repeat({{1, 1}, {655, 16}}), 10, kExact, -1, false,
       R::kIncomplete, 10},
      {"a code longer than 16 bits is invalid", {17, 1, 1}, 7, kFit, -1, false, R::kInvalid, 0},
      {"657 symbols are too many", Repeat({{657, 0}}), 9, kFit, -1, false, R::kInvalid, 0},
      {"an exact width of 0 for a set with codes is invalid", {1, 1}, 0, kExact, -1, false, R::kInvalid, 0},
      {"an exact width above 16 is invalid", {1, 1}, 17, kExact, -1, false, R::kInvalid, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const HuffmanBitOrder order : {kLsb, kMsb}) {
      const HuffmanCodeSet set = Set(c.lengths, order, c.root, c.lookup_bits, {}, c.end_of_block, c.lone);
      const HuffmanPlan plan = PlanHuffmanTable(set);
      EXPECT_EQ(plan.result, c.result);
      EXPECT_EQ(plan.root_bits, c.root_bits);
      HuffmanTable table;
      EXPECT_EQ(table.Build(set), c.result);
      // An incomplete set still yields a usable table whose gaps hold the fill; over-subscribed
      // and invalid sets yield none, and their plan asks for no entries.
      const bool builds = c.result == R::kOk || c.result == R::kIncomplete;
      EXPECT_EQ(table.built(), builds);
      if (builds) {
        EXPECT_EQ(table.view().root_bits, c.root_bits);
      } else {
        EXPECT_EQ(plan.entries, 0u);
      }
    }
  }
}

// A decoder's walk through a table. `pattern` holds the next input bits, the
// first one at bit 31; each order forms its indexes its own way, as its
// reader would. Returns the entry found, the bits consumed, and where the
// last level started and how wide it was; checks every level against the
// width rules.
struct Walk {
  HuffmanEntry entry;
  unsigned consumed;
  unsigned level_start;
  unsigned level_width;
};
// Checks here use EXPECT because ASSERT needs a function that returns void; a failed check is
// recorded and the walk continues.
Walk WalkTable(const HuffmanTableView& t, size_t entries, HuffmanBitOrder order, uint32_t pattern) {
  uint32_t lsb_stream = 0;  // the first bit lowest
  // Reverses the pattern so that both orders read the same bit sequence: 0x80000000, a first bit
  // of 1, becomes 0x00000001.
  for (unsigned i = 0; i < 32; ++i) lsb_stream |= ((pattern >> (31 - i)) & 1u) << i;
  unsigned consumed = 0;
  unsigned width = t.root_bits;
  size_t offset = 0;
  for (;;) {
    EXPECT_LE(width, std::max(t.root_bits, 1u)) << "a sub-table is wider than the first level";
    EXPECT_LE(consumed + width, kMaxHuffmanCodeBits) << "a lookup looks at more than 16 bits";
    size_t index = 0;
    // A table without a first level has width 0 and a single entry. Index 0 is kept for it,
    // because shifting a 32-bit value by 32 is undefined.
    if (width > 0) {
      // With pattern 0xC0000000, width 4 and nothing consumed, the first four bits are 1, 1, 0, 0.
      // The first order reads them as 1100, index 12; the other puts the first bit lowest and gets
      // 0011, index 3.
      index = order == kMsb ? (uint32_t{pattern << consumed} >> (32 - width))
                            : ((lsb_stream >> consumed) & ((1u << width) - 1));
    }
    EXPECT_LT(offset + index, entries);
    // The failed expectation above does not stop the walk, so an invalid entry is returned here
    // instead of reading past the table.
    if (offset + index >= entries) return {{0, HuffmanOp::kInvalid, 0}, consumed, consumed, width};
    const HuffmanEntry e = t.entries[offset + index];
    // A final entry takes only its own bits, which may be fewer than the level looked at. A link
    // to a sub-table takes the whole width of its level.
    if (!HuffmanOp::IsSubTable(e.op)) {
      EXPECT_LE(e.bits, width) << "an entry takes more bits than its level has";
      return {e, consumed + e.bits, consumed, width};
    }
    EXPECT_EQ(e.bits, width);
    consumed += width;
    // For a link, the op carries the width of the next level and the value its position. The
    // position counts from the start of the whole table, so it replaces the offset and is not
    // added to it.
    width = HuffmanOp::SubTableBits(e.op);
    offset = e.value;
  }
}

// Random code sets of up to 656 symbols, complete and incomplete, in both bit
// orders and both kinds of first level: every code decodes to its symbol
// with its own length through any following bits; every bit pattern that
// begins with no code finds the fill, taking the bits HuffmanFill promises.
// A table rebuilt round after round (laid out over the last round's entries
// when they have room) holds the same entries as a new one.
TEST(HuffmanTable, EveryCodeDecodesToItsSymbolAndEveryGapToTheFill) {
  std::mt19937 rng(12345);
  HuffmanTable rebuilt;
  // Codes are expected to yield kSymbol with a value below 656, so this op and value both tell a
  // fill apart from a decoded symbol.
  const HuffmanSymbol kFillMark{HuffmanOp::kEndOfBlock, 777};  // no code decodes to it
  for (int round = 0; round < 2500; ++round) {
    const HuffmanBitOrder order = round % 2 == 0 ? kLsb : kMsb;
    const HuffmanRootWidth root = round % 4 < 2 ? kFit : kExact;
    const size_t n = 2 + rng() % (round % 3 == 0 ? 655 : 287);
    const unsigned max_allowed = round % 3 == 0 ? 16 : 15;
    std::vector<uint8_t> lengths = RandomCompleteLengths(n, max_allowed, round % 5 == 0, rng);
    // Pads up to n symbols with zero lengths; the shuffle then spreads the symbols without a code
    // through the alphabet instead of leaving them at the end.
    lengths.resize(n, 0);
    std::shuffle(lengths.begin(), lengths.end(), rng);
    // The symbol picked may have had no code already, so the round can stay complete. That is why
    // completeness is computed from the final lengths below and not taken from the round number.
    if (round % 4 == 1) lengths[rng() % n] = 0;  // incomplete
    if (round % 8 == 3) std::fill(lengths.begin(), lengths.begin() + static_cast<ptrdiff_t>(n / 2), 0);
    if (round % 6 == 5) {  // incomplete by longer codes
      for (int k = 0; k < 8; ++k) {
        uint8_t& l = lengths[rng() % n];
        // The new length lies between l + 1 and 16. Lengthening a code gives up code space, so the
        // set can become incomplete but not over-subscribed; the test for l < 16 also keeps the
        // modulus above zero.
        if (l != 0 && l < 16) l = static_cast<uint8_t>(l + 1 + rng() % (16 - l));
      }
    }
    // Exact widths reach 16 in one round of sixteen and otherwise stop at 12, since a first level
    // holds 2^width entries and wide ones are costly to fill.
    const unsigned lookup =
        static_cast<unsigned>(root == kExact ? 1 + rng() % (round % 16 == 2 ? 16 : 12) : 1 + rng() % 10);
    const int eob = root == kFit && order == kLsb && round % 8 == 0 ? static_cast<int>(rng() % n) : -1;
    HuffmanFill fill;
    // Fill lengths run from 0 to 16, so some are shorter than the start of a sub-table and some
    // reach past the end of a level.
    if (round % 3 != 0) fill = {kFillMark, static_cast<uint8_t>(rng() % 17)};

    HuffmanCodeSet set = Set(lengths, order, root, lookup, fill, eob);
    HuffmanTable table;
    const HuffmanBuildResult r = table.Build(set);
    const HuffmanPlan plan = PlanHuffmanTable(set);
    // This table lives across all rounds, so an entry the build forgot to write would show up as a
    // leftover from an earlier round when compared with the fresh table.
    ASSERT_EQ(rebuilt.Build(set), r);
    ASSERT_EQ(rebuilt.view().root_bits, table.view().root_bits);
    for (size_t i = 0; i < plan.entries; ++i) {
      const HuffmanEntry& a = table.view().entries[i];
      const HuffmanEntry& b = rebuilt.view().entries[i];
      ASSERT_TRUE(a.bits == b.bits && a.op == b.op && a.value == b.value) << "round " << round << " entry " << i;
    }

    const auto codes = CanonicalCodes(lengths);
    // Zero stands both for no end-of-block symbol and for one that was given no code; neither
    // limits the level widths.
    const unsigned eob_len = eob >= 0 ? lengths[static_cast<size_t>(eob)] : 0;
    unsigned max_len = 0;
    unsigned min_len = 17;
    // A one-bit code counts 32768 and a 16-bit code counts 1, so whole numbers hold the sum
    // exactly and a complete code reaches 65536.
    uint64_t kraft = 0;  // in units of 2^-16
    for (auto l : lengths) {
      if (l == 0) continue;
      max_len = std::max<unsigned>(max_len, l);
      min_len = std::min<unsigned>(min_len, l);
      kraft += uint64_t{1} << (16 - l);
    }
    const bool complete = kraft == (uint64_t{1} << 16);
    ASSERT_EQ(r, complete || max_len == 0 ? HuffmanBuildResult::kOk : HuffmanBuildResult::kIncomplete);
    ASSERT_TRUE(table.built());
    const HuffmanTableView view = table.view();
    // The rounds that clear lengths can leave no code at all. Such a set is accepted without a
    // first level, even when an exact width was requested.
    if (max_len == 0) {
      ASSERT_EQ(view.root_bits, 0u);
    } else if (root == kExact) {
      ASSERT_EQ(view.root_bits, lookup);
    } else {
      // Fitted: within the code lengths, and no wider than end-of-block.
      ASSERT_GE(view.root_bits, eob_len != 0 ? std::min(min_len, eob_len) : min_len);
      ASSERT_LE(view.root_bits, eob_len != 0 ? std::min(max_len, eob_len) : max_len);
    }

    // Finds the expected answer by comparing the pattern with each code in turn, independently of
    // the table. A failing ASSERT leaves just this lambda, so the callers test HasFatalFailure
    // after each call.
    auto check = [&](uint32_t pattern) {
      const Walk w = WalkTable(view, plan.entries, order, pattern);
      if (eob_len != 0 && w.level_start < eob_len) {
        EXPECT_LE(w.level_start + w.level_width, eob_len) << "a level reaches past end-of-block";
      }
      for (size_t s = 0; s < n; ++s) {
        // Codes are right-aligned, so the top bits of the pattern are brought down to the same
        // position. Skipping length 0 first avoids a shift by 32. No code is a prefix of another,
        // so at most one can match.
        if (lengths[s] == 0 || (pattern >> (32 - lengths[s])) != codes[s]) continue;
        // The end-of-block symbol is expected as a plain symbol too: in these sets its index bears
        // on the level widths and not on the op, which comes from the symbol list.
        ASSERT_EQ(w.entry.op, HuffmanOp::kSymbol) << "symbol " << s;
        ASSERT_EQ(w.entry.value, s);
        ASSERT_EQ(w.consumed, lengths[s]);
        return;
      }
      // Reached when no code begins the pattern, which a complete code rules out.
      ASSERT_FALSE(complete) << "a complete code has a gap";
      ASSERT_EQ(w.entry.op, fill.what.op);
      ASSERT_EQ(w.entry.value, fill.what.value);
      // The fill length counts from the start of the code, so bits consumed by earlier levels are
      // subtracted, and the rest is cut to the level's width. A fill of 9 in a two-bit level
      // starting at 8 ends at 8 + 1 = 9; a fill of 5 there ends at 8. The comparison keeps the
      // unsigned difference from wrapping.
      const unsigned expected =
          w.level_start + std::min(fill.length > w.level_start ? fill.length - w.level_start : 0u, w.level_width);
      ASSERT_EQ(w.consumed, expected);
    };
    for (size_t s = 0; s < n; ++s) {
      if (lengths[s] == 0) continue;
      // The shift clears the top bits where the code goes, leaving random bits after it; the
      // result must not depend on them.
      const uint32_t tail = static_cast<uint32_t>(rng()) >> lengths[s];
      check((codes[s] << (32 - lengths[s])) | tail);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Patterns that start from codes cannot land in a gap, so unrestricted random ones are needed
    // to reach the fill.
    for (int k = 0; k < 48; ++k) {
      check(static_cast<uint32_t>(rng()));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Uncovered code space in the shapes an LHA decoder meets: the fill takes
// the bits of the code it stands for, but never more than its level.
TEST(HuffmanTable, TheFillTakesItsLengthWithinItsLevel) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    unsigned root_bits;
    uint8_t fill_length;
    uint32_t pattern;  // first bit at bit 31
    unsigned consumed;
  };
  // Lengths 1, 2 give the codes 0 and 10, so a pattern starting with 11 is a gap. In 0xC0C00000
  // the first eight bits, 11000000, lead to the sub-table of the ten-bit code; the next two are 11
  // where that code has 00. Fills of 9, 3 and 16 then end at 8 + 1, 8 + 0 and 8 + 2 bits.
  const Case kCases[] = {
      {"a gap in the first level takes the fill's length", {1, 2, 0}, 4, 2, 0xC0000000u, 2},
      {"a fill longer than the first level stops at it", {1, 2, 0}, 4, 9, 0xC0000000u, 4},
      {"a fill of no bits takes none", {1, 2, 0}, 4, 0, 0xF0000000u, 0},
      // Codes 0 (1 bit), 10 (2 bits), 110 0000 000 (10 bits): the gap after
      // the 10-bit code lies in its sub-table, which starts after 8 bits.
      {"a gap in a sub-table takes the rest of the fill's length", {1, 2, 10}, 8, 9, 0xC0C00000u, 9},
      {"a fill shorter than the sub-table's start takes nothing more", {1, 2, 10}, 8, 3, 0xC0C00000u, 8},
      {"a fill longer than the sub-table stops at its end", {1, 2, 10}, 8, 16, 0xC0C00000u, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const HuffmanBitOrder order : {kLsb, kMsb}) {
      HuffmanTable table;
      // The width has to be exact: a fitted first level would shrink to the longest code, 2 bits
      // in the first three cases, and change where the fill is cut off.
      ASSERT_EQ(table.Build(Set(c.lengths, order, kExact, c.root_bits,
                                {{HuffmanOp::kSymbol, 0}, c.fill_length})),
                HuffmanBuildResult::kIncomplete);
      // The entry count comes from a set with the default fill, which relies on the fill changing
      // what entries hold but not how many there are.
      const Walk w = WalkTable(table.view(), PlanHuffmanTable(Set(c.lengths, order, kExact, c.root_bits)).entries,
                               order, c.pattern);
      EXPECT_EQ(w.entry.op, HuffmanOp::kSymbol);
      EXPECT_EQ(w.entry.value, 0);
      EXPECT_EQ(w.consumed, c.consumed);
    }
  }
}

// LHA's trees sent with a count of zero and LZX's all-zero codes: one symbol,
// no bits, in either bit order; the same as an empty set with that fill.
TEST(HuffmanTable, ConstantTablesDecodeOneSymbolWithoutBits) {
  // 655 is the largest symbol accepted; the loop further down checks that 656 and above give an
  // invalid entry.
  const uint16_t kSymbols[] = {0, 18, 509, 655};
  std::mt19937 rng(7);
  for (const uint16_t v : kSymbols) {
    SCOPED_TRACE(v);
    const HuffmanTableView constant = ConstantHuffmanTable(v);
    // A table with a first level of 0 bits still needs one entry, the one each lookup reads.
    std::vector<HuffmanEntry> storage(1);
    HuffmanTableView from_empty;
    const std::vector<uint8_t> none(510, 0);
    // The fill asks for 9 bits and the set for an exact width of 12, yet the level has 0 bits, so
    // the fill is cut to nothing and decoding consumes no input.
    ASSERT_EQ(BuildHuffmanTableInto(Set(none, kMsb, kExact, 12, {{HuffmanOp::kSymbol, v}, 9}), storage, from_empty),
              HuffmanBuildResult::kOk);
    for (const HuffmanTableView& t : {constant, from_empty}) {
      EXPECT_EQ(t.root_bits, 0u);
      for (const HuffmanBitOrder order : {kLsb, kMsb}) {
        const Walk w = WalkTable(t, 1, order, static_cast<uint32_t>(rng()));
        EXPECT_EQ(w.entry.op, HuffmanOp::kSymbol);
        EXPECT_EQ(w.entry.value, v);
        EXPECT_EQ(w.consumed, 0u);
      }
    }
  }
  for (const uint16_t beyond : {uint16_t{656}, uint16_t{65535}}) {
    EXPECT_EQ(ConstantHuffmanTable(beyond).entries[0].op, HuffmanOp::kInvalid);
  }
  EXPECT_EQ(PlainHuffmanSymbols(700).size(), kMaxHuffmanSymbols);
}

// A set that cannot be built leaves the caller's storage and view alone, and
// a table is never laid out past its storage.
TEST(HuffmanTable, RejectedSetsWriteNothing) {
  constexpr HuffmanEntry kSentinel{0xEE, 0xEE, 0xEEEE};
  // Tells whether the entries from the given index onward still hold the sentinel, so one helper
  // covers both a whole buffer and the part behind a finished table.
  auto untouched = [&](const std::vector<HuffmanEntry>& s, size_t from) {
    return std::all_of(s.begin() + static_cast<ptrdiff_t>(from), s.end(), [&](const HuffmanEntry& e) {
      return e.bits == kSentinel.bits && e.op == kSentinel.op && e.value == kSentinel.value;
    });
  };
  // The view starts out pointing here, so a rejected build that replaced it would be noticed by
  // address.
  const HuffmanEntry marker{1, 2, 3};
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    HuffmanBuildResult result;
  };
  // One code of each length from 1 to 15 leaves room for two 16-bit codes, so a third exceeds the
  // code space by 1/65536. The set of 657 symbols uses just 1/2 + 656/4096 of the space, so its
  // count alone makes it invalid.
  const Case kCases[] = {
      {"over-subscribed", Repeat({{3, 1}}), HuffmanBuildResult::kOversubscribed},
      {"over-subscribed by one 16-bit code",
       Repeat({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {1, 12},
               {1, 13}, {1, 14}, {1, 15}, {3, 16}}),
       HuffmanBuildResult::kOversubscribed},
      {"more symbols than any alphabet", Repeat({{1, 1}, {656, 12}}), HuffmanBuildResult::kInvalid},
      {"over-subscribed within the largest alphabet", Repeat({{1, 1}, {1, 2}, {2, 3}, {650, 9}}),
       HuffmanBuildResult::kOversubscribed},
      {"an over-long code", Repeat({{1, 1}, {1, 20}}), HuffmanBuildResult::kInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // There is ample room here, so a rejection comes from the lengths and not from the storage
    // size.
    std::vector<HuffmanEntry> storage(70000, kSentinel);
    HuffmanTableView view{&marker, 5};
    EXPECT_EQ(BuildHuffmanTableInto(Set(c.lengths, kMsb, kExact, 12), storage, view), c.result);
    EXPECT_EQ(view.entries, &marker);
    EXPECT_TRUE(untouched(storage, 0));
    HuffmanTable table;
    EXPECT_EQ(table.Build(Set(c.lengths, kLsb, kFit, 9)), c.result);
    EXPECT_FALSE(table.built());
  }

  // Storage one entry short, then exactly large enough.
  const auto lengths = Repeat({{1, 1}, {1, 2}, {1, 3}, {1, 13}, {1, 14}, {2, 15}});
  for (const HuffmanBitOrder order : {kLsb, kMsb}) {
    const HuffmanCodeSet set = Set(lengths, order, kExact, 8, {{HuffmanOp::kSymbol, 0}, 3});
    const size_t need = PlanHuffmanTable(set).entries;
    // The 16 extra entries stay outside the span passed to the build and reveal a write past its
    // end.
    std::vector<HuffmanEntry> storage(need + 16, kSentinel);
    HuffmanTableView view{&marker, 5};
    // Being short by one entry must be noticed before anything is written, since the storage and
    // the view are both expected unchanged.
    EXPECT_EQ(BuildHuffmanTableInto(set, std::span<HuffmanEntry>(storage).first(need - 1), view),
              HuffmanBuildResult::kNoMemory);
    EXPECT_EQ(view.entries, &marker);
    EXPECT_TRUE(untouched(storage, 0));
    EXPECT_EQ(BuildHuffmanTableInto(set, std::span<HuffmanEntry>(storage).first(need), view),
              HuffmanBuildResult::kIncomplete);
    EXPECT_EQ(view.entries, storage.data());
    EXPECT_FALSE(untouched(storage, 0));
    EXPECT_TRUE(untouched(storage, need));
  }
}

// Decoders with exact first levels keep their tables in arrays of
// HuffmanTableBound entries: no set of that many symbols, however shaped,
// needs more. Combs, sets made incomplete by lengthening codes, and sets of
// one long code per length are the shapes that need the most sub-tables.
TEST(HuffmanTable, BoundHoldsAnySetOfItsSize) {
  struct Case {
    const char* name;
    size_t symbols;
    unsigned root_bits;
  };
  const Case kCases[] = {
      {"LHA characters", 510, 12}, {"LHA code-length code", 19, 8}, {"LHA positions", 14, 8},
      {"lh3 positions", 128, 8},   {"LZX main, 2 MB", 656, 10},    {"LZX main, 32 KB", 496, 10},
      {"LZX lengths", 249, 8},     {"LZX pretree", 20, 8},         {"a 16-bit first level", 656, 16},
  };
  std::mt19937 rng(99);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t bound = HuffmanTableBound(c.symbols, c.root_bits);
    size_t largest = 0;
    for (int round = 0; round < 1500; ++round) {
      std::vector<uint8_t> lengths;
      if (round % 7 == 6) {
        // One code of each length longer than the first level, the other
        // symbols short enough to leave room for them.
        for (unsigned l = c.root_bits + 1; l <= 16; ++l) lengths.push_back(static_cast<uint8_t>(l));
        const size_t rest = c.symbols - lengths.size();
        // The length is chosen so that the remaining symbols fill at most half the code space, and
        // the long codes fit in the other half. For 510 symbols and a 12-bit first level, lengths
        // 13 to 16 take four symbols; the other 506 get bit_width(1011) = 10 bits and use
        // 506/1024.
        lengths.resize(c.symbols, static_cast<uint8_t>(std::bit_width(2 * rest - 1)));
      } else {
        lengths = RandomCompleteLengths(c.symbols, 16, round % 2 == 0, rng);
        lengths.resize(c.symbols, 0);
        if (round % 3 != 0) {
          for (uint8_t& l : lengths) {
            // Lengthens about a third of the codes, which frees code space and can push codes past
            // the first level into sub-tables.
            if (l != 0 && l < 16 && rng() % 3 == 0) l = static_cast<uint8_t>(l + 1 + rng() % (16 - l));
          }
        }
      }
      std::shuffle(lengths.begin(), lengths.end(), rng);
      const HuffmanCodeSet set = Set(lengths, round % 2 == 0 ? kMsb : kLsb, kExact, c.root_bits);
      const HuffmanPlan plan = PlanHuffmanTable(set);
      // Checks the generator as much as the planner: a rejected set plans no entries and would
      // meet the bound without testing it.
      ASSERT_TRUE(plan.result == HuffmanBuildResult::kOk || plan.result == HuffmanBuildResult::kIncomplete)
          << static_cast<int>(plan.result);
      largest = std::max(largest, plan.entries);
    }
    EXPECT_LE(largest, bound);
  }
}

// Storage of the bound is laid out in one pass, storage of the plan's exact
// size after counting: both give the same table, entry for entry.
TEST(HuffmanTable, OnePassIntoTheBoundGivesTheCountedTable) {
  std::mt19937 rng(7);
  for (int round = 0; round < 600; ++round) {
    const size_t symbols = 20 + rng() % 637;
    const auto root = static_cast<unsigned>(8 + rng() % 5);
    std::vector<uint8_t> lengths = RandomCompleteLengths(symbols, 16, round % 2 == 0, rng);
    lengths.resize(symbols, 0);
    // One more bit halves the share of this code and leaves a gap. Where the first length is 0 or
    // 16 the set stays as it was, so results are compared with the plan and not with a fixed
    // value.
    if (round % 3 == 0 && lengths[0] != 0 && lengths[0] < 16) ++lengths[0];  // incomplete
    std::shuffle(lengths.begin(), lengths.end(), rng);
    const HuffmanCodeSet set = Set(lengths, round % 4 < 2 ? kMsb : kLsb, kExact, root, {{HuffmanOp::kSymbol, 1}, 4});
    const HuffmanPlan plan = PlanHuffmanTable(set);
    // The bound may exceed what the set needs, so the comparison below covers just the planned
    // entries, the part both buffers share.
    std::vector<HuffmanEntry> counted(plan.entries), bounded(HuffmanTableBound(symbols, root));
    HuffmanTableView a, b;
    ASSERT_EQ(BuildHuffmanTableInto(set, counted, a), plan.result);
    ASSERT_EQ(BuildHuffmanTableInto(set, bounded, b), plan.result);
    ASSERT_EQ(a.root_bits, b.root_bits);
    for (size_t i = 0; i < plan.entries; ++i) {
      ASSERT_TRUE(counted[i].bits == bounded[i].bits && counted[i].op == bounded[i].op &&
                  counted[i].value == bounded[i].value)
          << "round " << round << " entry " << i;
    }
  }
}

TEST(HuffmanTable, AllocationFailureKeepsNothingAndRebuildsReuseStorage) {
  const auto lengths = Repeat({{144, 8}, {112, 9}, {24, 7}, {8, 8}});
  HuffmanTable table;
  // Arming comes right before the build so that the table's own allocation is the one to fail; the
  // reset afterwards lets the same object build normally.
  fault::Arm(fault::Op::kAlloc, 1);
  EXPECT_EQ(table.Build(Set(lengths, kLsb, kFit, 9)), HuffmanBuildResult::kNoMemory);
  fault::Reset();
  EXPECT_FALSE(table.built());
  EXPECT_EQ(table.Build(Set(lengths, kLsb, kFit, 9)), HuffmanBuildResult::kOk);
  EXPECT_TRUE(table.built());
  // A smaller table fits the storage it has: no allocation, so none can fail.
  fault::Arm(fault::Op::kAlloc, 1);
  // Four two-bit codes at an exact width of 7 need 128 entries, while the earlier 9-bit first
  // level alone held 512. Repeat also allocates its vector while the fault is armed, so the test
  // relies on the fault not counting ordinary vector allocations.
  EXPECT_EQ(table.Build(Set(Repeat({{4, 2}}), kMsb, kExact, 7)), HuffmanBuildResult::kOk);
  fault::Reset();
  EXPECT_TRUE(table.built());
  EXPECT_EQ(table.view().root_bits, 7u);
  table.Reset();
  EXPECT_FALSE(table.built());
}

}  // namespace
}  // namespace kvarc
