// Unshrink: the decoder of ZIP method 1, shrunk data (the ZIP application
// note, section 5.1): LZW with codes of 9 to 13 bits and partial clearing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/byte_io.h"
#include "zip/zip_member_source.h"

namespace kvarc {

enum class UnshrinkResult : int {
  kOk = 0,
  kCorrupt = 2,        // a code that no shrink stream can hold
  kOutputFailed = 50,  // the sink refused bytes
};

inline constexpr size_t kUnshrinkCodes = 8192;        // 13-bit codes
inline constexpr size_t kUnshrinkOutputSize = 65536;  // bytes handed to the sink at a time

// Everything the decoder works in (about 115 KB), owned by the caller, so that
// unshrinking allocates nothing and cannot run out of memory. Its contents
// are the decoder's and are set up afresh for every member.
struct UnshrinkWorkArea {
  std::array<uint16_t, kUnshrinkCodes> parent;    // prefix code; a marker for a free code
  std::array<uint8_t, kUnshrinkCodes> value;      // last byte of the code's string
  std::array<uint16_t, kUnshrinkCodes> children;  // codes in use whose prefix this code is
  std::array<uint64_t, kUnshrinkCodes / 64> free_codes;  // set: free
  std::array<uint64_t, kUnshrinkCodes / 64> leaves;      // set: in use, no children
  std::array<uint8_t, kUnshrinkCodes> stack;      // a string, last byte first
  std::array<uint8_t, kUnshrinkOutputSize> output;
};

// Decodes until the input ends or uncompressed_size bytes are produced (the
// last string may pass it). Decoded bytes go to the sink whenever 65536 are
// gathered and, at the end, whatever is left.
//
// Beyond what valid streams do: a code that is free but is not the next code
// to be given, or a string whose prefixes lead to a free code or run longer
// than the table can hold, is corrupt; so is a request to widen codes past
// 13 bits. When a code is due and none is free, none is given and decoding
// goes on.
UnshrinkResult Unshrink(uint32_t uncompressed_size, ZipByteSource& in, ByteSink& out,
                        UnshrinkWorkArea& work) noexcept;

}  // namespace kvarc
