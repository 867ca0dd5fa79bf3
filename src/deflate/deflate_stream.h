// The encoder's two ends: where its input comes from and where its bytes go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/byte_io.h"

namespace kvarc {

// The caller's read operation (it may also keep a CRC-32 and a byte count of
// what it hands out). Answers the bytes read; 0 at end of input or on failure.
// The encoder asks for the free space of its window each time; the bytes it
// writes depend only on the input when every read is answered in full until
// the input ends, as a file's reads are.
class DeflateInput {
 public:
  virtual size_t Read(std::span<uint8_t> dest) = 0;

 protected:
  ~DeflateInput() = default;
};

// The caller's output stream. Write (of ByteSink) answers false on a write
// error; the encoder then writes nothing more.
class DeflateOutput : public ByteSink {
 public:
  // True when the stream can move back and forth, so that the caller can
  // rewrite the member's header after writing the data raw.
  virtual bool CanReposition() = 0;

 protected:
  ~DeflateOutput() = default;
};

// What one compressed stream came to.
struct DeflateOutcome {
  uint64_t compressed_bytes = 0;  // bytes written for this stream
  bool raw = false;     // the input was written as it is, with no deflate framing
  bool failed = false;  // an output write failed; nothing was written after it
};

}  // namespace kvarc
