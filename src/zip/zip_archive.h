// ZIP archives, plain and self-extracting.
#pragma once

#include "archive/format.h"

namespace kvarc {

const ArchiveFormat& ZipFormat();

struct ZipUpdatePlan;
// Carries out deletions and additions in one rewrite of the handle's archive
// (replacements and queued work): 0 when rewritten, 4 when anything failed,
// in which case the archive is unchanged.
ArcStatus ZipApplyPlan(ArcHandle& h, const ZipUpdatePlan& plan);

}  // namespace kvarc
