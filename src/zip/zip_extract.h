// Extraction of one ZIP member into the output directory.
#pragma once

#include <string_view>

#include "kvarc.h"
#include "zip/zip_context.h"
#include "zip/zip_result.h"

namespace kvarc {

struct ZipExtraction {
  ZipResult result = ZipResult::kOk;
  bool ends_walk = false;  // the directory walk stops at once
};

// The walk has selected the current central entry: finds its local header
// (trying the other extra-bytes offset once), extracts it, and puts the input
// back where the walk was.
ZipExtraction ZipExtractSelected(ArcHandle& h, ZipContext& ctx);

// Extracts the member whose local header was just read, under the last
// component of name, into the context's output directory.
ZipResult ZipExtractMember(ArcHandle& h, ZipContext& ctx, std::string_view name,
                           uint32_t compressed_size);

}  // namespace kvarc
