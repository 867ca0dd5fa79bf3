#include "util/fault.h"

#include <atomic>

namespace kvarc::fault {
namespace {

struct Counter {
  std::atomic<int> countdown{0};  // 0: disarmed
  std::atomic<int> seen{0};
};
Counter g_counters[kOpCount];
std::atomic<bool> g_any_armed{false};

}  // namespace

bool ShouldFail(Op op) noexcept {
  Counter& c = g_counters[static_cast<int>(op)];
  if (!g_any_armed.load(std::memory_order_relaxed)) return false;
  c.seen.fetch_add(1, std::memory_order_relaxed);
  int left = c.countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (c.countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}

void Arm(Op op, int n) noexcept {
  Counter& c = g_counters[static_cast<int>(op)];
  c.seen.store(0, std::memory_order_relaxed);
  c.countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
  // Counting stays on once a test has armed anything, so Seen() works for
  // counting runs armed with a countdown that never fires.
  g_any_armed.store(true, std::memory_order_relaxed);
}

int Seen(Op op) noexcept { return g_counters[static_cast<int>(op)].seen.load(); }

void Reset() noexcept {
  for (Counter& c : g_counters) {
    c.countdown.store(0);
    c.seen.store(0);
  }
  g_any_armed.store(false);
}

}  // namespace kvarc::fault
