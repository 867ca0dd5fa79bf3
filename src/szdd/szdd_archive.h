// SZDD files: one file compressed as a whole, treated as an archive of one
// entry that can be listed, expanded and deleted (not replaced).
#pragma once

#include "archive/format.h"

namespace kvarc {

const ArchiveFormat& SzddFormat();

}  // namespace kvarc
