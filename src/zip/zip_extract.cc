// Extraction of the entry the directory walk selected: its local header, the
// output file, the decoder for its method, and the file's time stamp.
#include "zip/zip_extract.h"

#include <algorithm>
#include <cstring>

#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "zip/explode.h"
#include "zip/unshrink.h"
#include "zip/zip_scan.h"

namespace kvarc {
namespace {

// ZipWriteOutput: decoded bytes to the output file. A failed write sets the
// output failure flag; nothing is written after it.
class OutputSink final : public ByteSink {
 public:
  explicit OutputSink(host::File& file) : file_(file) {}
  bool Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return !failed_;
    if (failed_) return false;
    if (!file_.Write(bytes)) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  host::File& file_;
  bool failed_ = false;
};

// A stored member: its bytes gathered in the window, handed on in runs of
// its size.
ZipResult CopyStored(ZipContext& ctx, OutputSink& out) {
  const std::span<uint8_t> window = ctx.window();
  size_t fill = 0;
  while (!out.failed()) {
    const std::span<const uint8_t> chunk = ctx.input.NextChunk();
    if (chunk.empty()) break;
    for (size_t at = 0; at < chunk.size();) {
      const size_t n = std::min(chunk.size() - at, window.size() - fill);
      std::memcpy(window.data() + fill, chunk.data() + at, n);
      fill += n;
      at += n;
      if (fill == window.size()) {
        out.Write(window);
        fill = 0;
      }
    }
  }
  out.Write(window.first(fill));
  return ZipResult::kOk;
}

// Decodes the member; *overran tells that an imploded member asked for more
// bytes than it has.
ZipResult Decode(ZipContext& ctx, OutputSink& out, uint32_t compressed_size, bool* overran) {
  switch (static_cast<ZipMethod>(ctx.local.method)) {
    case ZipMethod::kStored:
      return CopyStored(ctx, out);
    case ZipMethod::kShrunk:
      switch (Unshrink(ctx.local.uncompressed_size, ctx.input, out, *ctx.unshrink)) {
        case UnshrinkResult::kOk:
          return ZipResult::kOk;
        case UnshrinkResult::kOutputFailed:
          return ZipResult::kOutputFailed;
        case UnshrinkResult::kCorrupt:
          break;
      }
      return ZipResult::kError;
    case ZipMethod::kImploded: {
      const ExplodeOutcome o = Explode(ctx.local.flags, compressed_size, ctx.local.uncompressed_size,
                                       ctx.input, out, ctx.window());
      switch (o.result) {
        case ExplodeResult::kOk:
          return ZipResult::kOk;
        case ExplodeResult::kNotExact:
          // Fewer bytes consumed than the member holds is a warning; more is
          // a member that ran past its data.
          *overran = o.consumed > static_cast<int64_t>(compressed_size);
          return *overran ? ZipResult::kError : ZipResult::kWarning;
        case ExplodeResult::kNoMemory:
          return ZipResult::kNoMemory;
        default:
          return ZipResult::kError;
      }
    }
    case ZipMethod::kDeflated: {
      ctx.inflate.Begin(ctx.window());
      switch (ctx.inflate.Stream(ctx.input, out)) {
        case InflateResult::kOk:
          return ZipResult::kOk;
        case InflateResult::kNoMemory:
          return ZipResult::kNoMemory;
        default:
          return ZipResult::kError;
      }
    }
  }
  return ZipResult::kWarning;  // not reachable after selection
}

}  // namespace

ZipResult ZipExtractMember(ArcHandle& h, ZipContext& ctx, std::string_view name,
                           uint32_t compressed_size) {
  // The name's last component only; a name that reduces to nothing, "." or
  // ".." is not created.
  const std::string_view output_name = host::OutputNameOf(name);
  std::string path = ctx.output_dir;
  if (!host::IsSafeOutputName(output_name) || !host::PathAppendName(path, output_name)) {
    return ZipResult::kOutputFailed;
  }
  // The output takes its name only when it is kept; dropped, it is removed.
  auto output = host::TempFile::ForOutput(path);
  if (!output) return ZipResult::kOutputFailed;
  OutputSink out(output->file());
  ctx.input.BeginMember(compressed_size);
  bool overran = false;
  ZipResult result = Decode(ctx, out, compressed_size, &overran);
  const bool archive_ended = ctx.input.archive_ended();
  ctx.input.EndMember();
  if (archive_ended) {
    SetStatus(h, ArcStatus::kCorrupt);
    // A member cut short by the end of the archive is damaged, whatever its
    // method: what was decoded of it is not an extraction.
    result = Worst(result, ZipResult::kError);
  }
  if (out.failed()) return ZipResult::kOutputFailed;
  // What was decoded of a member cut short, or of an imploded member that ran
  // past its data, is not left behind.
  if ((result == ZipResult::kError && archive_ended) || overran) return ZipResult::kError;
  // The time stamp is the local header's, read as local time; it is set even
  // when the decoder reported an error.
  if (const auto t = host::FromDosDateTime(ctx.local.date, ctx.local.time)) output->file().SetTimes(*t);
  if (!output->CommitAsOutput(path)) return ZipResult::kOutputFailed;
  if (Succeeded(result)) ctx.written_path = path;
  return result;
}

ZipExtraction ZipExtractSelected(ArcHandle& h, ZipContext& ctx) {
  const uint64_t directory_position = ctx.input.Position();
  ZipExtraction outcome;
  ZipResult& result = outcome.result;
  int64_t remembered_extra = 0;
  bool remembered = false;
  auto restore = [&] {
    ctx.input.Invalidate();
    ctx.input.Seek(static_cast<int64_t>(directory_position));
  };
  int64_t p = static_cast<int64_t>(ctx.entry.local_header_offset) + ctx.extra_bytes;
  if (p < 0) {
    if (ctx.extra_bytes == 0) {
      result = ZipResult::kBadStructure;
      return outcome;
    }
    remembered_extra = ctx.extra_bytes;
    remembered = true;
    ctx.extra_bytes = 0;
    p = ctx.entry.local_header_offset;
    result = ZipResult::kError;
  }
  std::array<uint8_t, 4> sig{};
  if (ctx.input.Seek(p) != ZipResult::kOk || ctx.input.ReadBytes(sig) != sig.size()) {
    result = Worst(result, ZipResult::kBadStructure);
    restore();
    return outcome;
  }
  if (std::memcmp(sig.data(), kLocalSignature.data(), 4) != 0) {
    // One retry with the other extra-bytes offset.
    result = Worst(result, ZipResult::kError);
    if (ctx.extra_bytes != 0) {
      remembered_extra = ctx.extra_bytes;
      remembered = true;
      ctx.extra_bytes = 0;
    } else if (remembered) {
      ctx.extra_bytes = remembered_extra;
    } else {
      restore();
      return outcome;
    }
    p = static_cast<int64_t>(ctx.entry.local_header_offset) + ctx.extra_bytes;
    if (p < 0) {
      outcome = {ZipResult::kBadStructure, true};
      return outcome;
    }
    if (ctx.input.Seek(p) != ZipResult::kOk) {
      outcome = {ZipResult::kReadFailed, true};
      return outcome;
    }
    if (ctx.input.ReadBytes(sig) != sig.size() ||
        std::memcmp(sig.data(), kLocalSignature.data(), 4) != 0) {
      result = ZipResult::kBadStructure;
      restore();
      return outcome;
    }
  }
  std::array<uint8_t, kLocalFixedSize> fixed{};
  if (ctx.input.ReadBytes(fixed) != fixed.size()) {
    outcome = {ZipResult::kReadFailed, true};
    return outcome;
  }
  ctx.local = ParseLocalHeader(fixed);
  // With a data descriptor the sizes follow the data; the central record has
  // the compressed size.
  uint32_t compressed = ctx.local.compressed_size;
  if (ctx.local.flags & kFlagDataDescriptor) compressed = ctx.entry.compressed_size;
  for (ZipResult r : {ZipReadName(ctx, ctx.local.name_length), ZipReadExtra(ctx, ctx.local.extra_length)}) {
    if (!Succeeded(r)) {
      result = Worst(result, r);
      restore();
      return outcome;
    }
    result = Worst(result, r);
  }
  const std::string name(ctx.current_name, ctx.current_name_length);
  const ZipResult member = ZipExtractMember(h, ctx, name, compressed);
  result = Worst(result, member);
  outcome.ends_walk = member == ZipResult::kOutputFailed;
  restore();
  return outcome;
}

}  // namespace kvarc
