#include "archive/reading.h"

#include <mutex>
#include <unordered_set>

namespace kvarc {
namespace {

// The handles set wide, by address: the host's record has no field of its own
// for the setting, and handles that stay strict cost nothing but one lookup.
// found: those of them whose archive only wide detection recognised.
struct WideHandles {
  std::mutex mutex;
  std::unordered_set<const ArcHandle*> handles;
  std::unordered_set<const ArcHandle*> found;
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
    r.found.erase(&h);
  }
}

bool FoundWide(const ArcHandle& h) noexcept {
  WideHandles& r = Registry();
  const std::lock_guard lock(r.mutex);
  return r.found.count(&h) != 0;
}

void NoteFoundWide(const ArcHandle& h, bool found) {
  WideHandles& r = Registry();
  const std::lock_guard lock(r.mutex);
  if (found) {
    r.found.insert(&h);
  } else {
    r.found.erase(&h);
  }
}

void ForgetReading(const ArcHandle& h) noexcept {
  WideHandles& r = Registry();
  const std::lock_guard lock(r.mutex);
  r.handles.erase(&h);
  r.found.erase(&h);
}

}  // namespace kvarc
