// The match finder of every LZ77 encoder here (deflate, MSZIP, lh4/lh5):
// hash chains over a sliding window. Each string of 4 bytes or more is
// chained to the previous one with the same 4-byte hash; a table of the two
// latest positions of each 3-byte hash serves the shortest matches.
//
// Entering a string costs two table writes, so the positions inside a match
// are cheap; a search walks the chain from the nearest string back, for a
// bounded number of candidates (the caller's depth, which it lowers once a
// good match is in hand), rejects a candidate on one byte and one word
// before comparing it, and stops at the first match of the nice length.
//
// Positions are indexes (below kMaxPosition) into the caller's buffer, which
// holds the window and the bytes ahead of the current position. The caller
// may move its buffer's contents down and Slide the finder by the same
// amount. A search reads only bytes within the `max_length` it is given.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

namespace kvarc {

class MatchFinder {
 public:
  // The shortest string that is entered: the chains' hash covers 4 bytes.
  static constexpr uint32_t kMinInsertLength = 4;
  static constexpr uint32_t kShortestMatch = 3;
  // Positions are below this; a string at or past it is not entered.
  static constexpr uint32_t kMaxPosition = 65535;

  struct Limits {
    uint32_t max_length;    // bytes available from the position, at most the format's longest match
    uint32_t nice_length;   // a match this long ends the search
    uint32_t depth;         // most candidates one search visits (at least 1)
    uint32_t max_distance;  // farthest a match may reach back (below the window size)
  };
  struct Match {
    uint32_t length = 0;  // 0: none of at least 3 bytes
    uint32_t distance = 0;
  };

  // What a match is worth to a lazy parse, roughly in quarter bits: its
  // length against the extra bits its distance takes; 0 for none. A lazy
  // parse gives up a match for the next position's only when that one is
  // worth more than kLazyMargin more (it costs a literal).
  static int Worth(const Match& m) noexcept {
    return m.length < kShortestMatch ? 0 : static_cast<int>(4 * m.length) - std::bit_width(m.distance);
  }
  static constexpr int kLazyMargin = 2;

  MatchFinder() noexcept = default;
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // Allocates for a window of 2^window_bits positions (no match reaches as
  // far back as that). False when memory is short; nothing stays allocated.
  bool Allocate(unsigned window_bits) noexcept;
  void Release() noexcept;
  bool allocated() const noexcept { return link_ != nullptr; }

  // Forgets every string.
  void Reset() noexcept;
  // Every position drops by `amount`; strings that would fall before the
  // buffer's start are forgotten.
  void Slide(uint32_t amount) noexcept;

  // Finds the longest match for the string at buf[pos] among the candidates
  // searched (the nearest of that length) and enters the string. Strings shorter than kMinInsertLength
  // (max_length) are neither searched nor entered.
  Match FindAndInsert(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept {
    return Advance<true>(buf, pos, limits);
  }
  // Enters the string at buf[pos] without reporting a match.
  void Insert(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept { Advance<false>(buf, pos, limits); }
  // A quick look for repeats in data that is mostly new: the longest match of
  // at least 4 bytes among the candidates searched, the string entered in the
  // 4-byte chains only (no 3-byte match will reach it).
  Match FindAndChain(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept {
    return Advance<true, false>(buf, pos, limits);
  }

 private:
  static constexpr unsigned kHash3Bits = 16;
  static constexpr size_t kHash3Ways = 2;
  static constexpr unsigned kHash4Bits = 16;

  template <bool kReport, bool kShort = true>
  Match Advance(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept;

  uint32_t window_mask_ = 0;
  // Entries are positions plus 1 (0: none), 16 bits so that the tables stay
  // in a core's cache.
  std::unique_ptr<uint16_t[]> hash3_;  // latest positions of each 3-byte hash, newest first
  std::unique_ptr<uint16_t[]> hash4_;  // latest position of each 4-byte hash
  // One per window slot (position modulo the window): the previous string
  // with the same 4-byte hash.
  std::unique_ptr<uint16_t[]> link_;
};

}  // namespace kvarc
