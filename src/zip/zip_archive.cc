#include "zip/zip_archive.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/reading.h"
#include "host/platform.h"

#include "util/fault.h"
#include "util/strings.h"
#include "zip/zip_context.h"
#include "zip/zip_methods.h"
#include "zip/zip_scan.h"
#include "zip/zip_update.h"

namespace kvarc {

bool ZipContext::Init() {
  work_area = AllocateArray<uint8_t>(kWorkAreaSize);
  unshrink = AllocateObject<UnshrinkWorkArea>();
  return work_area != nullptr && unshrink != nullptr;
}

namespace {

// Hands the context and each member the name designates (found as an
// extraction finds it, through the warm path) to f, until f answers false.
template <class F>
void ForEachNamed(ArcHandle& h, std::string_view name, F f) {
  ZipContext* ctx = ContextAs<ZipContext>(h);
  if (!ctx) return;
  host::File file = host::File::Borrow(h.archive_file);
  if (!file.IsOpen()) return;
  ZipScanArchive(h, *ctx, file).ForEachDesignated(name, [&](const ZipEntryRecord& e) { return f(*ctx, e); });
}

// A change under way elsewhere leaves the archive as a read-only one is left.
ArcStatus StatusOfUpdate(ZipUpdateResult result) {
  switch (result) {
    case ZipUpdateResult::kRewritten:
      return ArcStatus::kOk;
    case ZipUpdateResult::kNoSuchMember:
      return ArcStatus::kNoEntry;
    case ZipUpdateResult::kBusy:
      return ArcStatus::kReadOnly;
    case ZipUpdateResult::kFailed:
      break;
  }
  return ArcStatus::kFileError;
}

// Carries out deletions and additions in one rewrite of the handle's archive
// (replacements and queued work): 0 when rewritten, 1 when there was nothing
// to do (no deletion named a member, nothing to add: nothing is written),
// else the status of the failure, with the archive unchanged.
ArcStatus ApplyPlan(ArcHandle& h, const ZipUpdatePlan& plan, std::vector<size_t>* unmatched) {
  ZipContext* ctx = ContextAs<ZipContext>(h);
  if (!ctx) return ArcStatus::kBadArgument;
  // Every source must be readable before anything changes.
  for (const ZipAddition& add : plan.additions) {
    host::File f = host::File::Open(add.source, host::Access::kRead, host::Share::kReadWrite,
                                    host::Disposition::kOpenExisting);
    if (!f.IsOpen()) return ArcStatus::kFileError;
  }
  ZipUpdateOutcome outcome = ZipUpdate(h, *ctx, plan);
  if (unmatched) *unmatched = std::move(outcome.unmatched);
  return StatusOfUpdate(outcome.result);
}

class ZipArchive final : public ArchiveFormat {
 public:
  // The status keeps what detection and the write probe made it (0, 17, 18
  // or 19): a read-only archive is still opened.
  bool Open(ArcHandle& h, const std::string&) const override {
    auto ctx = AllocateObject<ZipContext>();
    if (!ctx || !ctx->Init()) {
      SetStatus(h, ArcStatus::kNoMemory);
      return false;
    }
    ctx->work_dir = std::string(BufferText(h.work_dir));
    ctx->wide = ReadsWide(h);
    StoreContext(h, ctx.release());
    return true;
  }

  void Close(ArcHandle&) const override {}  // the context's destructor releases it

  ArcStatus FindFirst(ArcHandle& h, ArcFindData&) const override {
    if (ZipContext* ctx = ContextAs<ZipContext>(h)) ctx->list_end = ZipListEntries(h, *ctx);
    return ArcStatus::kOk;
  }

  ArcStatus ListEndStatus(const ArcHandle& h) const override {
    const ZipContext* ctx = ContextAs<ZipContext>(h);
    return ctx ? ctx->list_end : ArcStatus::kNoEntry;
  }

  ArcStatus Extract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) const override {
    ZipContext* ctx = ContextAs<ZipContext>(h);
    if (!ctx || !find.entry_name) return ArcStatus::kBadArgument;
    const std::string_view name = find.entry_name;
    // Requests that do not fit the name buffers are refused, not cut.
    if (output.directory().size() > ZipContext::kNameChars || name.size() > ZipContext::kNameChars) {
      return ArcStatus::kExtractFailed;
    }
    SetStatus(h, ArcStatus::kOk);
    ctx->output = &output;
    const ZipResult result = ZipExtractEntry(h, *ctx, name);
    ctx->output = nullptr;
    ArcStatus status = ArcStatus::kOk;
    if (!Succeeded(result)) status = StatusOf(h) == ArcStatus::kOk ? ArcStatus::kExtractFailed : StatusOf(h);
    // The member's output takes its name only now that the status is known:
    // a file the host named receives no output of a failed extraction.
    std::optional<host::TempFile> extracted = std::exchange(ctx->extracted, std::nullopt);
    if (extracted && output.Keeps(status) && !output.Commit(*extracted, ctx->extracted_path)) {
      return status == ArcStatus::kOk ? ArcStatus::kExtractFailed : status;
    }
    return status;
  }

  // The method of the first entry the name designates whose method the
  // reading does not decode (the one an extraction refuses with 6), else of
  // the first, as a number with the name the application note gives it
  // ("98 (PPMd)").
  std::optional<Method> EntryMethod(ArcHandle& h, std::string_view name) const override {
    std::optional<Method> found;
    ForEachNamed(h, name, [&](const ZipContext& ctx, const ZipEntryRecord& e) {
      const bool decoded = ZipMethodDecodedIn(e.recorded.method, ctx.wide);
      if (!found || !decoded) found = Method{ZipMethodLabel(e.recorded.method), decoded};
      return decoded;
    });
    return found;
  }

  // The first member of that name, as its central record has it (its DOS
  // time read as local time, as extraction sets it).
  std::optional<Details> EntryDetails(ArcHandle& h, std::string_view name) const override {
    std::optional<Details> found;
    ForEachNamed(h, name, [&](const ZipContext&, const ZipEntryRecord& e) {
      found = Details{e.uncompressed_size, e.compressed_size, host::FromDosDateTime(e.recorded.date, e.recorded.time)};
      return false;
    });
    return found;
  }

  // Every member of that name is left out of a new archive; a name the
  // archive lacks changes nothing.
  ArcStatus Delete(ArcHandle& h, ArcFindData& find) const override {
    if (!find.entry_name || !*find.entry_name) return ArcStatus::kBadArgument;
    ZipUpdatePlan plan;
    plan.deletions.emplace_back(find.entry_name);
    return ApplyPlan(h, plan, nullptr);
  }

  // The members of that name are left out and the source file is added under
  // the name, in one rewrite. The source path is taken literally.
  ArcStatus Replace(ArcHandle& h, ArcFindData& find, const std::string& source) const override {
    if (!find.entry_name || !*find.entry_name) return ArcStatus::kBadArgument;
    ZipUpdatePlan plan;
    plan.deletions.emplace_back(find.entry_name);
    plan.additions.push_back({source, find.entry_name});
    return ApplyPlan(h, plan, nullptr);
  }

  // Queued work: all deletions, then all additions, in one rewrite.
  ArcStatus ApplyBatch(ArcHandle& h, const ArchiveBatch& batch, std::vector<size_t>* unmatched) const override {
    return ApplyPlan(h, batch, unmatched);
  }
};

}  // namespace

const ArchiveFormat& ZipFormat() {
  static const ZipArchive format;
  return format;
}

}  // namespace kvarc
