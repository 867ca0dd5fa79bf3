// MszipCodec, decoding side: the cabinet decoder of compression method 1.
//
// An MSZIP data block is the two bytes "CK" and one raw deflate stream
// (RFC 1951) up to and including its first final block. Every block starts on
// a byte boundary with an empty bit buffer; only the history carries over:
// back-references may reach up to 32768 bytes into the output of the folder's
// previous blocks. The window is the reader's output buffer itself: each
// block is decoded into it from its first byte, so what is not yet
// overwritten still holds the end of the previous block (which yielded
// exactly 32768 bytes unless it was the folder's last).
//
// The deflate stream is decoded by MszipInflateDecoder, which applies the
// cabinet side's rules (286/30 code limits, missing input reads as zero, stop
// at the output limit with success).
#pragma once

#include "cab/codec/cab_decoder.h"

namespace kvarc {

// The signature in front of every block's deflate stream, and how far a
// block's compressed bytes may exceed the most it yields: the worst-case
// growth of a block, its signature and the 5-byte header of a stored deflate
// block, with room to spare.
inline constexpr uint8_t kMszipSignature[2] = {'C', 'K'};
inline constexpr uint32_t kMszipInputMargin = 12;

CabDecodeResult MszipDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config,
                                   CabCallbacks& callbacks, uint32_t& input_capacity,
                                   CabDecoderHandle** handle);
CabDecodeResult MszipDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                   std::span<uint8_t> output, uint32_t& output_count);
CabDecodeResult MszipDecoderReset(CabDecoderHandle* handle);
CabDecodeResult MszipDecoderDestroy(CabDecoderHandle* handle);

}  // namespace kvarc
