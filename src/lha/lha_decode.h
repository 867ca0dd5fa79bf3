// The decode driver: one loop for every method, which does what they share
// (the CRC-16 of the output, the stop at the original size, the writes), and
// the copy of stored members.
#pragma once

#include <cstdint>

#include "lha/lha_decoder.h"

namespace kvarc {

enum class LhaDecodeResult {
  kOk,           // size bytes written; the CRC is theirs
  kCorrupt,      // the decoder found the packed data corrupt, or it ran past the archive's end
  kCutShort,     // a stored member's data ended before its size
  kWriteFailed,  // the sink refused a write
};

struct LhaDecodeOutcome {
  LhaDecodeResult result = LhaDecodeResult::kOk;
  uint16_t crc = 0;      // CRC-16 of the bytes written
  uint64_t written = 0;  // bytes handed to the sink
};

// Decodes a member of `size` original bytes. Packed data that ends at the
// header's compressed size reads as zero bits from there on; data cut short
// by the end of the archive is corrupt as soon as the decoder takes a bit of
// what is missing. A last match that passes the size is cut there.
LhaDecodeOutcome LhaDecode(LhaDecoder& decoder, LhaPackedData& packed, ByteSink& sink, uint32_t size);

// Copies a stored member ("-lh0-", "-lz4-") of `size` bytes.
LhaDecodeOutcome LhaCopyStored(LhaPackedData& packed, ByteSink& sink, uint32_t size);

}  // namespace kvarc
