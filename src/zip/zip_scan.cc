#include "zip/zip_scan.h"

#include <algorithm>

#include "archive/entry_list.h"
#include "zip/zip_extract.h"
#include "zip/zip_methods.h"
#include "zip/zip_records.h"

namespace kvarc {
namespace {

ArcStatus ListEndStatus(const ZipDirectory& dir) {
  if (dir.entries.empty()) return dir.empty_archive ? ArcStatus::kNoEntry : ArcStatus::kCorrupt;
  return Succeeded(dir.result) ? ArcStatus::kNoEntry : ArcStatus::kExtractFailed;
}

// Whether an entry of the requested name can be extracted. An entry passed
// over lets a later one of the same name be selected; the refusals that have
// a status of their own leave it in the handle.
bool Selectable(ArcHandle& h, const ZipEntryRecord& e, int64_t extra_bytes, bool wide) {
  if (!ZipVersionReadableIn(e.recorded.version_needed, wide)) return false;
  if (!ZipMethodDecodedIn(e.recorded.method, wide)) {
    SetStatus(h, ArcStatus::kUnsupported);
    return false;
  }
  if (e.recorded.flags & kFlagEncrypted) {
    SetStatus(h, ArcStatus::kEncrypted);
    return false;
  }
  // Sizes and offsets past 4 GiB are beyond what strict extraction handles.
  const bool far = e.compressed_size > kEscape32 || e.uncompressed_size > kEscape32 ||
                   e.local_header_offset > kEscape32 ||
                   static_cast<int64_t>(e.local_header_offset) + extra_bytes > int64_t{kEscape32};
  if (far && !ZipSizesReadable(e.recorded.method, wide)) {
    SetStatus(h, ArcStatus::kUnsupported);
    return false;
  }
  return true;
}

}  // namespace

const ZipCatalog& ZipScanArchive(ArcHandle& h, ZipContext& ctx, host::File& file) {
  const auto now = host::IdentityOf(h.archive_file);
  if (ctx.catalog && ctx.catalog->Describes(now)) {
    ctx.input.Rebind(&file);
    return *ctx.catalog;
  }
  ctx.catalog.reset();
  ctx.catalog = std::make_unique<ZipCatalog>(ZipReadDirectory(file, ctx.input), now);
  return *ctx.catalog;
}

ArcStatus ZipListEntries(ArcHandle& h, ZipContext& ctx) {
  host::File file = host::File::Borrow(h.archive_file);
  if (!file.IsOpen()) return ArcStatus::kBadArgument;
  const ZipDirectory& dir = ZipScanArchive(h, ctx, file).directory();
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    const std::string name = ZipNameText(dir.entries.name(i), ZipIsVolumeLabel(dir.entries.recorded(i)), kZipNameChars);
    EntryListAppend(h, name, /*allow_duplicates=*/true);
  }
  return ListEndStatus(dir);
}

ZipResult ZipExtractEntry(ArcHandle& h, ZipContext& ctx, std::string_view request) {
  host::File file = host::File::Borrow(h.archive_file);
  if (!file.IsOpen()) return ZipResult::kNoContext;
  ctx.extracted.reset();
  const ZipCatalog& catalog = ZipScanArchive(h, ctx, file);
  const ZipDirectory& dir = catalog.directory();
  std::optional<ZipEntryRecord> selected;
  catalog.ForEachDesignated(request, [&](ZipEntryRecord e) {
    if (!Selectable(h, e, dir.extra_bytes, ctx.wide)) return true;
    selected = std::move(e);
    return false;
  });
  if (!selected) return Worst(dir.result, ZipResult::kNothingDone);
  // Wide reading (include/kvarc_ext.h) takes a member whose records were
  // found by working around the directory (displaced, damaged, or only the
  // local headers) as what its own header and data say: the way it was
  // found is a warning, not a failure of the member.
  const ZipResult found = ctx.wide ? std::min(dir.result, ZipResult::kWarning) : dir.result;
  return Worst(found, ZipExtractSelected(h, ctx, *selected, dir.extra_bytes));
}

}  // namespace kvarc
