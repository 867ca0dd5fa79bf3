// The ZIP methods decoded through the system's compression libraries, in
// wide reading only: bzip2 (method 12), LZMA (14), Zstandard (93) and XZ
// (95). Each is built in when its library was found at build time; without
// it the method is refused as an unknown one is.
//
// Every decoder has the shape of the library-free ones: compressed bytes from
// a ChunkSource, decoded bytes to a ByteSink, and nothing else. The caller
// bounds the output by the member's declared size (a sink that stops
// accepting ends the decoding at once) and checks the CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "util/byte_io.h"
#include "util/fault.h"

namespace kvarc {

enum class ZipStreamResult : int {
  kOk = 0,         // the stream ended where its format ends it
  kCorrupt = 1,    // bad data, or the input ended before the stream did
  kNoMemory = 2,   // the library could not allocate, or the stream asks for more than the limit
  kSinkStopped = 3,  // the sink refused output: decoding stopped there
};

// What a decoder knows of the member besides its bytes.
struct ZipStreamMember {
  uint16_t flags = 0;          // the general purpose flags
  uint64_t declared_size = 0;  // the uncompressed size the records give
};

using ZipStreamDecode = ZipStreamResult (*)(const ZipStreamMember& member, ChunkSource& in, ByteSink& out);

// The memory a library decoder may take for one member: the largest
// dictionary the tools write by default at their strongest setting (64 MiB,
// xz -9 and 7z's LZMA ultra) with room for the decoder's own state, and
// Zstandard's default window limit (2^27 bytes).
inline constexpr uint64_t kZipStreamMemoryLimit = uint64_t{160} << 20;
inline constexpr int kZipZstdWindowLogMax = 27;

// Decoded bytes are handed to the sink in runs of at most this many bytes.
inline constexpr size_t kZipStreamOutputRun = size_t{64} << 10;

// The decoder of a method built into this library, or nullptr.
ZipStreamDecode ZipStreamDecoder(uint16_t method);
// The methods built in, by name, space-separated ("bzip2 lzma xz zstd").
std::string_view ZipStreamMethodNames();

// The decoders, each defined only when its library is built in.
ZipStreamResult ZipBzip2Decode(const ZipStreamMember& member, ChunkSource& in, ByteSink& out);
ZipStreamResult ZipLzmaDecode(const ZipStreamMember& member, ChunkSource& in, ByteSink& out);
ZipStreamResult ZipXzDecode(const ZipStreamMember& member, ChunkSource& in, ByteSink& out);
ZipStreamResult ZipZstdDecode(const ZipStreamMember& member, ChunkSource& in, ByteSink& out);

// One call of a library's decoding function: consumes from *in, produces
// into *out, and says whether the stream ended or failed. `input_ended`: no
// input follows what *in holds.
struct ZipStreamStep {
  std::span<const uint8_t> in;
  std::span<uint8_t> out;
  bool input_ended = false;
};
enum class ZipStepResult { kMore, kEnd, kCorrupt, kNoMemory };

// The loop every library decoder shares: fetches input when the decoder has
// consumed what it had, hands each run of output to the sink, and ends at the
// stream's end, on a failure, on a refused run, or when a call makes no
// progress (input has run out before the stream's end).
template <class Decode>
ZipStreamResult ZipRunStream(ChunkSource& in, ByteSink& out, Decode decode) {
  const std::unique_ptr<uint8_t[]> storage = AllocateArray<uint8_t>(kZipStreamOutputRun);
  if (!storage) return ZipStreamResult::kNoMemory;
  const std::span<uint8_t> buffer(storage.get(), kZipStreamOutputRun);
  std::span<const uint8_t> pending;
  bool input_ended = false;
  for (;;) {
    if (pending.empty() && !input_ended) {
      pending = in.NextChunk();
      input_ended = pending.empty();
    }
    ZipStreamStep step{pending, buffer, input_ended};
    const ZipStepResult r = decode(step);
    const size_t consumed = pending.size() - step.in.size();
    const size_t produced = buffer.size() - step.out.size();
    pending = step.in;
    if (produced > 0 && !out.Write(buffer.first(produced))) return ZipStreamResult::kSinkStopped;
    switch (r) {
      case ZipStepResult::kEnd: return ZipStreamResult::kOk;
      case ZipStepResult::kCorrupt: return ZipStreamResult::kCorrupt;
      case ZipStepResult::kNoMemory: return ZipStreamResult::kNoMemory;
      case ZipStepResult::kMore: break;
    }
    // Input is fetched whenever none is pending, so a call that moves
    // nothing had input or none will come.
    if (consumed == 0 && produced == 0) return ZipStreamResult::kCorrupt;
  }
}

}  // namespace kvarc
