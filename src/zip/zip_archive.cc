#include "zip/zip_archive.h"

#include <string>


#include "util/fault.h"
#include "util/strings.h"
#include "zip/zip_context.h"
#include "zip/zip_scan.h"

namespace kvarc {

bool ZipContext::Init() {
  work_area = AllocateArray<uint8_t>(kWorkAreaSize);
  unshrink = AllocateObject<UnshrinkWorkArea>();
  return work_area != nullptr && unshrink != nullptr;
}

namespace {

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
    StoreContext(h, ctx.release());
    return true;
  }

  void Close(ArcHandle&) const override {}  // the context's destructor releases it

  ArcStatus FindFirst(ArcHandle& h, ArcFindData&) const override {
    if (ZipContext* ctx = ContextAs<ZipContext>(h)) {
      ctx->extracting = false;
      ZipScanArchive(h, *ctx);
    }
    return ArcStatus::kOk;
  }

  ArcStatus Extract(ArcHandle& h, ArcFindData& find, const std::string& directory,
                    std::string* written) const override {
    ZipContext* ctx = ContextAs<ZipContext>(h);
    if (!ctx || !find.entry_name) return ArcStatus::kBadArgument;
    const std::string_view name = find.entry_name;
    // Requests that do not fit the name buffers are refused, not cut.
    if (directory.size() > ZipContext::kNameChars || name.size() > ZipContext::kNameChars) {
      return ArcStatus::kExtractFailed;
    }
    ctx->output_dir = directory;
    ctx->requested_name = name;
    ctx->extracting = true;
    SetStatus(h, ArcStatus::kOk);
    const ZipResult result = ZipScanArchive(h, *ctx);
    ctx->extracting = false;
    if (Succeeded(result)) {
      *written = ctx->written_path;
      return ArcStatus::kOk;
    }
    return StatusOf(h) == ArcStatus::kOk ? ArcStatus::kExtractFailed : StatusOf(h);
  }

  // Changing an archive comes with the update engine.
  ArcStatus Delete(ArcHandle&, ArcFindData&) const override { return ArcStatus::kUnsupported; }
  ArcStatus Replace(ArcHandle&, ArcFindData&, const std::string&) const override {
    return ArcStatus::kUnsupported;
  }
};

}  // namespace

const ArchiveFormat& ZipFormat() {
  static const ZipArchive format;
  return format;
}

}  // namespace kvarc
