// The two small interfaces between codecs and whoever feeds them: codecs take
// bytes from a ChunkSource (or a format's own byte source) and hand what they
// produce to a ByteSink. Codecs never touch files.
#pragma once

#include <cstdint>
#include <span>

namespace kvarc {

// Input handed out in contiguous runs. NextChunk is called only when the
// consumer needs a byte it does not have; an empty span means end of data.
class ChunkSource {
 public:
  virtual std::span<const uint8_t> NextChunk() = 0;

 protected:
  ~ChunkSource() = default;
};

// Output. Write answers false once writing has failed; a failed sink writes
// nothing more.
class ByteSink {
 public:
  virtual bool Write(std::span<const uint8_t> bytes) = 0;

 protected:
  ~ByteSink() = default;
};

}  // namespace kvarc
