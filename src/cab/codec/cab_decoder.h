// The interface between the cabinet reader and the decoders of its
// compression methods (MSZIP, Quantum, LZX; stored folders need none).
//
// A decoder is four operations over a handle, all answering 0 for success:
//
//   create(max_output, config, callbacks, input_capacity, handle)
//     max_output in and out: the most a block may yield; a decoder takes 0 or
//     anything above kCabBlockMax as kCabBlockMax. input_capacity out: how
//     many compressed bytes one block (both parts of a split block together)
//     may have; the reader sizes its input buffer with it. With handle ==
//     nullptr the decoder only computes the two sizes, checks the
//     configuration and allocates nothing; otherwise it allocates its state
//     (and windows) through callbacks and stores the handle. Results: 1 out of
//     memory, 5 a configuration it refuses, 6 a method this build does not
//     decode, other nonzero values bad parameters.
//
//   decode(handle, input, output, output_count)
//     Decodes one data block: input is the block's compressed bytes, output
//     the reader's kCabBlockMax-byte output buffer. output_count in: for MSZIP
//     the most the block may yield (the reader passes kCabBlockMax and
//     compares what was produced with the block's uncompressed count itself);
//     for Quantum and LZX the block's uncompressed count, which must be
//     produced exactly. output_count out: the bytes produced from output[0].
//     Results: 2 a wrong tag, 3 input or output counts out of bounds, 4 data
//     that cannot be decoded. Whatever the data says, a decoder writes nothing
//     outside output and its own state and reads nothing outside input.
//
//   reset(handle): called before the first block of every folder that is
//     selected anew. Windows of the decoder are zero-filled, so a reference
//     before the folder's start reads zeros, never an earlier folder's bytes
//     (MSZIP's window is the reader's output buffer, which the reader
//     zero-fills at the same moment).
//
//   destroy(handle): releases the handle and everything it holds.
//
// Every handle begins with the decoder's four-byte tag ("MDIC" MSZIP, "QDIC"
// Quantum, "LDIC" LZX). Every operation first checks it with
// CabDecoderStateOf; on a mismatch it answers 2 and does nothing else. A
// decoder that failed keeps answering failure until it is reset.
//
// Adding a method's decoder is one file under src/cab/codec/ that defines its
// four operations and one row of the method table in cab_decoder.cc.
#pragma once

#include <cstdint>
#include <span>

#include "cab/common/cab_callbacks.h"
#include "cab/common/cab_format.h"

namespace kvarc {

enum class CabDecodeResult : int32_t {
  kOk = 0,
  kNoMemory = 1,
  kBadTag = 2,
  kBadCounts = 3,
  kBadData = 4,
  kBadConfig = 5,
  kUnsupported = 6,  // the method is not decoded by this build
};

struct CabDecoderConfig {
  uint32_t window_bits = 0;    // bits 8-12 of the compression type word
  int32_t processor_type = 0;  // given to the reader at creation; kept, never acted on
};

// The first member of every decoder state.
struct CabDecoderHandle {
  uint32_t tag = 0;
};

constexpr uint32_t CabDecoderTag(const char (&text)[5]) {
  return uint32_t{static_cast<uint8_t>(text[0])} | uint32_t{static_cast<uint8_t>(text[1])} << 8 |
         uint32_t{static_cast<uint8_t>(text[2])} << 16 | uint32_t{static_cast<uint8_t>(text[3])} << 24;
}

// The one tag check: the state behind handle when its tag is State::kTag,
// else nullptr.
template <class State>
State* CabDecoderStateOf(CabDecoderHandle* handle) {
  return handle && handle->tag == State::kTag ? static_cast<State*>(handle) : nullptr;
}

// The two sizes of create: a maximum of 0 or above kCabBlockMax becomes
// kCabBlockMax, and the input capacity is the maximum plus the method's margin.
constexpr void CabDecoderSizes(uint32_t& max_output, uint32_t margin, uint32_t& input_capacity) {
  if (max_output == 0 || max_output > kCabBlockMax) max_output = kCabBlockMax;
  input_capacity = max_output + margin;
}

using CabDecoderCreateFn = CabDecodeResult (*)(uint32_t& max_output, const CabDecoderConfig& config,
                                               CabCallbacks& callbacks, uint32_t& input_capacity,
                                               CabDecoderHandle** handle);
using CabDecoderDecodeFn = CabDecodeResult (*)(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                               std::span<uint8_t> output, uint32_t& output_count);
using CabDecoderResetFn = CabDecodeResult (*)(CabDecoderHandle* handle);
using CabDecoderDestroyFn = CabDecodeResult (*)(CabDecoderHandle* handle);

struct CabDecoderOps {
  CabMethod method;
  // Whether decode must produce exactly the count asked (Quantum, LZX) or
  // may produce up to it (MSZIP).
  bool exact_output;
  CabDecoderCreateFn create;
  CabDecoderDecodeFn decode;
  CabDecoderResetFn reset;
  CabDecoderDestroyFn destroy;
};

// The decoder of a compression method (bits 0-3 of the type word), or
// nullptr for stored folders and for methods 4 to 15.
const CabDecoderOps* CabDecoderFor(uint16_t method);

}  // namespace kvarc
