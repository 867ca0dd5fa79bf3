// Microsoft cabinets, opened read-only.
#pragma once

#include "archive/format.h"

namespace kvarc {

const ArchiveFormat& CabFormat();

}  // namespace kvarc
