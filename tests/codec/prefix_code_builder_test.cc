// The encoders' prefix-code builder over LHA's alphabets (510, 19 and 14
// symbols, 16-bit limit) in both bit orders: complete codes within the limit,
// optimal where the limit does not bind, and codes that the decoders' tables
// read back as their own symbols.
#include "codec/prefix_code_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <random>
#include <vector>

#include "codec/huffman_table.h"
#include "codec/msb_bit_reader.h"

namespace kvarc::testing {
namespace {

using Tree = PrefixCodeTree<510>;

// The cost of an optimal (unlimited) Huffman code and its depth.
struct Optimal {
  uint64_t cost = 0;
  int depth = 0;
};
Optimal OptimalHuffman(const std::vector<uint32_t>& freq) {
  using Node = std::pair<uint64_t, int>;  // weight, depth
  std::priority_queue<Node, std::vector<Node>, std::greater<>> q;
  for (uint32_t f : freq) {
    if (f != 0) q.emplace(f, 0);
  }
  Optimal o;
  while (q.size() > 1) {
    const Node a = q.top();
    q.pop();
    const Node b = q.top();
    q.pop();
    o.cost += a.first + b.first;  // every merge adds one bit to all below it
    q.emplace(a.first + b.first, std::max(a.second, b.second) + 1);
  }
  o.depth = q.empty() ? 0 : q.top().second;
  return o;
}

struct Check {
  uint64_t cost = 0;
  int longest = 0;
};

// Complete, within the limit, and canonical in the given order: read from the
// top, codes grow with the length and within a length with the symbol.
Check CheckCode(const Tree& tree, const std::vector<uint32_t>& freq, int max_bits, HuffmanBitOrder order) {
  Check c;
  uint64_t kraft = 0;
  uint64_t previous = 0;
  bool first = true;
  for (int len = 1; len <= 16; ++len) {
    for (size_t s = 0; s < freq.size(); ++s) {
      if (tree.len[s] != len) continue;
      EXPECT_NE(freq[s], 0u) << s;
      EXPECT_LE(len, max_bits) << s;
      kraft += uint64_t{1} << (16 - len);
      c.longest = std::max(c.longest, len);
      const uint32_t code = order == HuffmanBitOrder::kLsbFirst ? ReverseBits(tree.code[s], len) : tree.code[s];
      EXPECT_EQ(code >> len, 0u) << s;
      const uint64_t aligned = uint64_t{code} << (16 - len);
      if (!first) {
        EXPECT_GT(aligned, previous) << s;
      }
      previous = aligned;
      first = false;
    }
  }
  for (size_t s = 0; s < freq.size(); ++s) {
    if (freq[s] != 0) {
      EXPECT_NE(tree.len[s], 0) << s;
    }
    c.cost += uint64_t{freq[s]} * tree.len[s];
  }
  EXPECT_EQ(kraft, uint64_t{1} << 16);
  return c;
}

Check Build(Tree& tree, const std::vector<uint32_t>& freq, int max_bits, HuffmanBitOrder order) {
  std::fill(tree.freq.begin(), tree.freq.end(), 0u);
  std::copy(freq.begin(), freq.end(), tree.freq.begin());
  tree.Build(static_cast<int>(freq.size()), max_bits, order);
  return CheckCode(tree, freq, max_bits, order);
}

TEST(PrefixCodeBuilder, FibonacciFrequenciesAreCutToSixteenBits) {
  struct Case {
    const char* name;
    int symbols;
    int first;
    int count;
  };
  const Case cases[] = {
      {"510 symbols, chain at the end", 510, 480, 30},
      {"510 symbols, chain at the start", 510, 0, 25},
      {"19 symbols", 19, 0, 19},
  };
  for (HuffmanBitOrder order : {HuffmanBitOrder::kMsbFirst, HuffmanBitOrder::kLsbFirst}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint32_t> freq(static_cast<size_t>(c.symbols));
      uint32_t a = 1, b = 1;
      for (int i = 0; i < c.count; ++i) {
        freq[static_cast<size_t>(c.first + i)] = a;
        const uint32_t next = a + b;
        a = b;
        b = next;
      }
      ASSERT_GT(OptimalHuffman(freq).depth, 16);
      Tree tree;
      EXPECT_EQ(Build(tree, freq, 16, order).longest, 16);
      EXPECT_EQ(tree.max_code, c.first + c.count - 1);
    }
  }
}

TEST(PrefixCodeBuilder, CodesAreOptimalWhereTheLimitDoesNotBind) {
  std::mt19937 engine(4321);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  Tree tree;
  int limited = 0;
  for (int symbols : {510, 19, 14}) {
    for (int round = 0; round < 600; ++round) {
      std::vector<uint32_t> freq(static_cast<size_t>(symbols));
      const int used = 2 + static_cast<int>(rng() % static_cast<uint32_t>(symbols - 1));
      freq[0] = 1 + rng() % 50;  // at least two symbols used
      freq[1] = 1 + rng() % 50;
      for (int i = 2; i < used; ++i) freq[rng() % freq.size()] = 1u + (rng() & ((1u << (rng() % 20)) - 1));
      const Optimal best = OptimalHuffman(freq);
      const Check got = Build(tree, freq, 16, HuffmanBitOrder::kMsbFirst);
      if (best.depth <= 16) {
        EXPECT_EQ(got.cost, best.cost);
      } else {
        ++limited;
        EXPECT_EQ(got.longest, 16);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(limited, 10);
}

TEST(PrefixCodeBuilder, MostSignificantBitFirstCodesDecodeToTheirSymbols) {
  // The decoders' table reads every code back as its symbol.
  std::mt19937 engine(99);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  Tree tree;
  for (int round = 0; round < 50; ++round) {
    std::vector<uint32_t> freq(510);
    for (auto& f : freq) f = rng() % 3 == 0 ? 0 : 1 + (rng() & ((1u << (rng() % 16)) - 1));
    freq[7] = freq[300] = 1;
    Build(tree, freq, 16, HuffmanBitOrder::kMsbFirst);
    HuffmanTable table;
    ASSERT_EQ(table.Build(MsbFirstCodeSet(std::span<const uint8_t>(tree.len.data(), 510), PlainHuffmanSymbols(510), 12)),
              HuffmanBuildResult::kOk);
    for (int s = 0; s < 510; ++s) {
      const int len = tree.len[static_cast<size_t>(s)];
      if (len == 0) continue;
      // The code, then zero bits.
      const uint32_t bits = uint32_t{tree.code[static_cast<size_t>(s)]} << (32 - len);
      const uint8_t bytes[8] = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                                static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
      MsbBitReader<MsbBitUnit::kByte> reader{std::span<const uint8_t>(bytes)};
      const HuffmanEntry e = reader.Decode(table.view());
      EXPECT_EQ(e.value, s);
      EXPECT_EQ(reader.bits_consumed(), static_cast<uint64_t>(len));
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
