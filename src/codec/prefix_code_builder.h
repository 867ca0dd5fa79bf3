// Prefix codes for encoders: Huffman code lengths from symbol frequencies,
// limited to a longest length, and the canonical codes for those lengths
// (RFC 1951 section 3.2.2), in either bit order. Deflate (15 and 7 bits) and
// the LHA block format (16 bits) build their codes here.
//
//   PrefixCodeTree<510> c;
//   ... count into c.freq[0..509] (at least two symbols used) ...
//   c.Build(510, 16, HuffmanBitOrder::kMsbFirst);
//   // c.len[s] bits of c.code[s] for every symbol s <= c.max_code
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/huffman_table.h"

namespace kvarc {

// Reverses the low `bits` bits of `code`: codes sent least significant bit
// first are kept reversed.
constexpr uint32_t ReverseBits(uint32_t code, int bits) {
  uint32_t result = 0;
  for (int i = 0; i < bits; ++i) {
    result = (result << 1) | (code & 1);
    code >>= 1;
  }
  return result;
}

// The arrays one build works on. Node arrays hold the leaves (symbols) first,
// then the internal nodes the build makes: 2 x symbols + 1 entries at least.
struct PrefixCodeArrays {
  std::span<uint32_t> freq;  // nodes: leaves counted by the caller, internal nodes by the build
  std::span<uint8_t> len;    // nodes
  std::span<uint16_t> code;  // symbols
  std::span<uint16_t> dad;   // nodes: each node's parent
  std::span<int> heap;       // nodes: the build's heap and the order it took the nodes in
  std::span<uint8_t> depth;  // nodes: height of each node's subtree
};

// Builds code lengths of at most max_bits (1 to 16) for the symbols
// 0..symbols-1 from arrays.freq and their canonical codes in `order`
// (kLsbFirst: bit-reversed, ready to be sent least significant bit first;
// kMsbFirst: as they are, to be sent from the top). Symbols of frequency 0 get
// length 0. At least two symbols must have a nonzero frequency, so that the
// code is complete; the caller handles smaller sets its own way. Answers the
// highest symbol with a code.
//
// Among nodes of equal frequency the one with the shallower subtree is taken
// first, which keeps the lengths short. Nodes that come out deeper than
// max_bits are clamped and counted; the repair then moves codes between
// lengths until the lengths form a complete code again, and hands them out
// anew, the longest to the symbol the build took first.
int BuildPrefixCode(const PrefixCodeArrays& arrays, int symbols, int max_bits, HuffmanBitOrder order) noexcept;

// The arrays of a build over up to kSymbols symbols.
template <size_t kSymbols>
struct PrefixCodeTree {
  static constexpr size_t kNodes = 2 * kSymbols + 1;

  std::array<uint32_t, kNodes> freq{};  // leaves, then the internal nodes of the last build
  std::array<uint8_t, kNodes> len{};
  std::array<uint16_t, kSymbols> code{};
  int max_code = -1;  // highest symbol with a code

  // Builds the code of freq[0..symbols) (symbols <= kSymbols).
  void Build(int symbols, int max_bits, HuffmanBitOrder order) noexcept {
    max_code = BuildPrefixCode(PrefixCodeArrays{freq, len, code, dad_, heap_, depth_}, symbols, max_bits, order);
  }

 private:
  std::array<uint16_t, kNodes> dad_{};
  std::array<int, kNodes> heap_{};
  std::array<uint8_t, kNodes> depth_{};
};

}  // namespace kvarc
