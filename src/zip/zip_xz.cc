// ZIP method 95: an XZ stream (the .xz file format), decoded by liblzma with
// its integrity check. Streams that follow one another are all decoded, as
// the .xz format allows.
#include "zip/zip_lzma_stream.h"

namespace kvarc {

ZipStreamResult ZipXzDecode(const ZipStreamMember&, ChunkSource& in, ByteSink& out) {
  ZipLzmaStream z;
  const ZipStreamResult setup =
      ZipLzmaStream::SetupResult(lzma_stream_decoder(z.get(), kZipStreamMemoryLimit, LZMA_CONCATENATED));
  if (setup != ZipStreamResult::kOk) return setup;
  return ZipRunStream(in, out, [&](ZipStreamStep& step) { return z.Step(step); });
}

}  // namespace kvarc
