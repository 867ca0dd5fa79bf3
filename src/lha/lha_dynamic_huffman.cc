#include "lha/lha_dynamic_huffman.h"

namespace kvarc {
namespace {

// A frequency this high at the character root halves every frequency, so
// that the counts never overflow 16 bits; position updates are counted apart.
constexpr uint16_t kRebuildFrequency = 0x8000;
// The position root's frequency, above anything a child reaches, so that it
// never joins a block.
constexpr uint16_t kPositionRootFrequency = 0xFFFF;
// lh2's position tree grows a slot for every 64 bytes of output, up to the
// dictionary's 128 slots.
constexpr uint64_t kBytesPerSlot = 64;
constexpr uint64_t kLastGrowth = 8192;
constexpr uint64_t kNoMoreGrowth = ~uint64_t{0};

}  // namespace

void LhaDynamicHuffman::StartCharacters(int n_max) {
  n_max_ = n_max;
  child_.fill(0);
  parent_.fill(0);
  freq_.fill(0);
  block_.fill(0);
  edge_.fill(0);
  s_node_.fill(0);
  for (int i = 0; i < kNodes; ++i) stock_[static_cast<size_t>(i)] = static_cast<int16_t>(i);
  // The leaves, in the last n_max nodes, all in block 1.
  for (int i = 0; i < n_max; ++i) {
    const auto j = static_cast<size_t>(2 * n_max - 2 - i);
    freq_[j] = 1;
    child_[j] = static_cast<int16_t>(~i);
    s_node_[static_cast<size_t>(i)] = static_cast<int16_t>(j);
    block_[j] = 1;
  }
  avail_ = 2;
  edge_[1] = static_cast<int16_t>(n_max - 1);
  // The internal nodes, from the bottom up, each over the next two nodes.
  for (int j = n_max - 2, i = 2 * n_max - 2; j >= 0; --j, i -= 2) {
    const auto uj = static_cast<size_t>(j);
    freq_[uj] = static_cast<uint16_t>(freq_[static_cast<size_t>(i)] + freq_[static_cast<size_t>(i - 1)]);
    child_[uj] = static_cast<int16_t>(i);
    parent_[static_cast<size_t>(i)] = parent_[static_cast<size_t>(i - 1)] = static_cast<int16_t>(j);
    if (freq_[uj] == freq_[uj + 1]) {
      block_[uj] = block_[uj + 1];
    } else {
      block_[uj] = static_cast<int16_t>(TakeBlock());
    }
    edge_[static_cast<size_t>(block_[uj])] = static_cast<int16_t>(j);
  }
}

void LhaDynamicHuffman::StartPositions() {
  constexpr auto root = static_cast<size_t>(kPositionRoot);
  freq_[root] = 1;
  child_[root] = static_cast<int16_t>(~kPositionSymbolBase);
  s_node_[kPositionSymbolBase] = kPositionRoot;
  block_[root] = static_cast<int16_t>(TakeBlock());
  edge_[static_cast<size_t>(block_[root])] = kPositionRoot;
  most_p_ = kPositionRoot;
  total_p_ = 0;
  next_count_ = kBytesPerSlot;
}

// Walks from the root, a 1 bit to child - 1, a 0 bit to child, to a leaf.
int LhaDynamicHuffman::DecodeSymbol(int root, LhaBitReader& bits) const {
  int c = child_[static_cast<size_t>(root)];
  uint32_t look = bits.Peek(32);
  unsigned used = 0;
  while (c > 0) {
    if (used == 32) {
      bits.Skip(32);
      look = bits.Peek(32);
      used = 0;
    }
    const bool one = ((look >> (31 - used)) & 1) != 0;
    ++used;
    c = child_[static_cast<size_t>(one ? c - 1 : c)];
  }
  bits.Skip(used);
  return ~c;
}

uint32_t LhaDynamicHuffman::DecodeCharacter(LhaBitReader& bits) {
  const int symbol = DecodeSymbol(0, bits);
  UpdateCharacter(symbol);
  return static_cast<uint32_t>(symbol);
}

uint32_t LhaDynamicHuffman::DecodePositionSlot(LhaBitReader& bits, uint64_t produced) {
  while (produced > next_count_) {
    GrowPositions(static_cast<int>(next_count_ / kBytesPerSlot));
    next_count_ += kBytesPerSlot;
    if (next_count_ == kLastGrowth) next_count_ = kNoMoreGrowth;
  }
  const int slot = DecodeSymbol(kPositionRoot, bits) - kPositionSymbolBase;
  UpdatePosition(slot);
  return static_cast<uint32_t>(slot);
}

void LhaDynamicHuffman::UpdateCharacter(int symbol) {
  if (freq_[0] == kRebuildFrequency) Rebuild(0, 2 * n_max_ - 1);
  ++freq_[0];
  int q = s_node_[static_cast<size_t>(symbol)];
  do {
    q = Increment(q);
  } while (q != 0);
}

void LhaDynamicHuffman::UpdatePosition(int slot) {
  constexpr auto root = static_cast<size_t>(kPositionRoot);
  if (total_p_ == kRebuildFrequency) {
    Rebuild(kPositionRoot, most_p_ + 1);
    total_p_ = freq_[root];
    freq_[root] = kPositionRootFrequency;
  }
  for (int q = s_node_[static_cast<size_t>(slot + kPositionSymbolBase)]; q != kPositionRoot;) q = Increment(q);
  ++total_p_;
}

// The last leaf becomes an internal node over itself and a new leaf for the
// slot, of frequency 0, which is then counted once.
void LhaDynamicHuffman::GrowPositions(int slot) {
  const auto last = static_cast<size_t>(most_p_);
  const size_t r = last + 1;
  const size_t q = last + 2;
  child_[r] = child_[last];
  s_node_[static_cast<size_t>(~child_[r])] = static_cast<int16_t>(r);
  child_[q] = static_cast<int16_t>(~(slot + kPositionSymbolBase));
  child_[last] = static_cast<int16_t>(q);
  freq_[r] = freq_[last];
  freq_[q] = 0;
  block_[r] = block_[last];
  if (most_p_ == kPositionRoot) {
    freq_[last] = kPositionRootFrequency;
    ++edge_[static_cast<size_t>(block_[last])];
  }
  parent_[r] = parent_[q] = static_cast<int16_t>(most_p_);
  block_[q] = static_cast<int16_t>(TakeBlock());
  edge_[static_cast<size_t>(block_[q])] = static_cast<int16_t>(q);
  s_node_[static_cast<size_t>(slot + kPositionSymbolBase)] = static_cast<int16_t>(q);
  most_p_ = static_cast<int>(q);
  UpdatePosition(slot);
}

// Points the children (or the symbol) of node at it.
void LhaDynamicHuffman::Relink(int node) {
  const int r = child_[static_cast<size_t>(node)];
  if (r >= 0) {
    parent_[static_cast<size_t>(r)] = parent_[static_cast<size_t>(r - 1)] = static_cast<int16_t>(node);
  } else {
    s_node_[static_cast<size_t>(~r)] = static_cast<int16_t>(node);
  }
}

void LhaDynamicHuffman::SwapSubtrees(int p, int q) {
  std::swap(child_[static_cast<size_t>(p)], child_[static_cast<size_t>(q)]);
  Relink(p);
  Relink(q);
}

// Adds one to p's frequency, moving it to the front of its block first, and
// answers the parent of the node that was incremented.
int LhaDynamicHuffman::Increment(int p) {
  const int b = block_[static_cast<size_t>(p)];
  const int q = edge_[static_cast<size_t>(b)];
  auto up = static_cast<size_t>(p);
  if (q != p) {
    SwapSubtrees(p, q);
    up = static_cast<size_t>(q);
  } else if (block_[up + 1] != b) {
    // p is alone in its block: the block moves up with it, or joins the
    // block above.
    ++freq_[up];
    if (freq_[up] == freq_[up - 1]) {
      stock_[static_cast<size_t>(--avail_)] = static_cast<int16_t>(b);
      block_[up] = block_[up - 1];
    }
    return parent_[up];
  }
  ++edge_[static_cast<size_t>(b)];
  ++freq_[up];
  if (freq_[up] == freq_[up - 1]) {
    block_[up] = block_[up - 1];
  } else {
    block_[up] = static_cast<int16_t>(TakeBlock());
    edge_[static_cast<size_t>(block_[up])] = static_cast<int16_t>(up);
  }
  return parent_[up];
}

// Rebuilds nodes start to end - 1 with every leaf's frequency halved
// (rounded up): the leaves in their order, the internal nodes rebuilt from the
// bottom, each placed above the nodes of lower frequency.
void LhaDynamicHuffman::Rebuild(int start, int end) {
  int j = start;
  for (int i = start; i < end; ++i) {
    const auto ui = static_cast<size_t>(i);
    if (child_[ui] < 0) {
      const auto uj = static_cast<size_t>(j);
      freq_[uj] = static_cast<uint16_t>((freq_[ui] + 1) / 2);
      child_[uj] = child_[ui];
      ++j;
    }
    if (edge_[static_cast<size_t>(block_[ui])] == i) stock_[static_cast<size_t>(--avail_)] = block_[ui];
  }
  auto move = [this](int& from, int& to) {
    freq_[static_cast<size_t>(to)] = freq_[static_cast<size_t>(from)];
    child_[static_cast<size_t>(to)] = child_[static_cast<size_t>(from)];
    --from;
    --to;
  };
  --j;
  for (int i = end - 1, l = end - 2; i >= start; l -= 2) {
    while (i >= l) move(j, i);
    const uint32_t f = uint32_t{freq_[static_cast<size_t>(l)]} + freq_[static_cast<size_t>(l + 1)];
    int k = start;
    while (f < freq_[static_cast<size_t>(k)]) ++k;
    while (j >= k) move(j, i);
    freq_[static_cast<size_t>(i)] = static_cast<uint16_t>(f);
    child_[static_cast<size_t>(i)] = static_cast<int16_t>(l + 1);
    --i;
  }
  bool first = true;
  uint16_t f = 0;
  int b = 0;
  for (int i = start; i < end; ++i) {
    const auto ui = static_cast<size_t>(i);
    Relink(i);
    if (first || freq_[ui] != f) {
      first = false;
      f = freq_[ui];
      b = TakeBlock();
      edge_[static_cast<size_t>(b)] = static_cast<int16_t>(i);
    }
    block_[ui] = static_cast<int16_t>(b);
  }
}

}  // namespace kvarc
