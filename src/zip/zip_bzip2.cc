// ZIP method 12: a bzip2 stream (the ZIP application note 5.7), decoded by
// libbz2. Output stops at the stream's end-of-stream marker.
#include <bzlib.h>

#include <climits>
#include <memory>

#include "zip/zip_stream_method.h"

namespace kvarc {
namespace {

// libbz2 counts in unsigned int: runs are handed over in pieces it can count.
constexpr size_t kMaxRun = UINT_MAX;

struct Bzip2Stream {
  bz_stream s{};
  bool live = false;
  ~Bzip2Stream() {
    if (live) BZ2_bzDecompressEnd(&s);
  }
};

}  // namespace

ZipStreamResult ZipBzip2Decode(const ZipStreamMember&, ChunkSource& in, ByteSink& out) {
  Bzip2Stream z;
  const int init = BZ2_bzDecompressInit(&z.s, 0, 0);
  if (init != BZ_OK) return init == BZ_MEM_ERROR ? ZipStreamResult::kNoMemory : ZipStreamResult::kCorrupt;
  z.live = true;
  return ZipRunStream(in, out, [&](ZipStreamStep& step) {
    const size_t in_size = std::min(step.in.size(), kMaxRun);
    const size_t out_size = std::min(step.out.size(), kMaxRun);
    // libbz2 reads through a pointer to non-const data; it never writes there.
    z.s.next_in = const_cast<char*>(reinterpret_cast<const char*>(step.in.data()));
    z.s.avail_in = static_cast<unsigned>(in_size);
    z.s.next_out = reinterpret_cast<char*>(step.out.data());
    z.s.avail_out = static_cast<unsigned>(out_size);
    const int r = BZ2_bzDecompress(&z.s);
    step.in = step.in.subspan(in_size - z.s.avail_in);
    step.out = step.out.subspan(out_size - z.s.avail_out);
    switch (r) {
      case BZ_OK: return ZipStepResult::kMore;
      case BZ_STREAM_END: return ZipStepResult::kEnd;
      case BZ_MEM_ERROR: return ZipStepResult::kNoMemory;
      default: return ZipStepResult::kCorrupt;
    }
  });
}

}  // namespace kvarc
