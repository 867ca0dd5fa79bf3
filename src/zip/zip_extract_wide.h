// Extraction of the members whose methods only wide reading decodes.
#pragma once

#include <cstdint>

#include "util/byte_io.h"
#include "zip/zip_context.h"
#include "zip/zip_result.h"

namespace kvarc {

// Decodes the member whose local header ctx.local holds (Deflate64 or a
// library-decoded method) from ctx.input into out, bounded by its declared
// uncompressed size: a stream that would produce more is stopped there, and
// more or less than the declared size is kError. A failed write of out is
// out's to report.
ZipResult ZipDecodeWide(ZipContext& ctx, ByteSink& out, uint64_t declared);

}  // namespace kvarc
