// The two walks over an archive's headers: listing (find-first, find-next,
// find-close) and finding one entry by name. Both step the same way: from
// the first header the scan finds, each next header lies after the packed
// data of the last one. A walk ends at the end marker, at the end of the
// file, at a header the reader rejects, or where the next offset would leave
// the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kvarc.h"
#include "lha/lha_context.h"
#include "lha/lha_header.h"

namespace kvarc {

// Reads the header at offset; false when none can be read there.
bool LhaReadHeaderAt(LhaContext& ctx, uint64_t offset, LhaEntryHeader* header);
// Where the header after this one starts, or nothing when that would not
// move forward inside the file.
std::optional<uint64_t> LhaNextHeaderOffset(const LhaContext& ctx, const LhaEntryHeader& header);

// The listing walk's state, named by the find record while the walk runs.
struct LhaFindState {
  LhaContext* context = nullptr;
  LhaEntryHeader header;
  char listed_name[kLhaMaxNameBytes + 1] = {};  // the header's name with "\" for 0xFF
  // How the walk ended: 1 at the end of the archive (an end marker, the end
  // of the file, padding or a cut tail after the last entry), 9 at a header
  // the reader rejected or at a first header that was not read, 6 at a
  // level-3 header.
  ArcStatus end = ArcStatus::kNoEntry;
};

// Find-first: 0 when the first entry was found (the find record names it,
// with its size), 1 when there is none (state.end tells why). The context's
// operation must have begun (BeginOperation).
uint32_t LhaFindFirst(LhaContext& ctx, ArcFindData& find, LhaFindState& state);
// Find-next: 0 for the next entry, 1 at the end (state.end tells why).
uint32_t LhaFindNext(ArcFindData& find, LhaFindState& state);
// Ends the walk: the find record no longer names its state, nor the name
// held there.
void LhaFindClose(ArcFindData& find);

// The first header whose name equals `key` (LhaNameKey), through the
// catalog where it still describes the archive. The operation must have
// begun.
std::optional<LhaEntryHeader> LhaFindByName(LhaContext& ctx, std::string_view key);

}  // namespace kvarc
