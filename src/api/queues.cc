// Queued ZIP deletions and replacements.
#include "api/format.h"
#include "api/generic.h"

namespace kvarc {

uint32_t UseQueues(ArcHandle* h, uint32_t mode, uint32_t source_handling) {
  if (!h) return 0;
  if (mode == 0) return h->queued_mode;
  h->queued_mode = mode;
  h->queued_source_handling = source_handling;
  return 1;
}

void FlushQueues(ArcHandle* h) {
  if (!h || h->queued_mode == 0) return;
}

}  // namespace kvarc
