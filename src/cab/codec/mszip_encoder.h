// MszipCodec, encoding side: the compressor the cabinet writer creates for
// folders of compression method 1.
//
// Each call turns up to 32768 bytes into one MSZIP data block: the signature
// "CK" and one raw deflate stream (RFC 1951) that ends with a final block and
// is padded to a byte. The deflate work is DeflateCore's, with the cabinet
// side's settings: lazy matching (good length 32, lazy limit 258, nice length
// 258, search depth 128), deflate blocks of up to 32767 symbols that may end
// early when they compress well, stored, fixed-code or dynamic-code blocks
// and never a raw fallback.
//
// A block of exactly 32768 bytes is the history of the next one: the next
// block's matches may reach back into it (at most 32506 bytes back), as MSZIP
// decoding allows, and its strings carry over in the match finder by one
// slide of its tables.
// A shorter block is a folder's last; the block after it, like the block
// after a reset, starts without history.
//
// The operations, all answering 0 for success:
//
//   create(max_input, allocator, output_capacity, handle)
//     max_input in and out: 0 or anything above 32768 becomes 32768.
//     output_capacity out: max_input + 12. With handle == nullptr only the
//     sizes are computed. Results: 1 out of memory (nothing stays allocated).
//   compress(handle, input, output, compressed_count)
//     Results: 2 a wrong tag, more input than the maximum, or an output
//     buffer smaller than the capacity; 4 the block did not fit the output
//     buffer (its contents are then undefined). compressed_count counts the
//     "CK".
//   reset(handle): the next block starts without history (a folder boundary).
//   destroy(handle): clears the tag and releases everything.
//
// Every handle begins with the tag "MCIC"; an operation on a handle with
// another tag answers 2 and does nothing else.
#pragma once

#include <cstdint>
#include <span>

#include "cab/common/cab_callbacks.h"

namespace kvarc {

enum class CabCompressResult : int32_t {
  kOk = 0,
  kNoMemory = 1,
  kBadParameters = 2,
  kOverflow = 4,
};

// The first member of every compressor state.
struct CabCompressorHandle {
  uint32_t tag = 0;
};

// How far a block's compressed bytes may exceed its input: the "CK" and the
// framing of two stored deflate blocks (a block of 32768 incompressible bytes
// ends at 32767 symbols and leaves one byte for a second block), 5 bytes each.
inline constexpr uint32_t kMszipOutputMargin = 12;

CabCompressResult MszipCompressorCreate(uint32_t& max_input, CabAllocator& allocator, uint32_t& output_capacity,
                                        CabCompressorHandle** handle);
CabCompressResult MszipCompressorCompress(CabCompressorHandle* handle, std::span<const uint8_t> input,
                                          std::span<uint8_t> output, uint32_t& compressed_count);
CabCompressResult MszipCompressorReset(CabCompressorHandle* handle);
CabCompressResult MszipCompressorDestroy(CabCompressorHandle* handle);

}  // namespace kvarc
