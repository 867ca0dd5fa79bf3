// ZIP archives, plain and self-extracting.
#pragma once

#include "api/format.h"

namespace kvarc {

const ArchiveFormat& ZipFormat();

}  // namespace kvarc
