// UUE files: one uuencoded file in a text file, treated as an archive of one
// entry that can be listed, extracted, deleted and replaced.
#pragma once

#include "archive/format.h"

namespace kvarc {

const ArchiveFormat& UueFormat();

}  // namespace kvarc
