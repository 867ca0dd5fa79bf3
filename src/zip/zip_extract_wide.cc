// The decoding of the methods wide reading adds: Deflate64 through the
// inflate engine, the others through their library decoders, all bounded by
// the member's declared size.
#include "zip/zip_extract_wide.h"

#include "zip/zip_methods.h"
#include "zip/zip_stream_method.h"

namespace kvarc {
namespace {

// The output of a method decoded in wide reading only, bounded by the
// member's declared size: a stream that would produce more is damaged, and
// the decoder is stopped at the bound with what it made up to there.
class DeclaredSizeSink final : public ByteSink {
 public:
  DeclaredSizeSink(ByteSink& out, uint64_t declared) : out_(out), left_(declared) {}
  bool Write(std::span<const uint8_t> bytes) override {
    if (overflowed_) return false;
    if (bytes.size() > left_) {
      overflowed_ = true;
      out_.Write(bytes.first(static_cast<size_t>(left_)));
      left_ = 0;
      return false;
    }
    left_ -= bytes.size();
    return out_.Write(bytes);
  }
  bool overflowed() const { return overflowed_; }
  // The declared size was produced exactly.
  bool complete() const { return left_ == 0 && !overflowed_; }

 private:
  ByteSink& out_;
  uint64_t left_;
  bool overflowed_ = false;
};

// The member's input, cut off once the bound has stopped the output: a
// decoder that does not stop at its sink's refusal runs out of input instead.
class BoundedInput final : public ChunkSource {
 public:
  BoundedInput(ChunkSource& in, const DeclaredSizeSink& out) : in_(in), out_(out) {}
  std::span<const uint8_t> NextChunk() override {
    return out_.overflowed() ? std::span<const uint8_t>() : in_.NextChunk();
  }

 private:
  ChunkSource& in_;
  const DeclaredSizeSink& out_;
};

}  // namespace

ZipResult ZipDecodeWide(ZipContext& ctx, ByteSink& file_out, uint64_t declared) {
  DeclaredSizeSink out(file_out, declared);
  BoundedInput in(ctx.input, out);
  ZipResult result = ZipResult::kError;
  if (ctx.local.method == kZipMethodDeflate64) {
    ctx.inflate.Begin(ctx.window(), InflateVariant::kDeflate64);
    switch (ctx.inflate.Stream(in, out)) {
      case InflateResult::kOk: result = ZipResult::kOk; break;
      case InflateResult::kNoMemory: result = ZipResult::kNoMemory; break;
      default: break;
    }
  } else if (const ZipStreamDecode decode = ZipStreamDecoder(ctx.local.method)) {
    switch (decode(ZipStreamMember{ctx.local.flags, declared}, in, out)) {
      case ZipStreamResult::kOk: result = ZipResult::kOk; break;
      case ZipStreamResult::kNoMemory: result = ZipResult::kNoMemory; break;
      case ZipStreamResult::kCorrupt:
      case ZipStreamResult::kSinkStopped: break;  // a failed write is the file sink's to report
    }
  }
  // More output than declared, or less, is damage whatever the CRC says.
  if (result == ZipResult::kOk && !out.complete()) result = ZipResult::kError;
  return result;
}

}  // namespace kvarc
