// DeflateEncoder: compresses one file at a time into a raw deflate stream
// (RFC 1951) for a ZIP member, at levels 1 to 9.
//
// Per file the caller runs OpenOutput, ResetTrees, StartInput and Compress in
// that order. A stream whose single block would not get smaller is written raw
// (no deflate framing) when the output can reposition, and the caller records
// the member as stored.
#pragma once

#include <array>
#include <cstdint>

#include "deflate/deflate_core.h"
#include "deflate/deflate_stream.h"

namespace kvarc {

class DeflateEncoder {
 public:
  static constexpr int kMinLevel = 1;
  static constexpr int kMaxLevel = 9;

  // Allocates nothing; Init does.
  DeflateEncoder() noexcept = default;

  // Allocates the window, the match finder and the block buffers. False when
  // memory is short; Compress then fails without writing.
  bool Init() noexcept;

  // Empties the bit buffer and the staging buffer and attaches the stream.
  void OpenOutput(DeflateOutput& out) noexcept;
  // Starts a stream: nothing written yet, a fresh first block.
  void ResetTrees() noexcept;
  // Takes the level's parameters (levels outside 1-9 are clamped), reads the
  // first 64 KB of input and answers the general purpose flag with the
  // compression option bits of the ZIP application note 4.4.4 set: bit 2
  // (super fast) for levels 1 and 2, bit 1 (maximum) for levels 8 and 9.
  uint16_t StartInput(int level, uint16_t general_purpose_flag, DeflateInput& in) noexcept;
  // Compresses to the end of the input and writes the final block.
  DeflateOutcome Compress() noexcept;

 private:
  deflate::DeflateCore core_;
};

namespace deflate {

// The level table: good length, lazy limit, nice length, search depth; levels
// 1-3 match greedily, 4-9 lazily. The chains hold strings of four bytes with
// the same hash, and a candidate is rejected before it is compared, so the
// depths are a fraction of the chain limits of RFC 1951's reference levels.
inline constexpr std::array<DeflateTuning, DeflateEncoder::kMaxLevel + 1> kLevelTable = {{
    {0, 0, 0, 0, false},  // level 0 is not offered
    {4, 4, 8, 4, false},
    {4, 5, 16, 8, false},
    {4, 6, 32, 16, false},
    {4, 4, 16, 16, true},
    {8, 16, 32, 32, true},
    {8, 16, 128, 64, true},
    {8, 32, 128, 96, true},
    {32, 128, 258, 128, true},
    {32, 258, 258, 192, true},
}};
static_assert(kLevelTable[9].lazy_limit == kMaxMatch);

// ZIP members: blocks of up to 16383 symbols. A member whose input ends
// within its first 2047 symbols and would not get smaller is written raw (and
// stored); longer ones that do not compress become stored deflate blocks.
inline constexpr DeflateFraming kZipFraming = {16384, false, 2047};

}  // namespace deflate

}  // namespace kvarc
