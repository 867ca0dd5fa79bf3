// ZIP archives, plain and self-extracting.
#pragma once

#include "archive/format.h"

namespace kvarc {

const ArchiveFormat& ZipFormat();

}  // namespace kvarc
