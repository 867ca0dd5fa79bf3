// LHA archives, plain and self-extracting (archive types 7 and 6).
#pragma once

#include <string>

#include "archive/format.h"

namespace kvarc {

const ArchiveFormat& LhaFormat();

// Builds the handle's LhaContext over the archive file the generic open
// opened: 2 for an empty path, 11 when memory is short. Nothing is read.
ArcStatus LhaOpen(ArcHandle& h, const std::string& path);
// Releases the context's own resources; the archive file stays the handle's,
// and the generic close closes it.
void LhaClose(ArcHandle& h);

}  // namespace kvarc
