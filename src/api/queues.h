// Queued ZIP deletions and replacements.
#pragma once

#include <string>

#include "archive/arc_codes.h"
#include "kvarc.h"

namespace kvarc {

// Whether the handle queues deletions (any non-zero queued mode) or
// replacements (queued mode 1) instead of carrying them out at once.
bool QueuesDeletion(const ArcHandle& h);
bool QueuesReplacement(const ArcHandle& h);

// Record a deletion or a replacement. A replacement's source is moved or
// copied into the work directory now; when that fails nothing is queued.
ArcStatus QueueDeletion(ArcHandle& h, const ArcFindData& find);
ArcStatus QueueReplacement(ArcHandle& h, const ArcFindData& find, const std::string& source);

// Empties and destroys both queues (at close, after the flush).
void ReleaseQueues(ArcHandle& h) noexcept;

}  // namespace kvarc
