#include "archive/reading.h"

#include <mutex>
#include <unordered_set>

namespace kvarc {
namespace {

// The handles set wide, by address: the host's record has no field of its own
// for the setting, and handles that stay strict cost nothing but one lookup.
struct WideHandles {
  std::mutex mutex;
  std::unordered_set<const ArcHandle*> handles;
};

WideHandles& Registry() {
  static WideHandles registry;
  return registry;
}

}  // namespace

Reading ReadingOf(const ArcHandle& h) noexcept {
  WideHandles& r = Registry();
  const std::lock_guard lock(r.mutex);
  return r.handles.count(&h) != 0 ? Reading::kWide : Reading::kStrict;
}

void SetReading(const ArcHandle& h, Reading reading) {
  WideHandles& r = Registry();
  const std::lock_guard lock(r.mutex);
  if (reading == Reading::kWide) {
    r.handles.insert(&h);
  } else {
    r.handles.erase(&h);
  }
}

void ForgetReading(const ArcHandle& h) noexcept {
  WideHandles& r = Registry();
  const std::lock_guard lock(r.mutex);
  r.handles.erase(&h);
}

}  // namespace kvarc
