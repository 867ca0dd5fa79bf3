// One liblzma decoder driven through ZipRunStream: shared by ZIP methods 14
// (LZMA) and 95 (XZ), which differ only in how the decoder is set up and
// what precedes the compressed data.
#pragma once

#include <lzma.h>

#include "zip/zip_stream_method.h"

namespace kvarc {

class ZipLzmaStream {
 public:
  ZipLzmaStream() = default;
  ~ZipLzmaStream() { lzma_end(&s_); }
  ZipLzmaStream(const ZipLzmaStream&) = delete;
  ZipLzmaStream& operator=(const ZipLzmaStream&) = delete;

  lzma_stream* get() { return &s_; }

  static ZipStreamResult SetupResult(lzma_ret r) {
    if (r == LZMA_OK) return ZipStreamResult::kOk;
    return r == LZMA_MEM_ERROR ? ZipStreamResult::kNoMemory : ZipStreamResult::kCorrupt;
  }

  // One call of lzma_code on the step; at the input's end the decoder is
  // told to finish.
  ZipStepResult Step(ZipStreamStep& step) {
    s_.next_in = step.in.data();
    s_.avail_in = step.in.size();
    s_.next_out = step.out.data();
    s_.avail_out = step.out.size();
    const lzma_ret r = lzma_code(&s_, step.input_ended ? LZMA_FINISH : LZMA_RUN);
    step.in = step.in.last(s_.avail_in);
    step.out = step.out.last(s_.avail_out);
    switch (r) {
      case LZMA_OK: return ZipStepResult::kMore;
      case LZMA_STREAM_END: return ZipStepResult::kEnd;
      // A dictionary beyond the limit is refused for memory, as the
      // library's own allocation failure is.
      case LZMA_MEM_ERROR:
      case LZMA_MEMLIMIT_ERROR: return ZipStepResult::kNoMemory;
      default: return ZipStepResult::kCorrupt;
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

}  // namespace kvarc
