// The interface between LhaDecode and one compression method's decoder, and
// the sliding window every method decodes into.
//
// A decoder reads the packed data through a ChunkSource (which supplies zero
// bits past its end, as the format's readers always did) and writes into its
// window; Decode hands out what it wrote since the last call. The driver does
// everything the methods share: the CRC-16, the stop at the original size,
// the writes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "util/byte_io.h"

namespace kvarc {

// A member's packed data. It ends after the size its header gives, or
// earlier when the archive is cut short, which ended_early() then tells.
class LhaPackedData : public ChunkSource {
 public:
  virtual bool ended_early() const = 0;

 protected:
  ~LhaPackedData() = default;
};

class LhaDecoder {
 public:
  virtual ~LhaDecoder() = default;
  // Allocates what the decoder needs; false when memory is short.
  virtual bool Init() = 0;
  // Starts one member: fresh window and state, input from source (which
  // stays alive until the member is done).
  virtual void Start(ChunkSource& source) = 0;
  // Decodes until the window is full or `wanted` bytes were produced in all
  // since Start (a last match may go beyond it), and answers the bytes written
  // since the last call; empty once failed() or when nothing more is wanted.
  virtual std::span<const uint8_t> Decode(uint64_t wanted) = 0;
  // True once the packed data was found corrupt (a table that cannot be
  // built, a count out of range); stays true until the next Start.
  virtual bool failed() const = 0;
  // Bits taken from beyond the end of the source (they read as zero).
  virtual uint64_t bits_past_end() const = 0;
};

using LhaDecoderFactory = std::unique_ptr<LhaDecoder> (*)();

}  // namespace kvarc
