// The match finder of every LZ77 encoder here (deflate, MSZIP, lh4/lh5): a
// binary tree of the strings in a sliding window, one tree per 4-byte hash
// bucket, and a table of the two latest positions of each 3-byte hash for the
// shortest matches.
//
// A tree orders its strings lexicographically, so the strings sharing the
// longest prefix with a new one lie on the path that inserts it: one descent
// both finds the longest match (the nearest position of every length on the
// way) and enters the new string, re-rooting the tree at it. Each tree holds
// the newest string at its root and older ones below, so a search that stops
// after `depth` nodes has looked at the nearest candidates first.
//
// Positions are indexes into the caller's buffer, which holds the window and
// the bytes ahead of the current position. The caller may move its buffer's
// contents down and Slide the finder by the same amount. A search reads only
// bytes within the `max_length` it is given, and a string entered near the
// end of the data leaves the tree ordered when more data follows it.
#pragma once

#include <cstdint>
#include <memory>

namespace kvarc {

class MatchFinder {
 public:
  // The shortest string that is entered: the tree's hash covers 4 bytes.
  static constexpr uint32_t kMinInsertLength = 4;
  static constexpr uint32_t kShortestMatch = 3;

  struct Limits {
    uint32_t max_length;    // bytes available from the position, at most the format's longest match
    // A match this long ends the search, and the older string leaves the
    // tree: the tree orders strings by this many bytes. The same for every
    // call between resets, and no more than the format's longest match.
    uint32_t nice_length;
    uint32_t depth;         // most tree nodes one search visits (at least 1)
    uint32_t max_distance;  // farthest a match may reach back (below the window size)
  };
  struct Match {
    uint32_t length = 0;  // 0: none of at least 3 bytes
    uint32_t distance = 0;
  };

  MatchFinder() noexcept = default;
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // Allocates for a window of 2^window_bits positions (no match reaches as
  // far back as that). False when memory is short; nothing stays allocated.
  bool Allocate(unsigned window_bits) noexcept;
  void Release() noexcept;
  bool allocated() const noexcept { return child_ != nullptr; }

  // Forgets every string.
  void Reset() noexcept;
  // Every position drops by `amount`; strings that would fall before the
  // buffer's start are forgotten.
  void Slide(uint32_t amount) noexcept;

  // Finds the longest match for the string at buf[pos] (the nearest of that
  // length) and enters the string. Strings shorter than kMinInsertLength
  // (max_length) are neither searched nor entered.
  Match FindAndInsert(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept {
    return Advance<true>(buf, pos, limits);
  }
  // Enters the string at buf[pos] without reporting a match.
  void Insert(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept { Advance<false>(buf, pos, limits); }

 private:
  static constexpr unsigned kHash3Bits = 16;
  static constexpr size_t kHash3Ways = 2;
  static constexpr unsigned kHash4Bits = 16;

  template <bool kReport>
  Match Advance(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept;

  uint32_t window_mask_ = 0;
  std::unique_ptr<int32_t[]> hash3_;  // latest positions of each 3-byte hash, newest first
  std::unique_ptr<int32_t[]> hash4_;  // root of each 4-byte hash's tree
  // Two per window slot (position modulo the window): the subtrees of the
  // smaller and of the greater strings.
  std::unique_ptr<int32_t[]> child_;
};

}  // namespace kvarc
