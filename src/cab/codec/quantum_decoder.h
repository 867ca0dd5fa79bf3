// QuantumDecoder: the cabinet decoder of compression method 2 (Quantum,
// windows of 2^10 to 2^21 bytes, adaptive arithmetic coding). Each data block
// holds one frame; the reader asks for exactly the block's uncompressed
// count. The four operations follow cab_decoder.h; the input capacity is the
// maximum output plus kQuantumInputMargin. The decoder's state belongs to its
// handle, so any number of handles may decode at once on different threads.
//
// The stream. Literals, match lengths and match position slots are coded by
// one arithmetic coder over adaptive frequency models: a selector (literal
// from one of four 64-symbol models, a match of 3 or 4 bytes, a longer
// match), a length-slot model and three position-slot models, one for each
// match kind. The low bits of lengths and positions follow as plain bits,
// read most significant first from the same bytes. Models and window carry
// over from frame to frame within a folder; the coder starts afresh with
// every frame, and a frame must yield exactly the count asked without
// reading beyond its bytes.
//
// Spill paging. When the window cannot be allocated the decoder keeps it in
// a file instead, opened through the callbacks under the name "*" (the
// library's callbacks make that a fresh temporary file, removed when it is
// closed), in pages of kQuantumPageSize bytes with between
// kQuantumMinPageBuffers and one buffer per page in memory. Output is the same
// byte for byte as with the window in memory; a failed read, write or seek of
// the file fails the frame.
//
// Whatever the stream says, the decoder reads only its input and writes only
// the output, its window and its models: a match longer than the frame has
// left, or input that runs out before the count asked, fails the frame. The
// window is zero-filled when created and at every reset, so a reference
// before the folder's first byte reads zeros. A decoder that failed answers
// 4 until it is reset.
#pragma once

#include "cab/codec/cab_decoder.h"

namespace kvarc {

inline constexpr uint32_t kQuantumMinWindowBits = 10;
inline constexpr uint32_t kQuantumMaxWindowBits = 21;
// How far a frame's compressed bytes may exceed what it yields.
inline constexpr uint32_t kQuantumInputMargin = 10240;

// Spill paging: the page size, the fewest page buffers that serve a copy (the
// output page, the source page, one to evict), and how the spill file is
// opened (binary, create, read and write; owner read and write).
inline constexpr uint32_t kQuantumPageSize = 4096;
inline constexpr uint32_t kQuantumMinPageBuffers = 3;
inline constexpr char kQuantumSpillName[] = "*";
inline constexpr int32_t kQuantumSpillFlags = kCabOpenBinary | kCabOpenCreate | kCabOpenReadWrite;
inline constexpr int32_t kQuantumSpillMode = kCabPermissionRead | kCabPermissionWrite;

CabDecodeResult QuantumDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config,
                                     CabCallbacks& callbacks, uint32_t& input_capacity,
                                     CabDecoderHandle** handle);
CabDecodeResult QuantumDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                     std::span<uint8_t> output, uint32_t& output_count);
CabDecodeResult QuantumDecoderReset(CabDecoderHandle* handle);
CabDecodeResult QuantumDecoderDestroy(CabDecoderHandle* handle);

}  // namespace kvarc
