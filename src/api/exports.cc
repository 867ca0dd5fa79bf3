// The exported C interface: thin noexcept wrappers over the generic layer.
#include "kvarc.h"

extern "C" KVARC_API uint32_t kvArcGetCompStatus(const ArcHandle* handle) {
  return handle ? handle->status : 0xFFFFFFFFu;
}
