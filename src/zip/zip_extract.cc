// Extraction of the entry the directory walk selected: its local header, the
// output file, the decoder for its method, and the file's time stamp.
#include "zip/zip_extract.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "util/crc32.h"
#include "util/fault.h"
#include "zip/explode.h"
#include "zip/unshrink.h"
#include "zip/zip_extract_wide.h"
#include "zip/zip_methods.h"
#include "zip/zip_records.h"

namespace kvarc {
namespace {

// ZipWriteOutput: decoded bytes to the output file, and into the CRC-32 of
// what was decoded. A failed write sets the output failure flag; nothing is
// written after it.
class OutputSink final : public ByteSink {
 public:
  explicit OutputSink(host::File& file) : file_(file) {}
  bool Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return !failed_;
    if (failed_) return false;
    crc_.Update(bytes);
    if (!file_.Write(bytes)) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }
  uint32_t crc() const { return crc_.Value(); }

 private:
  host::File& file_;
  Crc32 crc_;
  bool failed_ = false;
};

// A stored member is copied through a buffer of this size at most.
constexpr size_t kStoredRun = size_t{1} << 18;

// A stored member: its bytes gathered in a buffer, handed on in runs of its
// size. A member longer than the window is read in runs of the buffer's size
// straight from the file (the window serves when no larger buffer can be had).
ZipResult CopyStored(ZipContext& ctx, OutputSink& out, uint64_t size) {
  std::span<uint8_t> buf = ctx.window();
  std::unique_ptr<uint8_t[]> large;
  if (size > buf.size()) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(size, kStoredRun));
    large = AllocateArray<uint8_t>(length);
    if (large) buf = std::span(large.get(), length);
  }
  size_t fill = 0;
  while (!out.failed()) {
    const std::span<const uint8_t> chunk = ctx.input.NextChunkInto(buf.subspan(fill));
    if (chunk.empty()) break;
    if (chunk.data() == buf.data() + fill) {
      fill += chunk.size();  // read in place
    } else {
      for (size_t at = 0; at < chunk.size();) {
        const size_t n = std::min(chunk.size() - at, buf.size() - fill);
        std::memcpy(buf.data() + fill, chunk.data() + at, n);
        fill += n;
        at += n;
        if (fill == buf.size()) {
          out.Write(buf);
          fill = 0;
        }
      }
    }
    if (fill == buf.size()) {
      out.Write(buf);
      fill = 0;
    }
  }
  out.Write(buf.first(fill));
  return ZipResult::kOk;
}

// Decodes the member; *overran tells that an imploded member asked for more
// bytes than it has.
ZipResult Decode(ZipContext& ctx, OutputSink& out, uint64_t compressed_size, uint64_t uncompressed_size,
                 bool* overran) {
  switch (static_cast<ZipMethod>(ctx.local.method)) {
    case ZipMethod::kStored:
      return CopyStored(ctx, out, compressed_size);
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
      // Imploded members are never past 4 GiB (selection refuses them).
      const ExplodeOutcome o = Explode(ctx.local.flags, static_cast<uint32_t>(compressed_size),
                                       ctx.local.uncompressed_size, ctx.input, out, ctx.window());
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
  return ZipDecodeWide(ctx, out, uncompressed_size);  // only wide reading selects the others
}

}  // namespace

ZipResult ZipExtractMember(ArcHandle& h, ZipContext& ctx, std::string_view name, uint64_t compressed_size,
                           uint64_t uncompressed_size) {
  // Into a directory, the name's last component only; a name that reduces to
  // nothing, "." or ".." is not created.
  const std::optional<std::string> path = ctx.output ? ctx.output->PathFor(name) : std::nullopt;
  if (!path) return ZipResult::kOutputFailed;
  // The output takes its name only when it is kept; dropped, it is removed.
  auto output = host::TempFile::ForOutput(*path, ctx.output->placement());
  if (!output) return ZipResult::kOutputFailed;
  OutputSink out(output->file());
  ctx.input.BeginMember(static_cast<int64_t>(compressed_size));
  bool overran = false;
  ZipResult result = Decode(ctx, out, compressed_size, uncompressed_size, &overran);
  // Data that decodes but is not what was stored is damage (the ZIP
  // application note 4.4.7); the output is kept, as for bad compressed data.
  if (out.crc() != ctx.expected_crc || ctx.crc_records_differ) result = Worst(result, ZipResult::kError);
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
  ctx.extracted = std::move(output);
  ctx.extracted_path = *path;
  return result;
}

ZipResult ZipExtractSelected(ArcHandle& h, ZipContext& ctx, const ZipEntryRecord& entry, int64_t extra_bytes) {
  ZipResult result = ZipResult::kOk;
  // The local header lies where the leading data puts it, or, when it is not
  // there, where the offset is recorded (the retry counts as worked around).
  const int64_t recorded = static_cast<int64_t>(entry.local_header_offset);
  const int64_t candidates[] = {recorded + extra_bytes, recorded};
  const size_t tries = extra_bytes != 0 ? 2 : 1;
  bool found = false;
  for (size_t i = 0; i < tries && !found; ++i) {
    if (i > 0 || candidates[i] < 0) result = Worst(result, ZipResult::kError);
    std::array<uint8_t, 4> sig{};
    found = candidates[i] >= 0 && ctx.input.Seek(candidates[i]) == ZipResult::kOk &&
            ctx.input.ReadBytes(sig) == sig.size() && std::memcmp(sig.data(), kLocalSignature.data(), 4) == 0;
    if (!found) result = Worst(result, ZipResult::kError);
  }
  if (!found) return Worst(result, ZipResult::kBadStructure);
  std::array<uint8_t, kLocalFixedSize> fixed{};
  if (ctx.input.ReadBytes(fixed) != fixed.size()) return ZipResult::kReadFailed;
  ctx.local = ParseLocalHeader(fixed);
  std::string name(ctx.local.name_length, '\0');
  std::vector<uint8_t> extra(ctx.local.extra_length);
  if (ctx.input.ReadBytes(std::span(reinterpret_cast<uint8_t*>(name.data()), name.size())) != name.size() ||
      ctx.input.ReadBytes(extra) != extra.size()) {
    return ZipResult::kReadFailed;
  }
  // The local header says how the data is decoded: a method the decoders do
  // not know is refused whichever record names it, and a local header that
  // would decode the data otherwise than the central record says is damage.
  const bool wide = ctx.wide;
  if (!ZipMethodDecodedIn(ctx.local.method, wide)) {
    SetStatus(h, ArcStatus::kUnsupported);
    return ZipResult::kError;
  }
  // The method, the encryption bit and, for an imploded member, the bits that
  // choose the explode variant.
  uint16_t decoding_bits = kFlagEncrypted;
  if (ctx.local.method == static_cast<uint16_t>(ZipMethod::kImploded)) {
    decoding_bits |= kFlagImplode8kDictionary | kFlagImplodeLiteralTree;
  }
  if (ctx.local.method != entry.recorded.method || ((ctx.local.flags ^ entry.recorded.flags) & decoding_bits)) {
    SetStatus(h, ArcStatus::kCorrupt);
    return ZipResult::kError;
  }
  // The sizes, from the local header's ZIP64 field where it escapes them; with
  // a data descriptor the compressed size is the central record's.
  const ZipSizes sizes = ZipLocalSizes(ctx.local, extra);
  uint64_t compressed = sizes.compressed;
  const uint64_t uncompressed = sizes.uncompressed;
  if (ctx.local.flags & kFlagDataDescriptor) compressed = entry.compressed_size;
  if ((compressed > kEscape32 || uncompressed > kEscape32) && !ZipSizesReadable(ctx.local.method, wide)) {
    SetStatus(h, ArcStatus::kUnsupported);
    return ZipResult::kError;
  }
  ctx.local.uncompressed_size = static_cast<uint32_t>(uncompressed);  // what shrunk and imploded members take
  // With a data descriptor the local header's CRC-32 was not known when it
  // was written (4.4.4): the central record's (the descriptor's, for entries
  // found by walking the local headers) is the one to meet. Without one the
  // data must meet both records' values.
  ctx.expected_crc = entry.recorded.crc32;
  ctx.crc_records_differ = !(ctx.local.flags & kFlagDataDescriptor) && ctx.local.crc32 != entry.recorded.crc32;
  // The output is named by the last component of the central record's whole
  // name, the one the listing shows (read with its rules): a local name, which
  // no listing shows, never chooses the file written.
  const std::string listed = ZipNameText(entry.name, ZipIsVolumeLabel(entry), std::string::npos);
  // The bound on the output of the methods wide reading adds: with a data
  // descriptor the local header's size is not known (4.4.4), the central
  // record's is.
  const uint64_t declared = (ctx.local.flags & kFlagDataDescriptor) ? entry.uncompressed_size : uncompressed;
  return Worst(result, ZipExtractMember(h, ctx, listed, compressed, declared));
}

}  // namespace kvarc
