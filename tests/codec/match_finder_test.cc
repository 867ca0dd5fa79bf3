#include "codec/match_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kvarc {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kWindowBits = 10;
constexpr uint32_t kWindow = 1u << kWindowBits;
constexpr uint32_t kMaxLength = 258;
constexpr uint32_t kNice = 258;

struct Input {
  const char* name;
  Bytes data;
};

// Data with many matches of every length: a small alphabet, copies from near
// and far, long runs.
std::vector<Input> Inputs() {
  std::mt19937 rng(3);  // 32-bit results
  std::vector<Input> inputs;
  Bytes mixed;
  while (mixed.size() < 9000) {
    const uint32_t kind = rng() % 4;
    if (kind == 0 && mixed.size() > 10) {
      const size_t distance = 1 + rng() % std::min<size_t>(mixed.size(), 2 * kWindow);
      for (auto n = static_cast<uint32_t>(3 + rng() % 300); n != 0; --n) mixed.push_back(mixed[mixed.size() - distance]);
    } else if (kind == 1) {
      mixed.insert(mixed.end(), rng() % 400, static_cast<uint8_t>(rng() % 3));
    } else {
      for (auto n = static_cast<uint32_t>(rng() % 50); n != 0; --n) mixed.push_back(static_cast<uint8_t>('a' + rng() % 3));
    }
  }
  inputs.push_back({"mixed", mixed});
  Bytes random(6000);
  for (auto& b : random) b = static_cast<uint8_t>(rng() % 4);
  inputs.push_back({"four letters", random});
  inputs.push_back({"one byte", Bytes(5000, 'x')});
  Bytes text;
  const std::string words[] = {"window ", "match ", "tree ", "string ", "node\n"};
  while (text.size() < 20000) {
    const std::string& w = words[rng() % 5];
    text.insert(text.end(), w.begin(), w.end());
  }
  inputs.push_back({"words", text});
  return inputs;
}

// The longest match for all[p] within max_distance back, at most max_len long.
uint32_t LongestByBruteForce(const Bytes& all, size_t p, uint32_t max_len, uint32_t max_distance) {
  uint32_t best = 0;
  for (size_t d = 1; d <= std::min<size_t>(max_distance, p); ++d) {
    uint32_t len = 0;
    while (len < max_len && all[p - d + len] == all[p + len]) ++len;
    best = std::max(best, len);
  }
  return best;
}

// Runs the finder over `all` as the encoders do: a buffer of two windows and
// a margin, slid down by a window whenever the position passes a window and
// the farthest distance; the data becomes known in pieces of `piece` bytes
// (everything at once when 0), and every string is entered with only the
// bytes known at that time. Checks that every reported match is real, and,
// when `exact`, that it is the longest wherever the data ahead is all known.
void FindEverywhere(const Bytes& all, uint32_t max_distance, uint32_t depth, uint32_t piece, bool exact) {
  MatchFinder finder;
  ASSERT_TRUE(finder.Allocate(kWindowBits));
  Bytes buf(2 * kWindow + kMaxLength + 8);
  size_t base = 0;  // all[base] is buf[0]
  size_t known = piece == 0 ? all.size() : 0;
  for (size_t p = 0; p < all.size(); ++p) {
    if (p - base >= kWindow + max_distance) {
      std::memmove(buf.data(), buf.data() + kWindow, buf.size() - kWindow);
      base += kWindow;
      finder.Slide(kWindow);
    }
    if (p == known) known = std::min(all.size(), known + piece);
    const size_t end = std::min(known, base + buf.size() - 8);
    std::copy(all.begin() + static_cast<long>(p), all.begin() + static_cast<long>(end),
              buf.begin() + static_cast<long>(p - base));
    const auto max_len = static_cast<uint32_t>(std::min<size_t>(kMaxLength, end - p));
    const auto pos = static_cast<uint32_t>(p - base);
    const MatchFinder::Match m = finder.FindAndInsert(buf.data(), pos, {max_len, kNice, depth, max_distance});
    if (m.length == 0) {
      if (exact && max_len == kMaxLength) {
        ASSERT_LT(LongestByBruteForce(all, p, max_len, max_distance), 4u) << p;
      }
      continue;
    }
    ASSERT_GE(m.length, 3u) << p;
    ASSERT_LE(m.length, max_len) << p;
    ASSERT_GE(m.distance, 1u) << p;
    ASSERT_LE(m.distance, std::min<size_t>(max_distance, p)) << p;
    ASSERT_TRUE(std::equal(all.begin() + static_cast<long>(p), all.begin() + static_cast<long>(p + m.length),
                           all.begin() + static_cast<long>(p - m.distance)))
        << p << " " << m.length << " " << m.distance;
    if (exact && max_len == kMaxLength) {
      // Strings of 3 bytes may be lost to the small hash's collisions; from
      // 4 bytes on an unbounded walk of the chain finds the longest (up to
      // the nice length).
      const uint32_t brute = LongestByBruteForce(all, p, max_len, max_distance);
      if (brute >= 4) {
        ASSERT_EQ(std::min(m.length, kNice), std::min(brute, kNice)) << p;
      }
    }
  }
}

TEST(MatchFinder, AnUnboundedSearchFindsTheLongestMatch) {
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    for (const uint32_t max_distance : {kWindow - 1, kWindow - 262}) FindEverywhere(in.data, max_distance, 1u << 20, 0, true);
  }
}

TEST(MatchFinder, MatchesAreRealWithAShallowSearchAndDataArrivingInPieces) {
  // Pieces: strings entered just before a piece's end were hashed and
  // compared with fewer bytes than follow them later; the next piece's
  // searches must still report only real matches.
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    for (const uint32_t piece : {0u, 1u, 5u, 300u, 700u, 1000u, 2000u}) {
      SCOPED_TRACE(piece);
      for (const uint32_t depth : {1u, 4u, 1u << 20}) FindEverywhere(in.data, kWindow - 262, depth, piece, false);
    }
  }
}

TEST(MatchFinder, ResetForgetsAndShortStringsAreNotEntered) {
  MatchFinder finder;
  ASSERT_TRUE(finder.Allocate(kWindowBits));
  const Bytes data(600, 'q');
  const MatchFinder::Limits limits{kMaxLength, kNice, 16, kWindow - 1};
  EXPECT_EQ(finder.FindAndInsert(data.data(), 0, limits).length, 0u);
  EXPECT_EQ(finder.FindAndInsert(data.data(), 1, limits).distance, 1u);
  finder.Reset();
  EXPECT_EQ(finder.FindAndInsert(data.data(), 2, limits).length, 0u);
  // Three bytes left: neither searched nor entered.
  EXPECT_EQ(finder.FindAndInsert(data.data(), 3, {3, kNice, 16, kWindow - 1}).length, 0u);
  const MatchFinder::Match m = finder.FindAndInsert(data.data(), 4, limits);
  EXPECT_EQ(m.distance, 2u);
}

}  // namespace
}  // namespace kvarc
