#include "lha/lha_extract.h"

#include <cstring>

#include "host/file_sink.h"
#include "lha/lha_find.h"
#include "lha/lha_method.h"
#include "util/strings.h"

namespace kvarc {
namespace {

// A member may not claim more than this many bytes per packed byte.
constexpr uint64_t kMaxExpansion = 100000;
// Output paths: the directory and the entry's last name component.
constexpr size_t kOutputPathCapacity = 519;

}  // namespace

bool LhaCanDecode(const LhaEntryHeader& entry, bool wide) {
  const std::optional<size_t> method = LhaFindMethod(entry.method_id(), wide);
  if (!method || entry.sizes_beyond_32_bits) return false;
  if (!kLhaMethodTable[*method].decoder) return true;  // stored
  const uint64_t packed = entry.compressed_size;
  return entry.uncompressed_size <= packed * kMaxExpansion && (packed > 0 || entry.uncompressed_size == 0);
}

LhaEntryDecode LhaExtractEntry(LhaContext& ctx, const LhaEntryHeader& entry, ByteSink& sink) {
  LhaEntryDecode out;
  const std::optional<size_t> method = LhaFindMethod(entry.method_id(), ctx.wide);
  if (!method || !LhaCanDecode(entry, ctx.wide)) {
    out.status = ArcStatus::kUnsupported;
    return out;
  }
  LhaMemberSource packed(ctx.archive, entry.compressed_size);
  if (!kLhaMethodTable[*method].decoder) {
    out.outcome = LhaCopyStored(packed, sink, entry.uncompressed_size);
    return out;
  }
  LhaDecoder* decoder = ctx.DecoderFor(*method);
  if (!decoder) {
    out.status = ArcStatus::kNoMemory;
    return out;
  }
  out.outcome = LhaDecode(*decoder, packed, sink, entry.uncompressed_size);
  return out;
}

LhaLocated LhaLocateEntry(LhaContext& ctx, std::string_view name, const LhaWorkPlace& place) {
  LhaLocated out;
  if (ctx.status == ArcStatus::kCorrupt) {
    out.status = ArcStatus::kCorrupt;
    return out;
  }
  const std::optional<LhaEntryHeader> entry = LhaFindByName(ctx, LhaNameKey(name.substr(0, kMaxNameChars)));
  if (!entry) {
    out.status = ArcStatus::kNoEntry;
    return out;
  }
  if (!LhaCanDecode(*entry, ctx.wide)) {
    out.status = ArcStatus::kUnsupported;
    return out;
  }
  std::optional<host::TempFile> temp;
  if (place.kind == LhaWorkPlace::Kind::kWorkDirectory) {
    temp = host::TempFile::InDirectory(place.path, "LHA");
  } else if (!place.path.empty()) {
    temp = host::TempFile::ForOutput(place.path, place.placement);
  }
  if (!temp) {
    out.status = ArcStatus::kFileError;
    return out;
  }
  host::FileSink sink(temp->file());
  ctx.archive.Seek(entry->data_offset());
  const LhaEntryDecode decoded = LhaExtractEntry(ctx, *entry, sink);
  if (decoded.status != ArcStatus::kOk) {
    out.status = decoded.status;
    return out;
  }
  switch (decoded.outcome.result) {
    case LhaDecodeResult::kOk:
      break;
    case LhaDecodeResult::kCorrupt: {
      // Corrupt data of a method only wide reading decodes leaves the
      // context as the archive interface's reading, which refuses that
      // method, leaves it: later entries still extract.
      const std::optional<size_t> method = LhaFindMethod(entry->method_id(), ctx.wide);
      if (!method || !kLhaMethodTable[*method].wide_only) ctx.status = ArcStatus::kCorrupt;
      out.status = ArcStatus::kCorrupt;
      return out;
    }
    case LhaDecodeResult::kCutShort:
      out.status = ArcStatus::kCorrupt;
      return out;
    case LhaDecodeResult::kWriteFailed:
      out.status = ArcStatus::kFileError;
      return out;
  }
  // What was decoded is kept even when its CRC does not match: the caller
  // decides (an extraction delivers it with status 9, a change refuses).
  if (entry->has_crc && entry->crc != decoded.outcome.crc) out.status = ArcStatus::kCorrupt;
  out.work.emplace(LhaWorkFile{std::move(*temp), *entry, false});
  return out;
}

ArcStatus LhaExtract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) {
  LhaContext* ctx = ContextAs<LhaContext>(h);
  if (!ctx || !find.entry_name) return ArcStatus::kBadArgument;
  find.format_context = ctx;
  // A private copy of the request; the host's string is never changed.
  std::string name(find.entry_name, strnlen(find.entry_name, kMaxNameChars));
  if (!ctx->BeginOperation()) return ArcStatus::kFileError;
  // Into a directory, the output is named by the request's last component,
  // split at "\", "/" and 0xFF alike; one that reduces to nothing, "." or
  // ".." is not made.
  std::string request = name;
  for (char& c : request) {
    if (c == kLhaPathSeparator) c = '\\';
  }
  const std::string target = output.PathFor(request, kOutputPathCapacity).value_or(std::string());
  LhaLocated located = LhaLocateEntry(*ctx, name, {LhaWorkPlace::Kind::kOutput, target, output.placement()});
  if (!located.work) return located.status;
  // A file standing at the entry's name in a directory is never replaced.
  if (output.Keeps(located.status) &&
      !output.Commit(located.work->temp, target, host::TempFile::Existing::kKeep)) {
    return ArcStatus::kFileError;
  }
  return located.status;
}

}  // namespace kvarc
