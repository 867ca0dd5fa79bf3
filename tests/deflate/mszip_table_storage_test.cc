// The cabinet decoder lays its tables out in fixed storage; the storage must
// hold any complete code it accepts.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/huffman_table.h"
#include "deflate/inflate_decoder.h"
#include "support/prefix_codes.h"

namespace kvarc {
namespace {

using testing::RandomCompleteLengths;

// Combs (one code at each length below a prefix) are the shapes that need the
// most sub-table entries per code.
TEST(MszipTableStorage, HoldsTheLargestAcceptedCodes) {
  struct Case {
    size_t symbols;
    unsigned lookup;
    size_t capacity;
  };
  const Case kCases[] = {{286, 9, kMszipLiteralEntries}, {30, 6, kMszipDistanceEntries},
                         {19, 7, kMszipCodeLengthEntries}};
  std::mt19937 rng(99);
  for (const Case& c : kCases) {
    const unsigned max_len = c.symbols == 19 ? 7 : 15;
    size_t largest = 0;
    for (int round = 0; round < 4000; ++round) {
      std::vector<uint8_t> lengths = RandomCompleteLengths(c.symbols, max_len, round % 2 == 0, rng);
      std::shuffle(lengths.begin(), lengths.end(), rng);
      const HuffmanCodeSet set = LsbFirstCodeSet(lengths, PlainHuffmanSymbols(lengths.size()), c.lookup);
      const HuffmanPlan plan = PlanHuffmanTable(set);
      ASSERT_EQ(plan.result, HuffmanBuildResult::kOk);
      largest = std::max(largest, plan.entries);
      std::vector<HuffmanEntry> storage(c.capacity);
      HuffmanTableView view;
      ASSERT_EQ(BuildHuffmanTableInto(set, storage, view), HuffmanBuildResult::kOk);
    }
    EXPECT_LE(largest, c.capacity);
  }
}

}  // namespace
}  // namespace kvarc
