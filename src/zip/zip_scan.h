// The reading pass over an open ZIP archive.
#pragma once

#include <cstdint>

#include "kvarc.h"
#include "zip/zip_context.h"
#include "zip/zip_result.h"

namespace kvarc {

// Lists every entry (while a find runs) or extracts the requested one (while
// the context's extraction switch is on).
ZipResult ZipScanArchive(ArcHandle& h, ZipContext& ctx);

// An entry's name, central or local, into the context's name buffer: at most
// 259 bytes (a warning when more were skipped), lower-cased unless the entry
// is a volume label, whose FAT dot is removed.
ZipResult ZipReadName(ZipContext& ctx, uint16_t length);
// A record's extra field, read and not interpreted.
ZipResult ZipReadExtra(ZipContext& ctx, uint16_t length);

}  // namespace kvarc
