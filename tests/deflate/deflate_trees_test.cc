// Huffman trees of the encoder: length limits with the overflow repair, the
// tie rule, the two-symbol minimum, the run-length description of code
// lengths; and whole streams whose trees need the repair, decoded by zlib.
#include "deflate/deflate_trees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "deflate/deflate_core.h"
#include "deflate_test_util.h"

namespace kvarc::testing {
namespace {

using deflate::BlockCost;
using deflate::BuildTree;
using deflate::HuffmanTree;
using deflate::TreeShape;

// Checks what every built tree must satisfy and answers its longest code.
int CheckTree(const TreeShape& shape, const HuffmanTree& tree, const std::vector<uint32_t>& freq,
              const BlockCost& cost) {
  uint64_t kraft = 0;  // in units of 2^-max_bits
  int longest = 0;
  int64_t optimal = 0;
  int64_t fixed = 0;
  for (int n = 0; n < shape.symbols; ++n) {
    const int len = tree.len[static_cast<size_t>(n)];
    if (n > tree.max_code) {
      EXPECT_EQ(freq[static_cast<size_t>(n)], 0u);
      continue;
    }
    if (freq[static_cast<size_t>(n)] != 0) {
      EXPECT_NE(len, 0) << n;
    }
    if (len == 0) continue;
    EXPECT_LE(len, shape.max_bits) << n;
    longest = std::max(longest, len);
    kraft += uint64_t{1} << (shape.max_bits - len);
    const int xbits = n >= shape.extra_base ? shape.extra_bits[n - shape.extra_base] : 0;
    optimal += int64_t{freq[static_cast<size_t>(n)]} * (len + xbits);
    if (shape.fixed_lengths != nullptr) {
      fixed += int64_t{freq[static_cast<size_t>(n)]} * (shape.fixed_lengths[n] + xbits);
    }
  }
  // A complete prefix code.
  EXPECT_EQ(kraft, uint64_t{1} << shape.max_bits);
  EXPECT_EQ(cost.optimal_bits, optimal);
  if (shape.fixed_lengths != nullptr) {
    EXPECT_EQ(cost.fixed_bits, fixed);
  }
  // Canonical: the codes, read most significant bit first, increase with the
  // length and within a length with the symbol.
  uint64_t previous = 0;
  bool first = true;
  for (int len = 1; len <= shape.max_bits; ++len) {
    for (int n = 0; n <= tree.max_code; ++n) {
      if (tree.len[static_cast<size_t>(n)] != len) continue;
      const uint64_t code =
          uint64_t{deflate::ReverseBits(tree.code[static_cast<size_t>(n)], len)}
          << (shape.max_bits - len);
      if (!first) {
        EXPECT_GT(code, previous) << n;
      }
      previous = code;
      first = false;
    }
  }
  return longest;
}

struct Built {
  HuffmanTree tree;
  BlockCost cost;
  int longest = 0;
};

// Builds and checks. Symbols the build adds to reach two are in the code but
// not in `freq`, and cost nothing.
Built Build(const TreeShape& shape, const std::vector<uint32_t>& freq) {
  Built b;
  for (size_t n = 0; n < freq.size(); ++n) b.tree.freq[n] = freq[n];
  BuildTree(shape, b.tree, b.cost);
  b.longest = CheckTree(shape, b.tree, freq, b.cost);
  return b;
}

std::vector<uint32_t> Fibonacci(const TreeShape& shape, int first_symbol, int count) {
  std::vector<uint32_t> freq(static_cast<size_t>(shape.symbols));
  uint32_t a = 1, b = 1;
  for (int i = 0; i < count; ++i) {
    freq[static_cast<size_t>(first_symbol + i)] = a;
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  return freq;
}

TEST(DeflateTrees, FibonacciFrequenciesAreCutToTheLengthLimit) {
  struct Case {
    const char* name;
    const TreeShape* shape;
    int first_symbol;
    int count;  // unlimited depth count - 1
  };
  const Case cases[] = {
      {"literal/length, with length codes", &deflate::kLitLenShape, 250, 30},
      {"literal/length, 16 deep", &deflate::kLitLenShape, 0, 17},
      {"distance", &deflate::kDistanceShape, 0, 30},
      {"code length, 8 deep", &deflate::kCodeLengthShape, 0, 9},
      {"code length", &deflate::kCodeLengthShape, 0, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto freq = Fibonacci(*c.shape, c.first_symbol, c.count);
    ASSERT_GT(UnlimitedHuffmanDepth(freq), c.shape->max_bits);
    const Built b = Build(*c.shape, freq);
    EXPECT_EQ(b.longest, c.shape->max_bits);
  }
}

TEST(DeflateTrees, SkewedRandomFrequenciesGiveCompleteCodes) {
  std::mt19937 engine(1234);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  const TreeShape* shapes[] = {&deflate::kLitLenShape, &deflate::kDistanceShape,
                               &deflate::kCodeLengthShape};
  int repaired = 0;
  for (const TreeShape* shape : shapes) {
    for (int round = 0; round < 1500; ++round) {
      std::vector<uint32_t> freq(static_cast<size_t>(shape->symbols));
      const int used = 1 + static_cast<int>(rng() % static_cast<uint32_t>(shape->symbols));
      for (int i = 0; i < used; ++i) {
        // Frequencies spread over many powers of two.
        const uint32_t f = 1u + (rng() & ((1u << (rng() % 20)) - 1));
        freq[rng() % freq.size()] = f;
      }
      if (UnlimitedHuffmanDepth(freq) > shape->max_bits) ++repaired;
      Build(*shape, freq);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(repaired, 100);  // the repair really ran, many times
}

TEST(DeflateTrees, EqualFrequenciesPreferTheShallowerSubtree) {
  // 1, 1, 2, 2: merging the new node (2) before the leaves would give 3, 3, 2,
  // 1; preferring the shallower of equal nodes gives 2, 2, 2, 2.
  std::vector<uint32_t> freq(deflate::kCodeLengthSymbols);
  freq[0] = 1;
  freq[1] = 1;
  freq[2] = 2;
  freq[3] = 2;
  const Built b = Build(deflate::kCodeLengthShape, freq);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(b.tree.len[static_cast<size_t>(n)], 2) << n;
}

TEST(DeflateTrees, FewerThanTwoSymbolsAreToppedUpToTwo) {
  struct Case {
    std::vector<int> used;  // symbols with frequency 5
    int first, second;      // the two symbols with codes
    int max_code;
    int extra_bits;         // of the used symbol
  };
  const Case cases[] = {{{}, 0, 1, 1, 0},     {{0}, 0, 1, 1, 0},     {{1}, 1, 2, 2, 0},
                        {{5}, 0, 5, 5, 1},    {{29}, 0, 29, 29, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_code);
    HuffmanTree tree;
    for (int s : c.used) tree.freq[static_cast<size_t>(s)] = 5;
    BlockCost cost;
    BuildTree(deflate::kDistanceShape, tree, cost);
    EXPECT_EQ(tree.max_code, c.max_code);
    for (int n = 0; n < deflate::kDistanceSymbols; ++n) {
      EXPECT_EQ(tree.len[static_cast<size_t>(n)], (n == c.first || n == c.second) ? 1 : 0) << n;
    }
    // The added symbols cost nothing: only the used one counts, 5 times, at
    // one bit or the fixed code's five, plus its extra bits.
    const auto used = static_cast<int64_t>(c.used.size());
    EXPECT_EQ(cost.optimal_bits, used * 5 * (1 + c.extra_bits));
    EXPECT_EQ(cost.fixed_bits, used * 5 * (5 + c.extra_bits));
  }
}

struct RleSymbol {
  int symbol;
  uint32_t extra;
  int bits;
  bool operator==(const RleSymbol&) const = default;
};

std::vector<RleSymbol> Describe(const std::vector<uint8_t>& lengths) {
  std::vector<RleSymbol> out;
  deflate::ForEachCodeLengthSymbol(lengths.data(), static_cast<int>(lengths.size()) - 1,
                                   [&out](int s, uint32_t e, int b) { out.push_back({s, e, b}); });
  return out;
}

std::vector<uint8_t> Expand(const std::vector<RleSymbol>& symbols) {
  std::vector<uint8_t> out;
  for (const RleSymbol& s : symbols) {
    if (s.symbol < 16) {
      out.push_back(static_cast<uint8_t>(s.symbol));
    } else if (s.symbol == 16) {
      out.insert(out.end(), 3 + s.extra, out.empty() ? 0 : out.back());
    } else {
      out.insert(out.end(), (s.symbol == 17 ? 3 : 11) + s.extra, 0);
    }
  }
  return out;
}

TEST(DeflateTrees, CodeLengthRunsFollowTheirCountRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    std::vector<RleSymbol> expected;
  };
  const Case cases[] = {
      {"three equal lengths stay literal (minimum 4 after a change)", {3, 3, 3},
       {{3, 0, 0}, {3, 0, 0}, {3, 0, 0}}},
      {"ten equal: cut at 7, then a repeat of 3 follows the same length",
       std::vector<uint8_t>(10, 8), {{8, 0, 0}, {16, 3, 2}, {16, 0, 2}}},
      {"zeros: 138 at most in one symbol, two left over are literal",
       std::vector<uint8_t>(140, 0), {{18, 127, 7}, {0, 0, 0}, {0, 0, 0}}},
      {"short and long zero runs", {5, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {{5, 0, 0}, {17, 0, 3}, {5, 0, 0}, {18, 0, 7}}},
      {"a run of four after a different length", {2, 7, 7, 7, 7},
       {{2, 0, 0}, {7, 0, 0}, {16, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.lengths), c.expected);
  }
}

TEST(DeflateTrees, CodeLengthDescriptionExpandsBack) {
  std::mt19937 engine(77);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> lengths(1 + rng() % 286);
    // Long runs are what the description is for.
    for (size_t i = 0; i < lengths.size();) {
      const auto value = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng() % 16);
      const size_t run = 1 + rng() % (rng() % 4 == 0 ? 150 : 9);
      for (size_t k = 0; k < run && i < lengths.size(); ++k) lengths[i++] = value;
    }
    const auto symbols = Describe(lengths);
    ASSERT_EQ(Expand(symbols), lengths);
    for (const RleSymbol& s : symbols) {
      const uint32_t most = s.symbol == 16 ? 3 : s.symbol == 17 ? 7 : s.symbol == 18 ? 127 : 0;
      ASSERT_LE(s.extra, most);
    }
  }
}

// Input in which every match is planted: 64-letter filler in which no three
// bytes occur twice, and 3-byte copies whose distance codes 0-16 occur with
// Fibonacci frequencies (1, 1, 2, 3, ... 1597). The distance tree of a block
// holding them all would be 16 deep without the 15-bit limit.
Bytes FibonacciDistanceInput() {
  std::mt19937 engine(99);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  enum : uint8_t { kUnseen, kOnce, kPlanted };
  std::vector<uint8_t> seen(1u << 24, kUnseen);
  Bytes data;
  const auto trigram = [&data](size_t i) {
    return (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
  };
  const auto append_filler = [&] {
    for (;;) {
      data.push_back(static_cast<uint8_t>(0x30 + (rng() & 63)));
      if (data.size() < 3 || seen[trigram(data.size() - 3)] == kUnseen) break;
      data.pop_back();
    }
    if (data.size() >= 3) seen[trigram(data.size() - 3)] = kOnce;
  };
  // Appends a copy of three bytes from `distance` back when the trigrams it
  // makes are new, apart from the copied one, which must have occurred once.
  const auto try_copy = [&](uint32_t distance) {
    const size_t p = data.size();
    const size_t source = p - distance;
    for (int i = 0; i < 3; ++i) data.push_back(data[data.size() - distance]);
    size_t marked = 0;  // new trigrams at p - 2 and p - 1
    while (marked < 2 && seen[trigram(p - 2 + marked)] == kUnseen) {
      seen[trigram(p - 2 + marked)] = kOnce;
      ++marked;
    }
    if (marked == 2 && trigram(p) == trigram(source) && seen[trigram(p)] == kOnce) {
      seen[trigram(p)] = kPlanted;
      return true;
    }
    while (marked > 0) seen[trigram(p - 2 + --marked)] = kUnseen;
    data.resize(p);
    return false;
  };

  std::vector<int> codes;
  for (uint32_t code = 0, a = 1, b = 1; code <= 16; ++code) {
    codes.insert(codes.end(), a, static_cast<int>(code));
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  std::shuffle(codes.begin(), codes.end(), engine);
  for (int i = 0; i < 600; ++i) append_filler();
  for (int code : codes) {
    const uint32_t base = deflate::kDistanceBase[static_cast<size_t>(code)] + 1u;
    const uint32_t span = 1u << deflate::kDistanceExtraBits[static_cast<size_t>(code)];
    while (!try_copy(base + rng() % span)) append_filler();
    append_filler();  // new trigrams after the copy: it stays three bytes long
  }
  for (int i = 0; i < 3; ++i) append_filler();
  return data;
}

TEST(DeflateTrees, DistanceTreeOver15BitsIsRepairedInLargeBlocks) {
  // 2047-symbol blocks cannot need more than 15 bits (that takes a total
  // frequency of 2584); the core's larger blocks can.
  const Bytes input = FibonacciDistanceInput();
  deflate::DeflateCore core;
  ASSERT_TRUE(core.Allocate({32768, false, 0}));
  MemoryInput in(input);
  MemoryOutput out;
  core.AttachOutput(out);
  core.ResetStream();
  core.SetTuning(deflate::kLevelTable[9]);
  core.StartInput(in);
  ASSERT_FALSE(core.Run().failed);
  const auto back = ZlibInflateRaw(out.bytes, input.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == input);

  const ParsedStream s = ParseDeflate(out.bytes);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.blocks.size(), 1u);
  const ParsedBlock& b = s.blocks[0];
  ASSERT_EQ(b.type, 2);
  EXPECT_EQ(b.distance_counts[0], 1u);
  EXPECT_EQ(b.distance_counts[16], 1597u);
  EXPECT_EQ(UnlimitedHuffmanDepth(b.distance_counts), 16);
  EXPECT_EQ(*std::max_element(b.distance_lengths.begin(), b.distance_lengths.end()), 15);
}

// Bytes drawn from a random, skewed distribution over a random alphabet.
Bytes SkewedBytes(uint32_t seed) {
  std::mt19937 engine(seed);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  const size_t size = 300 + rng() % 3000;
  const uint32_t alphabet = 2 + rng() % 255;
  const double skew = 0.5 + (rng() % 1000) / 200.0;
  std::vector<double> weight(256);
  for (uint32_t i = 0; i < alphabet; ++i) {
    weight[rng() % 256] = std::pow((rng() % 10000 + 1) / 10000.0, skew);
  }
  Bytes b(size);
  for (auto& x : b) {
    double pick = (rng() % 1000000) / 1000000.0 * std::accumulate(weight.begin(), weight.end(), 0.0);
    size_t i = 0;
    while (i < 255 && pick >= weight[i]) pick -= weight[i++];
    x = static_cast<uint8_t>(i);
  }
  return b;
}

TEST(DeflateTrees, CodeLengthTreeOver7BitsIsRepaired) {
  int repaired = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes input = SkewedBytes(seed);
    const Encoded e = Encode(input, 9, /*can_reposition=*/false);
    const auto back = ZlibInflateRaw(e.bytes, input.size());
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(*back == input);
    const ParsedStream s = ParseDeflate(e.bytes);
    ASSERT_TRUE(s.ok);
    for (const ParsedBlock& b : s.blocks) {
      if (b.type != 2 || UnlimitedHuffmanDepth(b.code_length_counts) <= 7) continue;
      ++repaired;
      EXPECT_EQ(*std::max_element(b.code_length_lengths.begin(), b.code_length_lengths.end()), 7);
    }
  }
  EXPECT_GE(repaired, 5);
}

}  // namespace
}  // namespace kvarc::testing
