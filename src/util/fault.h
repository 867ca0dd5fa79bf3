// The fault seam: tests make the Nth read, write, move or allocation fail.
//
// Every read, write and move of the platform layer and every allocation the
// library makes for its records, tables and buffers asks ShouldFail first. In
// normal use nothing is armed and the question costs one relaxed atomic load.
//
// kHeap reaches further: every allocation of the global operator new, so also
// those that standard containers and strings make. Only programs that link
// util/fault_heap.cc (the kvarc_fault_heap library, for tests) ask it; the
// library never replaces a host's operator new.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kvarc::fault {

enum class Op { kRead = 0, kWrite = 1, kMove = 2, kAlloc = 3, kHeap = 4 };
inline constexpr int kOpCount = 5;

// True when this operation must fail (the armed countdown reached it).
bool ShouldFail(Op op) noexcept;

// Test control. Arm(op, n): the n-th operation of that kind from now fails
// (1 = the next one), and only that one; n = 0 disarms. Seen(op): operations of
// that kind since the last Arm or Reset, so a test can enumerate fault points.
void Arm(Op op, int n) noexcept;
int Seen(Op op) noexcept;
void Reset() noexcept;

// What the global operator new was asked for, counted by util/fault_heap.cc
// (programs that do not link it never count): the largest single request and
// the most bytes held at once since the last ResetHeapCounts.
struct HeapCounts {
  size_t largest_request = 0;
  size_t peak_bytes = 0;
};
HeapCounts ReadHeapCounts() noexcept;
void ResetHeapCounts() noexcept;

}  // namespace kvarc::fault

namespace kvarc {

// Allocation through the seam: nullptr on failure, never an exception.
template <class T>
std::unique_ptr<T[]> AllocateArray(size_t count) noexcept {
  if (fault::ShouldFail(fault::Op::kAlloc)) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

template <class T, class... Args>
std::unique_ptr<T> AllocateObject(Args&&... args) noexcept(noexcept(T(static_cast<Args&&>(args)...))) {
  if (fault::ShouldFail(fault::Op::kAlloc)) return nullptr;
  return std::unique_ptr<T>(new (std::nothrow) T(static_cast<Args&&>(args)...));
}

}  // namespace kvarc
