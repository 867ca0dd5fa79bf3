// Listing and extraction of an open ZIP archive, on top of the directory
// reader: the listing appends every entry's name to the EntryList, the
// extraction selects the entry a request designates and extracts it.
#pragma once

#include <string_view>

#include "kvarc.h"
#include "zip/zip_catalog.h"
#include "zip/zip_context.h"
#include "zip/zip_result.h"

namespace kvarc {

// The directory of the handle's archive: what the last walk learned, while
// the archive file is unchanged; else a fresh walk, which is kept. Either way
// ctx.input reads the file afterwards.
const ZipCatalog& ZipScanArchive(ArcHandle& h, ZipContext& ctx, host::File& file);

// Appends every entry's name to the EntryList and answers the status that
// ends the listing: kNoEntry when the directory was read as the end record
// describes it (or the archive is empty); kExtractFailed when it had to be
// worked around or was read only in part; kCorrupt when nothing at all could
// be read from a file that is not an empty archive.
ArcStatus ZipListEntries(ArcHandle& h, ZipContext& ctx);

// Extracts the entry that the request designates to the file ctx.output
// names for it: the first of that name that can be extracted (entries passed
// over record status 6 or 7 in the handle). The finished output is left in
// ctx.extracted, for the caller to place once the status is known.
ZipResult ZipExtractEntry(ArcHandle& h, ZipContext& ctx, std::string_view request);

}  // namespace kvarc
