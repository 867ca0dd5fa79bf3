#include "lha/lha_find.h"

#include "lha/lha_probe.h"

namespace kvarc {

bool LhaReadHeaderAt(LhaContext& ctx, uint64_t offset, LhaEntryHeader* header) {
  ctx.archive.Seek(offset);
  return LhaReadHeader(ctx.archive, ctx.scratch(), header, ctx.wide) == LhaHeaderRead::kHeader;
}

std::optional<uint64_t> LhaNextHeaderOffset(const LhaContext& ctx, const LhaEntryHeader& header) {
  const uint64_t next = header.next_offset();
  if (next <= header.offset || next > ctx.archive.size()) return std::nullopt;
  return next;
}

namespace {

// Where the walks start: the first header the archive interface's scan
// finds; in wide reading, where that finds none, the first header anywhere
// in the file's first 128 KiB.
std::optional<uint64_t> FirstHeader(LhaContext& ctx) {
  std::optional<uint64_t> first = LhaScanFirstHeader(ctx.archive, ctx.wide);
  if (!first && ctx.wide) first = LhaScanFirstHeaderWide(ctx.archive);
  return first;
}

// The find record names the header the walk stands at, or nothing.
uint32_t Report(ArcFindData& find, LhaFindState& state, bool found) {
  find.format_context = state.context;
  find.operation_data = nullptr;
  find.find_state = reinterpret_cast<uintptr_t>(&state);
  if (!found) {
    state.header = LhaEntryHeader{};
    state.listed_name[0] = 0;
  }
  LhaListedName(state.header, state.listed_name);
  find.entry_name = state.listed_name;
  find.entry_size = state.header.uncompressed_size;
  return found ? 0 : 1;
}

// Reads the header where the catalog says the walk goes on, and records it;
// or how the walk ended there.
LhaHeaderRead Step(LhaContext& ctx, LhaEntryHeader* header) {
  if (ctx.catalog.complete()) return LhaHeaderRead::kEnd;
  ctx.archive.Seek(ctx.catalog.next());
  const LhaHeaderRead r = LhaReadHeader(ctx.archive, ctx.scratch(), header, ctx.wide);
  if (r != LhaHeaderRead::kHeader) {
    ctx.catalog.Finish();
    return r;
  }
  ctx.catalog.Record(LhaNameKey(header->stored_name()), LhaNextHeaderOffset(ctx, *header));
  return r;
}

// One step of the listing walk. A header the reader rejects is damage, and
// so is a first header (the one the scan found) that is not read for any
// reason; padding or a cut tail after the last entry ends the archive; a
// level-3 header is one this reader does not read.
uint32_t ListingStep(ArcFindData& find, LhaFindState& state) {
  LhaContext& ctx = *state.context;
  const bool first = ctx.catalog.size() == 0 && !ctx.catalog.complete();
  const LhaHeaderRead r = Step(ctx, &state.header);
  if (r == LhaHeaderRead::kLevel3) {
    state.end = ArcStatus::kUnsupported;
  } else if (r == LhaHeaderRead::kRejected || (first && r != LhaHeaderRead::kHeader)) {
    state.end = ArcStatus::kCorrupt;
  }
  return Report(find, state, r == LhaHeaderRead::kHeader);
}

}  // namespace

uint32_t LhaFindFirst(LhaContext& ctx, ArcFindData& find, LhaFindState& state) {
  state.context = &ctx;
  state.end = ArcStatus::kNoEntry;
  ctx.catalog.Begin(ctx.archive.identity(), FirstHeader(ctx));
  return ListingStep(find, state);
}

uint32_t LhaFindNext(ArcFindData& find, LhaFindState& state) {
  if (!state.context) return 2;
  return ListingStep(find, state);
}

void LhaFindClose(ArcFindData& find) {
  // The name lived in the state, which the caller releases now.
  find.entry_name = nullptr;
  find.find_state = 0;
  find.operation_data = nullptr;
}

std::optional<LhaEntryHeader> LhaFindByName(LhaContext& ctx, std::string_view key) {
  LhaEntryHeader header;
  if (ctx.catalog.Describes(ctx.archive.identity())) {
    if (const auto at = ctx.catalog.Find(key)) {
      if (LhaReadHeaderAt(ctx, *at, &header) && LhaNameKey(header.stored_name()) == key) return header;
      // The file changed in a way its size and time do not show.
      ctx.catalog.Clear();
    }
  }
  if (!ctx.catalog.Describes(ctx.archive.identity())) {
    ctx.catalog.Begin(ctx.archive.identity(), FirstHeader(ctx));
  }
  while (Step(ctx, &header) == LhaHeaderRead::kHeader) {
    if (LhaNameKey(header.stored_name()) == key) return header;
  }
  return std::nullopt;
}

}  // namespace kvarc
