#include "deflate/deflate_trees.h"

#include <algorithm>

namespace kvarc::deflate {

namespace {

// The build's working heap. Entries 1..heap_len form a binary min-heap of
// nodes; entries from heap_max to the end list the nodes in the order the
// build took them off the heap, read backward (the root sits at heap_max).
struct Heap {
  std::array<int, kTreeNodes> node{};
  std::array<uint8_t, kTreeNodes> depth{};  // height of a node's subtree; leaves 0
  int heap_len = 0;
  int heap_max = kTreeNodes;
};

// Node a sorts before node b on frequency, and among equal frequencies the
// shallower subtree first, which keeps the code lengths short.
inline bool Smaller(const HuffmanTree& tree, const Heap& heap, int a, int b) {
  return tree.freq[static_cast<size_t>(a)] < tree.freq[static_cast<size_t>(b)] ||
         (tree.freq[static_cast<size_t>(a)] == tree.freq[static_cast<size_t>(b)] &&
          heap.depth[static_cast<size_t>(a)] <= heap.depth[static_cast<size_t>(b)]);
}

void SiftDown(const HuffmanTree& tree, Heap& heap, int k) {
  const int v = heap.node[static_cast<size_t>(k)];
  int j = k << 1;
  while (j <= heap.heap_len) {
    if (j < heap.heap_len &&
        Smaller(tree, heap, heap.node[static_cast<size_t>(j + 1)], heap.node[static_cast<size_t>(j)])) {
      ++j;
    }
    if (Smaller(tree, heap, v, heap.node[static_cast<size_t>(j)])) break;
    heap.node[static_cast<size_t>(k)] = heap.node[static_cast<size_t>(j)];
    k = j;
    j <<= 1;
  }
  heap.node[static_cast<size_t>(k)] = v;
}

// Code lengths from the finished tree, limited to shape.max_bits. Nodes that
// come out too deep are clamped and counted (internal ones too); the repair
// then moves codes between lengths until the lengths form a complete code
// again and hands them out anew, the longest to the symbol taken first.
void AssignLengths(const TreeShape& shape, HuffmanTree& tree, const Heap& heap,
                   std::array<int, kMaxCodeBits + 1>& bl_count, BlockCost& cost) {
  const int max_bits = shape.max_bits;
  bl_count.fill(0);
  int overflow = 0;
  tree.len[static_cast<size_t>(heap.node[static_cast<size_t>(heap.heap_max)])] = 0;
  int h = heap.heap_max + 1;
  for (; h < kTreeNodes; ++h) {
    const int n = heap.node[static_cast<size_t>(h)];
    int bits = tree.len[tree.dad[static_cast<size_t>(n)]] + 1;
    if (bits > max_bits) {
      bits = max_bits;
      ++overflow;
    }
    tree.len[static_cast<size_t>(n)] = static_cast<uint8_t>(bits);
    if (n > tree.max_code) continue;  // an internal node
    ++bl_count[static_cast<size_t>(bits)];
    const int xbits = n >= shape.extra_base ? shape.extra_bits[n - shape.extra_base] : 0;
    const int64_t f = tree.freq[static_cast<size_t>(n)];
    cost.optimal_bits += f * (bits + xbits);
    if (shape.fixed_lengths != nullptr) cost.fixed_bits += f * (shape.fixed_lengths[n] + xbits);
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
      const int m = heap.node[static_cast<size_t>(--h)];
      if (m > tree.max_code) continue;
      if (tree.len[static_cast<size_t>(m)] != bits) {
        cost.optimal_bits += (int64_t{bits} - tree.len[static_cast<size_t>(m)]) *
                             int64_t{tree.freq[static_cast<size_t>(m)]};
        tree.len[static_cast<size_t>(m)] = static_cast<uint8_t>(bits);
      }
      --n;
    }
  }
}

void AssignCodes(HuffmanTree& tree, const std::array<int, kMaxCodeBits + 1>& bl_count,
                 int max_bits) {
  std::array<uint32_t, kMaxCodeBits + 1> next{};
  uint32_t code = 0;
  for (int bits = 1; bits <= max_bits; ++bits) {
    code = (code + static_cast<uint32_t>(bl_count[static_cast<size_t>(bits - 1)])) << 1;
    next[static_cast<size_t>(bits)] = code;
  }
  for (int n = 0; n <= tree.max_code; ++n) {
    const int len = tree.len[static_cast<size_t>(n)];
    if (len == 0) continue;
    tree.code[static_cast<size_t>(n)] =
        static_cast<uint16_t>(ReverseBits(next[static_cast<size_t>(len)]++, len));
  }
}

}  // namespace

void BuildTree(const TreeShape& shape, HuffmanTree& tree, BlockCost& cost) noexcept {
  Heap heap;
  int max_code = -1;
  for (int n = 0; n < shape.symbols; ++n) {
    if (tree.freq[static_cast<size_t>(n)] != 0) {
      heap.node[static_cast<size_t>(++heap.heap_len)] = max_code = n;
      heap.depth[static_cast<size_t>(n)] = 0;
    } else {
      tree.len[static_cast<size_t>(n)] = 0;
    }
  }
  // A code needs two symbols. The added ones are counted as if sent once, so
  // their share is taken off the costs here.
  while (heap.heap_len < 2) {
    const int node = max_code < 2 ? ++max_code : 0;
    heap.node[static_cast<size_t>(++heap.heap_len)] = node;
    tree.freq[static_cast<size_t>(node)] = 1;
    heap.depth[static_cast<size_t>(node)] = 0;
    cost.optimal_bits -= 1;
    if (shape.fixed_lengths != nullptr) cost.fixed_bits -= shape.fixed_lengths[node];
  }
  tree.max_code = max_code;

  for (int n = heap.heap_len / 2; n >= 1; --n) SiftDown(tree, heap, n);

  int next_node = shape.symbols;
  do {
    const int n = heap.node[1];
    heap.node[1] = heap.node[static_cast<size_t>(heap.heap_len--)];
    SiftDown(tree, heap, 1);
    const int m = heap.node[1];
    heap.node[static_cast<size_t>(--heap.heap_max)] = n;
    heap.node[static_cast<size_t>(--heap.heap_max)] = m;
    const auto node = static_cast<size_t>(next_node);
    tree.freq[node] = tree.freq[static_cast<size_t>(n)] + tree.freq[static_cast<size_t>(m)];
    heap.depth[node] = static_cast<uint8_t>(
        std::max(heap.depth[static_cast<size_t>(n)], heap.depth[static_cast<size_t>(m)]) + 1);
    tree.dad[static_cast<size_t>(n)] = tree.dad[static_cast<size_t>(m)] =
        static_cast<uint16_t>(next_node);
    heap.node[1] = next_node++;
    SiftDown(tree, heap, 1);
  } while (heap.heap_len >= 2);
  heap.node[static_cast<size_t>(--heap.heap_max)] = heap.node[1];

  std::array<int, kMaxCodeBits + 1> bl_count{};
  AssignLengths(shape, tree, heap, bl_count, cost);
  AssignCodes(tree, bl_count, shape.max_bits);
}

}  // namespace kvarc::deflate
