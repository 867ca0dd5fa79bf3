// Explode: the decoder of ZIP method 6, imploded data (the ZIP application
// note, section 5.3), reading a member's compressed bytes through its
// ZipByteSource and writing through the caller's 32768-byte window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/byte_io.h"
#include "zip/zip_member_source.h"

namespace kvarc {

enum class ExplodeResult : int {
  kOk = 0,
  kIncompleteTree = 1,
  kOversubscribedTree = 2,
  kNoMemory = 3,
  kBadTreeDescription = 4,
  kNotExact = 5,  // the member's compressed bytes were not consumed exactly
};

struct ExplodeOutcome {
  ExplodeResult result;
  int64_t consumed;  // with kNotExact: compressed bytes consumed (above the size: read past the end)
};

inline constexpr size_t kExplodeWindowSize = 32768;

// local_flags: the local header's general purpose bits (bit 1: 8192-byte
// dictionary, bit 2: a literal tree). Decodes until uncompressed_size bytes
// are produced (a last match may pass it), or until the decoder has used bits
// from beyond the member's end: it then stops with kNotExact, as the whole
// run would have ended, instead of decoding the rest from nothing.
// Every full window and, at the end, the rest go to the sink. The window's
// contents before the first hand-over are not read: references before the
// member's first byte give zero bytes.
ExplodeOutcome Explode(uint16_t local_flags, uint32_t compressed_size, uint32_t uncompressed_size,
                       ZipByteSource& in, ByteSink& out, std::span<uint8_t, kExplodeWindowSize> window) noexcept;

}  // namespace kvarc
