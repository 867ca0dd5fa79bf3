// Raw deflate (RFC 1951) decoding, in the two settings the library needs:
//
// - InflateDecoder: ZIP members. Input arrives in chunks from a ChunkSource and
//   must hold the whole stream (running out is bad data); output is decoded
//   straight into the decoder's own buffer, behind the history it needs, and
//   handed to a ByteSink in runs of whole 32768-byte windows, the rest on
//   success. The same decoder reads Deflate64 (ZIP method 9).
// - MszipInflateDecoder: cabinet MSZIP blocks. Input is one byte range (bytes
//   missing at its end read as zero); output goes into the caller's window from
//   its first byte, with the rest of the window as history, up to a limit.
//
// Both are the same decoder with different constant settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/huffman_table.h"
#include "util/byte_io.h"

namespace kvarc {

enum class InflateResult : int { kOk = 0, kBadData = 1, kBadBlock = 2, kNoMemory = 3 };

// The deflate window: the longest distance RFC 1951 allows.
inline constexpr size_t kInflateWindowSize = 32768;
// Deflate64's window and longest distance.
inline constexpr size_t kInflate64WindowSize = 65536;

// Deflate64 is deflate with a 64 KiB window: length symbol 285 stands for 3
// plus 16 extra bits (3 to 65538) and distance symbols 30 and 31 for 32769 and
// 49153 plus 14 extra bits, in dynamic and fixed blocks alike.
enum class InflateVariant : uint8_t { kDeflate = 0, kDeflate64 = 1 };

class InflateDecoder {
 public:
  static constexpr size_t kWindowSize = kInflateWindowSize;
  // Output is handed over in runs of this many bytes (whole windows) while a
  // stream lasts.
  static constexpr size_t kOutputRun = 8 * kInflateWindowSize;

  InflateDecoder() noexcept;
  ~InflateDecoder();
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

  // Starts a stream with an empty bit buffer. The window is the history
  // before the stream's first byte, its last byte the nearest: a distance
  // that reaches before the stream's first byte reads whatever the window
  // holds there (and, for Deflate64, zero beyond its 32768 bytes). When the
  // stream ends, however it ends, the window holds the output's last 32768
  // bytes as a circular window would, byte n of the output at n mod 32768.
  void Begin(std::span<uint8_t, kWindowSize> window, InflateVariant variant = InflateVariant::kDeflate) noexcept;

  // Decodes blocks up to and including the first final block. The sink gets
  // runs of whole windows and, on success, the rest (possibly no bytes at
  // all); after a failure it has had every whole window of what was decoded.
  InflateResult Stream(ChunkSource& in, ByteSink& out) noexcept;

  // Frees the output buffer and the code tables, which are otherwise kept
  // from their first use for every later block and stream.
  void Release() noexcept;

 private:
  uint8_t* window_ = nullptr;
  InflateVariant variant_ = InflateVariant::kDeflate;
  InflateVariant fixed_variant_ = InflateVariant::kDeflate;  // what the fixed tables decode
  std::unique_ptr<uint8_t[]> buffer_;  // history, a run of output, slack
  HuffmanTable fixed_literals_;
  HuffmanTable fixed_distances_;
  std::array<HuffmanTable, 3> block_tables_;  // a dynamic block's, reused
};

enum class MszipInflateResult : int { kOk = 0, kInvalid = 1 };

struct MszipInflateOutcome {
  MszipInflateResult result;
  size_t produced;  // bytes written from the window's first byte
};

// Worst-case table sizes for the largest alphabets the cabinet side accepts
// (286 literal/length and 30 distance codes, complete codes of at most 15
// bits; an incomplete one is refused all the same, as incomplete or, when it
// would not fit, as too large). A level of w bits holds at least w + 1 codes
// or sub-table links, so below a 9-bit first level (6-bit for distances)
// every entry is shared by at most 64/7 of them, and a code of n symbols has
// fewer than 2n codes and links.
inline constexpr size_t kMszipLiteralEntries = 512 + (64 * (2 * 286 - 2)) / 7;
inline constexpr size_t kMszipDistanceEntries = 64 + (64 * (2 * 30 - 2)) / 7;
inline constexpr size_t kMszipCodeLengthEntries = 128;

class MszipInflateDecoder {
 public:
  static constexpr size_t kWindowSize = kInflateWindowSize;

  // Builds the process-wide fixed-code tables if this is the first decoder.
  MszipInflateDecoder() noexcept;

  // Decodes one deflate stream from `input` into window[0, output_limit),
  // stopping with success after the final block or as soon as the limit is
  // reached (a limit above the window's size is the window's size). Distances
  // reaching before the first byte read the window's end: the history of the
  // previous block. Allocates nothing.
  MszipInflateOutcome Decode(std::span<const uint8_t> input, std::span<uint8_t, kWindowSize> window,
                             size_t output_limit) noexcept;

  struct TableStorage {
    std::array<HuffmanEntry, kMszipLiteralEntries> literals;
    std::array<HuffmanEntry, kMszipDistanceEntries> distances;
    std::array<HuffmanEntry, kMszipCodeLengthEntries> code_lengths;
  };

 private:
  TableStorage tables_;
};

}  // namespace kvarc
