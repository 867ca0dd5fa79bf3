// Back-reference copies inside a circular history window whose size is a
// power of two: inflate's and explode's 32 KB, LHA's 2 to 8 KB, LZX's 32 KB
// to 2 MB. Positions are offsets in the window; a source position is taken
// modulo the window's size.
//
// A match of `length` bytes from `distance` back is copied piece by piece,
// since neither its source nor its destination may run past the window's end
// and the decoder may have to hand a full window over (or stop at an output
// limit) in the middle of it:
//
//   while (length > 0) {
//     const uint32_t piece = CopyWindowPiece(window, pos, distance, length, end, false);
//     pos += piece;
//     length -= piece;
//     if (pos == end) { hand over or stop; pos = 0 when the window wraps }
//   }
//
// The result is exactly that of copying one byte at a time from the front,
// window[pos + i] = window[(pos + i - distance) mod size], so a distance
// smaller than the length repeats the bytes just written, and a distance that
// is a multiple of the size copies each byte onto itself.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace kvarc {

// The largest window the copy serves (LZX's 2^21 bytes would do; positions
// and distances are 32-bit).
inline constexpr uint32_t kMaxHistoryWindowSize = uint32_t{1} << 30;

// True for a window CopyWindowPiece accepts: a power of two, at most
// kMaxHistoryWindowSize bytes.
constexpr bool IsHistoryWindowSize(size_t size) {
  return size <= kMaxHistoryWindowSize && std::has_single_bit(size);
}

// Copies the first piece of a match of `length` bytes from `distance` back to
// position `to` of the window: as many bytes as fit before the source or the
// destination reaches the window's end, and before the destination reaches
// `to_end` (to < to_end <= window size; length > 0). Returns the piece's
// length, at least 1. With zero_ahead, a source at or ahead of the destination
// (history from before the first byte the stream wrote, as long as the window
// has not wrapped) reads as zero bytes instead. The window's size must satisfy
// IsHistoryWindowSize.
inline uint32_t CopyWindowPiece(std::span<uint8_t> window, uint32_t to, uint32_t distance, uint32_t length,
                                uint32_t to_end, bool zero_ahead) {
  const auto size = static_cast<uint32_t>(window.size());
  const uint32_t from = (to - distance) & (size - 1);
  const uint32_t piece = std::min({length, size - std::max(from, to), to_end - to});
  uint8_t* const dst = window.data() + to;
  const uint8_t* const src = window.data() + from;
  if (from >= to && zero_ahead) {
    std::memset(dst, 0, piece);
  } else if (from < to && to - from < piece) {
    // The source runs into the bytes this piece writes: front to back.
    for (uint32_t i = 0; i < piece; ++i) dst[i] = src[i];
  } else {
    // No overlap, or a source ahead of the destination, which a front-to-back
    // copy reads before writing over it.
    std::memmove(dst, src, piece);
  }
  return piece;
}

// The fast loops' copy of a whole match (libdeflate's fast loop does the
// same): the source lies wholly behind the destination (1 <= distance <= to)
// and the match ends at least kWindowCopySlack bytes before the window's end,
// so whole words may be written up to 8 bytes past it as long as the word
// after it is put back (it may still be history). The result is that of the
// byte-at-a-time copy.
inline constexpr uint32_t kWindowCopySlack = 8;

// A source fewer than 8 bytes behind the destination (distance >= 1): a run
// of one byte, or a byte at a time.
inline void CopyNear(uint8_t* dst, const uint8_t* src, uint32_t distance, uint32_t length) {
  if (distance == 1) {
    std::memset(dst, src[0], length);
  } else {
    for (uint32_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

inline void CopyWindowFast(uint8_t* window, uint32_t to, uint32_t distance, uint32_t length) {
  uint8_t* dst = window + to;
  const uint8_t* src = dst - distance;
  if (distance >= 8) {
    // Each word read lies wholly before the word being written.
    uint8_t* const end = dst + length;
    uint64_t after;
    std::memcpy(&after, end, sizeof after);
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
    std::memcpy(end, &after, sizeof after);
  } else {
    CopyNear(dst, src, distance, length);
  }
}

// A wider fast copy for matches of any source position (LZX's fast loop):
// the destination `to` and the source `from` are window positions, and the
// match ends at least kWindowCopyWideSlack bytes before the window's end. A
// source behind the destination is copied as CopyWindowFast does, whole
// words with the 16 bytes after the match put back (the first 16 copied
// whatever the length) from 8 bytes back, a run of one byte or a byte at a
// time from closer. A source at or ahead of the destination (one that
// wrapped around the window's end, or the destination itself) is copied in
// words too when its bytes and 16 more lie before the window's end; for one
// that does not, this returns false and writes nothing. The result is that
// of the byte-at-a-time copy.
inline constexpr uint32_t kWindowCopyWideSlack = 16;

inline bool CopyWindowWide(uint8_t* window, uint32_t size, uint32_t to, uint32_t from, uint32_t length) {
  uint8_t* dst = window + to;
  const uint8_t* src = window + from;
  if (from < to) {
    if (to - from < 8) {
      CopyNear(dst, src, to - from, length);
      return true;
    }
  } else if (size - from < length + kWindowCopyWideSlack) {
    return false;
  }
  uint8_t* const end = dst + length;
  uint8_t after[kWindowCopyWideSlack];
  std::memcpy(after, end, sizeof after);
  // Front to back, a word at a time: a word read lies wholly behind the
  // word written, or ahead of every byte written so far.
  std::memcpy(dst, src, 8);
  std::memcpy(dst + 8, src + 8, 8);
  if (length > 16) {
    dst += 16;
    src += 16;
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  }
  std::memcpy(end, after, sizeof after);
  return true;
}

// Copies of a match in a linear output buffer, where the history lies before
// the destination in the same buffer (1 <= distance <= bytes before `dst`)
// and nothing after the destination is history: the window lives in the
// output, as inflate's and Deflate64's output runs keep it.
//
// CopyMatchOverrun is the fast loops' copy: it may write up to
// kMatchOverrunSlack bytes past the match's end (whatever bytes; the buffer
// must have them). The result in [dst, dst + length) is that of the
// byte-at-a-time copy.
inline constexpr uint32_t kMatchOverrunSlack = 40;

// For a distance below 8: the smallest multiple of it that is 8 or more. The
// output repeats with the distance as its period, so a byte equals the one
// that many bytes back too, and words read from that far back hold only bytes
// already written.
inline constexpr uint8_t kNearMatchStride[8] = {0, 8, 8, 9, 8, 10, 12, 14};

inline void CopyMatchOverrun(uint8_t* dst, uint32_t distance, uint32_t length) {
  const uint8_t* src = dst - distance;
  uint8_t* const end = dst + length;
  if (distance >= 8) {
    // Each word read lies wholly before the word written (or was written
    // already by an earlier word of this copy). Most matches are short:
    // five words whatever the length, with no branch, serve them.
    for (int i = 0; i < 5; ++i) std::memcpy(dst + 8 * i, src + 8 * i, 8);
    dst += 40;
    src += 40;
    while (dst < end) {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    }
  } else if (distance == 1) {
    const uint64_t run = uint64_t{0x0101010101010101} * src[0];
    for (int i = 0; i < 5; ++i) std::memcpy(dst + 8 * i, &run, 8);
    dst += 40;
    while (dst < end) {
      std::memcpy(dst, &run, 8);
      dst += 8;
    }
  } else {
    const uint32_t stride = kNearMatchStride[distance];
    for (uint32_t i = 0; i < stride - distance; ++i) dst[i] = src[i];
    dst += stride - distance;
    src = dst - stride;
    while (dst < end) {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    }
  }
}

// The exact copy, writing nothing past the match: a source that overlaps the
// destination is copied in runs that double (the bytes between source and
// destination repeat with the distance as their period).
inline void CopyMatchExact(uint8_t* dst, uint32_t distance, uint32_t length) {
  const uint8_t* const src = dst - distance;
  while (length > 0) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(length, static_cast<size_t>(dst - src)));
    std::memcpy(dst, src, n);
    dst += n;
    length -= n;
  }
}

}  // namespace kvarc
