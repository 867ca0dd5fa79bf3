// Huffman code construction for the encoder: trees built from frequencies with
// a length limit, canonical codes, and the run-length description of code
// lengths that a dynamic block header carries (RFC 1951 section 3.2.7).
#pragma once

#include <array>
#include <cstdint>

#include "codec/prefix_code_builder.h"
#include "deflate/deflate_tables.h"

namespace kvarc::deflate {

// What distinguishes the three trees of a block.
struct TreeShape {
  int symbols;                   // leaves: 286, 30 or 19
  int max_bits;                  // 15, 15 or 7
  const uint8_t* extra_bits;     // extra bits of the symbols from extra_base on
  int extra_base;
  const uint8_t* fixed_lengths;  // lengths in the fixed code; nullptr for the code-length tree
};

inline constexpr TreeShape kLitLenShape = {kLitLenSymbols, kMaxCodeBits, kLengthExtraBits.data(),
                                           kLiteralCount + 1, kFixedLitLenCodes.length.data()};
inline constexpr TreeShape kDistanceShape = {kDistanceSymbols, kMaxCodeBits,
                                             kDistanceExtraBits.data(), 0,
                                             kFixedDistanceCodes.length.data()};
inline constexpr TreeShape kCodeLengthShape = {kCodeLengthSymbols, kMaxCodeLengthBits,
                                               kCodeLengthExtraBits.data(), 0, nullptr};

// One tree: frequencies in, code lengths and bit-reversed codes out; sized
// for the largest (286 literal/length symbols).
using HuffmanTree = PrefixCodeTree<kLitLenSymbols>;

// Sizes of the current block in bits, coded with the block's own trees
// (optimal) and with the fixed codes. Signed: a build subtracts first for the
// symbols it adds and adds them back when it sizes the leaves.
struct BlockCost {
  int64_t optimal_bits = 0;
  int64_t fixed_bits = 0;
};

// Builds the tree of `shape` from tree.freq[0..symbols): code lengths limited
// to shape.max_bits, canonical codes, and the block's cost in both codings
// added to `cost`. Fewer than two used symbols are topped up to two, so that
// every code is complete; the added symbols count as used (tree.max_code).
void BuildTree(const TreeShape& shape, HuffmanTree& tree, BlockCost& cost) noexcept;

// Walks the code lengths len[0..max_code] as the run-length symbols that
// describe them and calls emit(symbol, extra_value, extra_bits) for each.
// Runs are cut at a maximum count and sent as the length itself below a
// minimum count; both counts follow the lengths around each run.
template <class Emit>
void ForEachCodeLengthSymbol(const uint8_t* len, int max_code, Emit&& emit) {
  constexpr int kNoLength = -1;  // the entry after max_code equals no length
  int prev_len = kNoLength;
  int next_len = max_code >= 0 ? len[0] : kNoLength;
  int count = 0;
  int max_count = next_len == 0 ? 138 : 7;
  int min_count = next_len == 0 ? 3 : 4;
  for (int n = 0; n <= max_code; ++n) {
    const int cur_len = next_len;
    next_len = n < max_code ? len[n + 1] : kNoLength;
    if (++count < max_count && cur_len == next_len) continue;
    if (count < min_count) {
      for (; count > 0; --count) emit(cur_len, 0u, 0);
    } else if (cur_len != 0) {
      if (cur_len != prev_len) {
        emit(cur_len, 0u, 0);
        --count;
      }
      emit(kRepeatPrevious, static_cast<uint32_t>(count - 3), 2);
    } else if (count <= 10) {
      emit(kRepeatZeroShort, static_cast<uint32_t>(count - 3), 3);
    } else {
      emit(kRepeatZeroLong, static_cast<uint32_t>(count - 11), 7);
    }
    count = 0;
    prev_len = cur_len;
    if (next_len == 0) {
      max_count = 138;
      min_count = 3;
    } else if (cur_len == next_len) {
      max_count = 6;
      min_count = 3;
    } else {
      max_count = 7;
      min_count = 4;
    }
  }
}

}  // namespace kvarc::deflate
