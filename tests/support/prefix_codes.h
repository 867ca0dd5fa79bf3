// Random prefix-code shapes for table tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kvarc::testing {

// Lengths of a random complete code of n symbols (fewer when max_len cannot
// hold n): leaves split at random, or (comb) mostly the newest leaf, which
// makes long chains of rising lengths. In the order the leaves were made.
inline std::vector<uint8_t> RandomCompleteLengths(size_t n, unsigned max_len, bool comb, std::mt19937& rng) {
  std::vector<unsigned> leaves{0};
  while (leaves.size() < n) {
    size_t pick = leaves.size();
    if (comb && rng() % 4 != 0) {
      while (pick > 0 && leaves[pick - 1] >= max_len) --pick;
      if (pick == 0) break;
      --pick;
    } else {
      for (int tries = 0; tries < 1000 && (pick == leaves.size() || leaves[pick] >= max_len); ++tries) {
        pick = rng() % leaves.size();
      }
      if (leaves[pick] >= max_len) break;
    }
    const unsigned d = ++leaves[pick];
    leaves.push_back(d);
  }
  return std::vector<uint8_t>(leaves.begin(), leaves.end());
}

}  // namespace kvarc::testing
