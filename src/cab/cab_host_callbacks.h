// The engines' callbacks as the library gives them: memory from the process
// heap and files through the platform layer's low-level file numbers, each a
// direct pass-through.
#pragma once

#include "cab/engine/cab_callbacks.h"

namespace kvarc {

CabCallbacks& CabHostCallbacks();

}  // namespace kvarc
