#include "deflate/deflate_trees.h"

namespace kvarc::deflate {

void BuildTree(const TreeShape& shape, HuffmanTree& tree, BlockCost& cost) noexcept {
  int used = 0;
  int max_code = -1;
  for (int n = 0; n < shape.symbols; ++n) {
    if (tree.freq[static_cast<size_t>(n)] != 0) {
      ++used;
      max_code = n;
    }
  }
  // A code needs two symbols. The added ones are counted as if sent once, so
  // their share is taken off the costs here.
  for (; used < 2; ++used) {
    const int node = max_code < 2 ? ++max_code : 0;
    tree.freq[static_cast<size_t>(node)] = 1;
    cost.optimal_bits -= 1;
    if (shape.fixed_lengths != nullptr) cost.fixed_bits -= shape.fixed_lengths[node];
  }
  tree.Build(shape.symbols, shape.max_bits, HuffmanBitOrder::kLsbFirst);

  for (int n = 0; n <= tree.max_code; ++n) {
    const int64_t f = tree.freq[static_cast<size_t>(n)];
    if (f == 0) continue;
    const int xbits = n >= shape.extra_base ? shape.extra_bits[n - shape.extra_base] : 0;
    cost.optimal_bits += f * (tree.len[static_cast<size_t>(n)] + xbits);
    if (shape.fixed_lengths != nullptr) cost.fixed_bits += f * (shape.fixed_lengths[n] + xbits);
  }
}

}  // namespace kvarc::deflate
