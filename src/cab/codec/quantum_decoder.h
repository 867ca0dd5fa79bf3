// QuantumDecoder: the cabinet decoder of compression method 2 (Quantum,
// windows of 2^10 to 2^21 bytes, adaptive arithmetic coding). Each data block
// holds one frame; the reader asks for exactly the block's uncompressed
// count. The four operations follow cab_decoder.h; the input capacity is the
// maximum output plus kQuantumInputMargin. The decoder's state belongs to its
// handle; a window that cannot be held in memory may be paged to a file the
// decoder opens through the callbacks under the name "*".
#pragma once

#include "cab/codec/cab_decoder.h"

namespace kvarc {

inline constexpr uint32_t kQuantumMinWindowBits = 10;
inline constexpr uint32_t kQuantumMaxWindowBits = 21;
inline constexpr uint32_t kQuantumInputMargin = 10240;

CabDecodeResult QuantumDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config,
                                     CabCallbacks& callbacks, uint32_t& input_capacity,
                                     CabDecoderHandle** handle);
CabDecodeResult QuantumDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                     std::span<uint8_t> output, uint32_t& output_count);
CabDecodeResult QuantumDecoderReset(CabDecoderHandle* handle);
CabDecodeResult QuantumDecoderDestroy(CabDecoderHandle* handle);

}  // namespace kvarc
