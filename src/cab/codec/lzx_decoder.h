// LzxDecoder: the cabinet decoder of compression method 3 (LZX, windows of
// 2^15 to 2^21 bytes, optional translation of x86 call instructions). Each
// data block holds one frame; the reader asks for exactly the block's
// uncompressed count. The four operations follow cab_decoder.h; the input
// capacity is the maximum output plus kLzxInputMargin.
#pragma once

#include "cab/codec/cab_decoder.h"

namespace kvarc {

inline constexpr uint32_t kLzxMinWindowBits = 15;
inline constexpr uint32_t kLzxMaxWindowBits = 21;
inline constexpr uint32_t kLzxInputMargin = 6144;

CabDecodeResult LzxDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config,
                                 CabCallbacks& callbacks, uint32_t& input_capacity,
                                 CabDecoderHandle** handle);
CabDecodeResult LzxDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                 std::span<uint8_t> output, uint32_t& output_count);
CabDecodeResult LzxDecoderReset(CabDecoderHandle* handle);
CabDecodeResult LzxDecoderDestroy(CabDecoderHandle* handle);

}  // namespace kvarc
