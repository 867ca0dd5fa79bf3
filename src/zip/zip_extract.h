// Extraction of one ZIP member to the file its request names.
#pragma once

#include <string_view>

#include "kvarc.h"
#include "zip/zip_context.h"
#include "zip/zip_directory.h"
#include "zip/zip_result.h"

namespace kvarc {

// Extracts the entry that selection chose: finds its local header (where the
// leading data puts it, else where the offset is recorded), checks it against
// the central record, and extracts the member.
ZipResult ZipExtractSelected(ArcHandle& h, ZipContext& ctx, const ZipEntryRecord& entry, int64_t extra_bytes);

// Extracts the member whose local header was just read into the file that
// ctx.output names for an entry called name; the finished file is left in
// ctx.extracted (without its name yet), unless the member's data is not kept.
ZipResult ZipExtractMember(ArcHandle& h, ZipContext& ctx, std::string_view name, uint64_t compressed_size,
                           uint64_t uncompressed_size);

}  // namespace kvarc
