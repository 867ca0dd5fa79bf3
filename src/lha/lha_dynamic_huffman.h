// The adaptive Huffman trees of "-lh1-" and "-lh2-": each decoded symbol
// makes its code shorter, so the code follows the data without being sent.
//
// Nodes of a tree are kept in order of non-increasing frequency from its root.
// child[x] >= 0: x is internal, its children are child[x] - 1 and child[x];
// child[x] < 0: x is the leaf of symbol ~child[x]. Nodes of equal frequency
// form a block whose leader (edge) is its lowest node; incrementing a node
// first swaps it with its block's leader, which keeps the order. The
// character tree's root is node 0; lh2's position tree, whose symbols are
// numbered from 314, has its root at node 628 and grows a leaf for every 64
// bytes of output until it has 128.
#pragma once

#include <array>
#include <cstdint>

#include "lha/lha_tables.h"

namespace kvarc {

class LhaDynamicHuffman {
 public:
  // Nodes 0 to 2 n_max - 2 are the character tree; from kPositionRoot on the
  // position tree (at most 2 * 128 - 1 nodes).
  static constexpr int kPositionRoot = 628;
  static constexpr int kNodes = 884;
  static constexpr int kPositionSymbolBase = 314;

  // A character tree of n_max symbols (at most 314), every symbol once.
  void StartCharacters(int n_max);
  // lh2's position tree: one slot, growing with the output.
  void StartPositions();

  // A character symbol, counted in the tree.
  uint32_t DecodeCharacter(LhaBitReader& bits);
  // lh2: the position slot of a match that starts after `produced` bytes,
  // counted in the tree.
  uint32_t DecodePositionSlot(LhaBitReader& bits, uint64_t produced);

 private:
  int DecodeSymbol(int root, LhaBitReader& bits) const;
  void UpdateCharacter(int symbol);
  void UpdatePosition(int slot);
  void GrowPositions(int slot);
  int Increment(int p);
  void SwapSubtrees(int p, int q);
  void Relink(int node);
  void Rebuild(int start, int end);
  int TakeBlock() { return stock_[static_cast<size_t>(avail_++)]; }

  int n_max_ = 0;
  std::array<int16_t, kNodes> child_{};
  std::array<int16_t, kNodes> parent_{};
  std::array<uint16_t, kNodes> freq_{};
  std::array<int16_t, kNodes> block_{};
  // Block ids: the leader of each, and the stack of free ones.
  std::array<int16_t, kNodes> edge_{};
  std::array<int16_t, kNodes> stock_{};
  int avail_ = 0;
  std::array<int16_t, kNodes> s_node_{};  // the leaf of each symbol
  int most_p_ = kPositionRoot;            // the position tree's last node
  uint32_t total_p_ = 0;                  // position updates since the last rebuild
  uint64_t next_count_ = 0;               // output count at which the position tree grows next
};

}  // namespace kvarc
