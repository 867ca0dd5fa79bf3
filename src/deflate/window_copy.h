// Back-reference copies inside a circular 32768-byte window, shared by the
// decoders that keep their history there (inflate, explode).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kvarc {

inline constexpr uint32_t kHistoryWindowSize = 32768;

// Copies the first piece of a match of `length` bytes from `distance` back to
// position `to`: as many bytes as fit before the source or the destination
// reaches the window's end, and before the destination reaches `to_end`.
// Returns the piece's length. A source less than the piece's length behind
// the destination is copied byte by byte from front to back, so that the
// bytes just written repeat; a source ahead of the destination (the oldest
// history) is moved as it stands. With zero_ahead, a source at or ahead of
// the destination has not been written yet and reads as zero bytes.
inline uint32_t CopyWindowPiece(uint8_t* window, uint32_t to, uint32_t distance, uint32_t length, uint32_t to_end,
                                bool zero_ahead) {
  const uint32_t from = (to - distance) & (kHistoryWindowSize - 1);
  const uint32_t piece = std::min({length, kHistoryWindowSize - std::max(from, to), to_end - to});
  uint8_t* const dst = window + to;
  const uint8_t* const src = window + from;
  if (from >= to && zero_ahead) {
    std::memset(dst, 0, piece);
  } else if (from < to && to - from < piece) {
    for (uint32_t i = 0; i < piece; ++i) dst[i] = src[i];
  } else {
    std::memmove(dst, src, piece);
  }
  return piece;
}

}  // namespace kvarc
