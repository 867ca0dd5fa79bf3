#include "lha/lha_archive.h"

#include "archive/entry_list.h"
#include "archive/reading.h"
#include "host/platform.h"
#include "lha/lha_context.h"
#include "lha/lha_extract.h"
#include "lha/lha_find.h"
#include "lha/lha_method.h"
#include "lha/lha_rewrite.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc {

ArcStatus LhaOpen(ArcHandle& h, const std::string& path) {
  if (path.empty()) return ArcStatus::kBadArgument;
  auto ctx = AllocateObject<LhaContext>(h.archive_file);
  if (!ctx || !ctx->Init()) return ArcStatus::kNoMemory;
  ctx->wide = ReadsWide(h);
  StoreContext(h, ctx.release());
  return ArcStatus::kOk;
}

void LhaClose(ArcHandle&) {}  // the context's destructor releases its buffers and decoders

namespace {

class LhaArchive final : public ArchiveFormat {
 public:
  // An archive that cannot be written keeps the status that says why (17,
  // 19) beside the read-only flag, as every other type does, so that a host
  // reading the status alone knows its handle cannot change the archive.
  bool Open(ArcHandle& h, const std::string& path) const override {
    const ArcStatus detected = StatusOf(h);
    const ArcStatus opened = LhaOpen(h, path);
    SetStatus(h, opened == ArcStatus::kOk && h.read_only ? detected : opened);
    return opened == ArcStatus::kOk;
  }

  void Close(ArcHandle& h) const override { LhaClose(h); }

  // Every entry's name is appended to the EntryList, in the archive's order,
  // an empty one (some directory entries have none) too, and its size kept
  // beside it.
  ArcStatus FindFirst(ArcHandle& h, ArcFindData& find) const override {
    LhaContext* ctx = ContextAs<LhaContext>(h);
    if (!ctx) return ArcStatus::kBadArgument;
    ctx->listed_sizes.clear();
    ctx->list_end = ArcStatus::kNoEntry;
    find.format_context = ctx;
    auto state = AllocateObject<LhaFindState>();
    if (!state) return ArcStatus::kNoMemory;
    if (!ctx->BeginOperation()) return ArcStatus::kFileError;
    for (uint32_t r = LhaFindFirst(*ctx, find, *state); r == 0; r = LhaFindNext(find, *state)) {
      if (!find.entry_name) continue;
      // An item that cannot be allocated is not listed; nor is its size.
      const int32_t before = EntryListCount(h);
      EntryListAppend(h, find.entry_name, /*allow_duplicates=*/true);
      if (EntryListCount(h) > before) ctx->listed_sizes.push_back(find.entry_size);
    }
    ctx->list_end = state->end;
    LhaFindClose(find);
    return ArcStatus::kOk;
  }

  // A listing that stopped at a header the reader rejected ends with 9, one
  // that stopped at a level-3 header with 6.
  ArcStatus ListEndStatus(const ArcHandle& h) const override {
    const LhaContext* ctx = ContextAs<LhaContext>(h);
    return ctx ? ctx->list_end : ArcStatus::kNoEntry;
  }

  // The entry's original size (its low 32 bits where an extended header
  // gives more).
  void DescribeListed(const ArcHandle& h, int32_t index, ArcFindData& find) const override {
    const LhaContext* ctx = ContextAs<LhaContext>(h);
    find.entry_size = ctx && index >= 0 && static_cast<size_t>(index) < ctx->listed_sizes.size()
                          ? ctx->listed_sizes[static_cast<size_t>(index)]
                          : 0;
  }

  ArcStatus Extract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) const override {
    return LhaExtract(h, find, output);
  }

  std::optional<Method> EntryMethod(ArcHandle& h, std::string_view name) const override {
    LhaContext* ctx = nullptr;
    const std::optional<LhaEntryHeader> entry = Named(h, name, &ctx);
    // Directories ("-lhd-") hold no data.
    if (!entry || entry->method_id() == kLhaDirectoryMethod) return std::nullopt;
    return Method{std::string(entry->method_id()), LhaFindMethod(entry->method_id(), ctx->wide).has_value()};
  }

  std::optional<Details> EntryDetails(ArcHandle& h, std::string_view name) const override {
    LhaContext* ctx = nullptr;
    const std::optional<LhaEntryHeader> entry = Named(h, name, &ctx);
    if (!entry) return std::nullopt;
    return Details{entry->uncompressed_size, entry->compressed_size, LhaModifiedTime(*entry)};
  }

  ArcStatus Delete(ArcHandle& h, ArcFindData& find) const override { return LhaDelete(h, find); }
  ArcStatus Replace(ArcHandle& h, ArcFindData& find, const std::string& source) const override {
    return LhaReplace(h, find, source);
  }

 private:
  // The header of the entry the name designates, as an extraction finds it
  // (*ctx: the handle's context).
  static std::optional<LhaEntryHeader> Named(ArcHandle& h, std::string_view name, LhaContext** ctx) {
    *ctx = ContextAs<LhaContext>(h);
    if (!*ctx || !(*ctx)->BeginOperation()) return std::nullopt;
    return LhaFindByName(**ctx, LhaNameKey(name.substr(0, kMaxNameChars)));
  }
};

}  // namespace

const ArchiveFormat& LhaFormat() {
  static const LhaArchive format;
  return format;
}

}  // namespace kvarc
