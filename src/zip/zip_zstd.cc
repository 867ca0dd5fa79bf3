// ZIP method 93: Zstandard frames (RFC 8878), decoded by libzstd. Frames that
// follow one another are decoded one after another, as the format allows.
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "zip/zip_stream_method.h"

namespace kvarc {
namespace {

struct ZstdFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

ZipStreamResult ZipZstdDecode(const ZipStreamMember&, ChunkSource& in, ByteSink& out) {
  const std::unique_ptr<ZSTD_DCtx, ZstdFree> d(ZSTD_createDCtx());
  if (!d) return ZipStreamResult::kNoMemory;
  // A frame asking for a larger window than the limit is refused before any
  // window is allocated.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kZipZstdWindowLogMax))) {
    return ZipStreamResult::kNoMemory;
  }
  bool in_frame = false;
  return ZipRunStream(in, out, [&](ZipStreamStep& step) {
    // Between frames the input may end: the stream is whole.
    if (!in_frame && step.in.empty() && step.input_ended) return ZipStepResult::kEnd;
    ZSTD_inBuffer src{step.in.data(), step.in.size(), 0};
    ZSTD_outBuffer dst{step.out.data(), step.out.size(), 0};
    const size_t r = ZSTD_decompressStream(d.get(), &dst, &src);
    step.in = step.in.subspan(src.pos);
    step.out = step.out.subspan(dst.pos);
    if (ZSTD_isError(r)) {
      return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ||
                     ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge
                 ? ZipStepResult::kNoMemory
                 : ZipStepResult::kCorrupt;
    }
    // 0: a frame ended and all of it was handed out.
    in_frame = r != 0;
    if (!in_frame && step.in.empty() && step.input_ended) return ZipStepResult::kEnd;
    return ZipStepResult::kMore;
  });
}

}  // namespace kvarc
