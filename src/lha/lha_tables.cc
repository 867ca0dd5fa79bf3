/*
 * Turns code lengths into decoding tables, and expands two short step lists into ready-made
 * lengths in the form the table builder takes.
 */
#include "lha/lha_tables.h"

namespace kvarc {

bool LhaBuildTable(std::span<const uint8_t> lengths, unsigned root_bits, std::span<HuffmanEntry> storage,
                   HuffmanTableView& view) {
  const HuffmanFill uncovered{{HuffmanOp::kSymbol, 0}, lengths.empty() ? uint8_t{0} : lengths[0]};
  const HuffmanBuildResult r = BuildHuffmanTableInto(
      MsbFirstCodeSet(lengths, PlainHuffmanSymbols(lengths.size()), root_bits, uncovered), storage, view);
  // An incomplete code passes because `uncovered` gives its gaps a meaning.
  return r == HuffmanBuildResult::kOk || r == HuffmanBuildResult::kIncomplete;
}

namespace {

// First length, then the symbols at which it grows by one (0 ends).
constexpr uint8_t kLh1Steps[] = {3, 1, 4, 12, 24, 48, 0};
constexpr uint8_t kLh3Steps[] = {2, 1, 1, 3, 6, 13, 31, 78, 0};

}  // namespace

void LhaReadyPositionLengths(LhaReadyPositions which, std::span<uint8_t> lengths) {
  const uint8_t* step = which == LhaReadyPositions::kLh1 ? kLh1Steps : kLh3Steps;
  unsigned length = *step++;
  for (size_t i = 0; i < lengths.size(); ++i) {
    // A loop, since a symbol listed twice adds two bits: lh3's symbol 0 has length 2, symbol 1 has
    // 4, symbol 3 has 5.
    while (*step != 0 && *step == i) {
      ++step;
      ++length;
    }
    lengths[i] = static_cast<uint8_t>(length);
  }
}

}  // namespace kvarc
