#include "codec/prefix_code_builder.h"

#include <algorithm>
#include <cassert>

namespace kvarc {

namespace {

using LengthCounts = std::array<int, kMaxHuffmanCodeBits + 1>;

// The build's working heap. Entries 1..heap_len form a binary min-heap of
// nodes; entries from heap_max to the end list the nodes in the order the
// build took them off the heap, read backward (the root sits at heap_max).
struct Heap {
  std::span<int> node;
  std::span<uint8_t> depth;  // height of a node's subtree; leaves 0
  std::span<const uint32_t> freq;
  int heap_len = 0;
  int heap_max = 0;

  int& at(int i) const { return node[static_cast<size_t>(i)]; }

  // Node a sorts before node b on frequency, and among equal frequencies the
  // shallower subtree first.
  bool Smaller(int a, int b) const {
    const uint32_t fa = freq[static_cast<size_t>(a)];
    const uint32_t fb = freq[static_cast<size_t>(b)];
    return fa < fb || (fa == fb && depth[static_cast<size_t>(a)] <= depth[static_cast<size_t>(b)]);
  }

  void SiftDown(int k) const {
    const int v = at(k);
    int j = k << 1;
    while (j <= heap_len) {
      if (j < heap_len && Smaller(at(j + 1), at(j))) ++j;
      if (Smaller(v, at(j))) break;
      at(k) = at(j);
      k = j;
      j <<= 1;
    }
    at(k) = v;
  }
};

// Code lengths from the finished tree, limited to max_bits, and the count of
// codes of each length.
void AssignLengths(const PrefixCodeArrays& a, const Heap& heap, int max_code, int max_bits,
                   LengthCounts& bl_count) {
  const int nodes = static_cast<int>(heap.node.size());
  bl_count.fill(0);
  int overflow = 0;
  a.len[static_cast<size_t>(heap.at(heap.heap_max))] = 0;
  int h = heap.heap_max + 1;
  for (; h < nodes; ++h) {
    const int n = heap.at(h);
    int bits = a.len[a.dad[static_cast<size_t>(n)]] + 1;
    if (bits > max_bits) {
      bits = max_bits;
      ++overflow;
    }
    a.len[static_cast<size_t>(n)] = static_cast<uint8_t>(bits);
    if (n <= max_code) ++bl_count[static_cast<size_t>(bits)];  // a leaf
  }
  if (overflow == 0) return;

  do {
    int bits = max_bits - 1;
    while (bits > 0 && bl_count[static_cast<size_t>(bits)] == 0) --bits;
    --bl_count[static_cast<size_t>(bits)];        // a leaf moves one level down,
    bl_count[static_cast<size_t>(bits) + 1] += 2;  // an overflowed leaf becomes its brother,
    --bl_count[static_cast<size_t>(max_bits)];     // and the limit level loses one
    overflow -= 2;
  } while (overflow > 0);

  for (int bits = max_bits; bits != 0; --bits) {
    int n = bl_count[static_cast<size_t>(bits)];
    while (n != 0) {
      const int m = heap.at(--h);
      if (m > max_code) continue;
      a.len[static_cast<size_t>(m)] = static_cast<uint8_t>(bits);
      --n;
    }
  }
}

void AssignCodes(const PrefixCodeArrays& a, const LengthCounts& bl_count, int max_code, int max_bits,
                 HuffmanBitOrder order) {
  std::array<uint32_t, kMaxHuffmanCodeBits + 1> next{};
  uint32_t code = 0;
  for (int bits = 1; bits <= max_bits; ++bits) {
    code = (code + static_cast<uint32_t>(bl_count[static_cast<size_t>(bits - 1)])) << 1;
    next[static_cast<size_t>(bits)] = code;
  }
  for (int n = 0; n <= max_code; ++n) {
    const int len = a.len[static_cast<size_t>(n)];
    if (len == 0) continue;
    const uint32_t c = next[static_cast<size_t>(len)]++;
    a.code[static_cast<size_t>(n)] =
        static_cast<uint16_t>(order == HuffmanBitOrder::kLsbFirst ? ReverseBits(c, len) : c);
  }
}

}  // namespace

int BuildPrefixCode(const PrefixCodeArrays& a, int symbols, int max_bits, HuffmanBitOrder order) noexcept {
  assert(max_bits >= 1 && max_bits <= static_cast<int>(kMaxHuffmanCodeBits));
  assert(a.heap.size() >= 2 * static_cast<size_t>(symbols) + 1 && a.code.size() >= static_cast<size_t>(symbols));
  Heap heap{a.heap, a.depth, a.freq, 0, static_cast<int>(a.heap.size())};
  int max_code = -1;
  for (int n = 0; n < symbols; ++n) {
    if (a.freq[static_cast<size_t>(n)] != 0) {
      heap.at(++heap.heap_len) = max_code = n;
      a.depth[static_cast<size_t>(n)] = 0;
    } else {
      a.len[static_cast<size_t>(n)] = 0;
    }
  }
  assert(heap.heap_len >= 2);

  for (int n = heap.heap_len / 2; n >= 1; --n) heap.SiftDown(n);

  int next_node = symbols;
  do {
    const int n = heap.at(1);
    heap.at(1) = heap.at(heap.heap_len--);
    heap.SiftDown(1);
    const int m = heap.at(1);
    heap.at(--heap.heap_max) = n;
    heap.at(--heap.heap_max) = m;
    const auto node = static_cast<size_t>(next_node);
    a.freq[node] = a.freq[static_cast<size_t>(n)] + a.freq[static_cast<size_t>(m)];
    a.depth[node] = static_cast<uint8_t>(
        std::max(a.depth[static_cast<size_t>(n)], a.depth[static_cast<size_t>(m)]) + 1);
    a.dad[static_cast<size_t>(n)] = a.dad[static_cast<size_t>(m)] = static_cast<uint16_t>(next_node);
    heap.at(1) = next_node++;
    heap.SiftDown(1);
  } while (heap.heap_len >= 2);
  heap.at(--heap.heap_max) = heap.at(1);

  LengthCounts bl_count{};
  AssignLengths(a, heap, max_code, max_bits, bl_count);
  AssignCodes(a, bl_count, max_code, max_bits, order);
  return max_code;
}

}  // namespace kvarc
