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

  // Allocates the window, the hash chains and the block buffers. False when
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

// The level table: good length, lazy limit, nice length, chain limit; levels
// 1-3 match greedily, 4-9 lazily.
inline constexpr std::array<DeflateTuning, DeflateEncoder::kMaxLevel + 1> kLevelTable = {{
    {0, 0, 0, 0, false},  // level 0 is not offered
    {4, 4, 8, 4, false},
    {4, 5, 16, 8, false},
    {4, 6, 32, 32, false},
    {4, 4, 16, 16, true},
    {8, 16, 32, 32, true},
    {8, 16, 128, 128, true},
    {8, 32, 128, 256, true},
    {32, 128, 258, 1024, true},
    {32, 258, 258, 4096, true},
}};
static_assert(kLevelTable[9].chain_limit == 4096 && kLevelTable[9].lazy_limit == kMaxMatch);

// ZIP members: blocks of at most 2047 symbols, raw fallback on.
inline constexpr DeflateFraming kZipFraming = {2048, false, true};

}  // namespace deflate

}  // namespace kvarc
