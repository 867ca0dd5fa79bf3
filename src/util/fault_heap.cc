// The global operator new and delete behind the fault seam (fault::Op::kHeap),
// for test programs: linked into them, it lets a test make the Nth allocation
// of anything fail, those that standard containers and strings make included.
// The library itself never links this file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/fault.h"

namespace {

// Every block carries its size in a header in front of it, so that a delete
// can count what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// These counts hold the sizes callers asked for, without the header. Over-aligned blocks have no
// header and enter none of them.
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void Count(std::size_t size) noexcept {
  std::size_t largest = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads largest, so the loop ends once another thread has stored a value at
  // least as big.
  while (size > largest && !g_largest.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
  }
  // fetch_add returns the old total, so size is added again: with 100 bytes held, a request for 40
  // gives 140, and a peak of 120 rises to 140.
  const std::size_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void* Allocate(std::size_t size) noexcept {
  // Asked before malloc, so a request made to fail leaves the counts as they were.
  if (kvarc::fault::ShouldFail(kvarc::fault::Op::kHeap)) return nullptr;
  // Without this check the sum below could wrap: with a header of 16, a size of SIZE_MAX - 3 would
  // ask malloc for 12 bytes.
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  Count(size);
  // The header is as long as the strictest fundamental alignment, so the caller's pointer stays as
  // aligned as malloc's own.
  return block + kHeader;
}

// Takes only pointers from Allocate: the size is read from the bytes in front of p, which an
// aligned block does not have.
void Free(void* p) noexcept {
  if (!p) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  g_held.fetch_sub(size, std::memory_order_relaxed);
  std::free(block);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (kvarc::fault::ShouldFail(kvarc::fault::Op::kHeap)) return nullptr;
  // posix_memalign refuses alignments smaller than a pointer, so with 8-byte pointers a request
  // for 4 becomes 8.
  const std::size_t a = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                           : static_cast<std::size_t>(alignment);
#if defined(_WIN32)
  return _aligned_malloc(size ? size : 1, a);
#else
  void* p = nullptr;
  // A zero size asks for one byte, since posix_memalign may answer it with null, which the callers
  // would take for a failure.
  return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
#endif
}

void FreeAligned(void* p) noexcept {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

void* AllocateOrThrow(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  if (void* p = AllocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAlignedOrThrow(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAlignedOrThrow(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a);
}

void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
// The size passed in is ignored, as the header already holds it.
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
// Aligned forms must pair with AllocateAligned, whose blocks start at p itself.
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }

namespace kvarc::fault {

HeapCounts ReadHeapCounts() noexcept {
  return {g_largest.load(std::memory_order_relaxed), g_peak.load(std::memory_order_relaxed)};
}

void ResetHeapCounts() noexcept {
  g_largest.store(0, std::memory_order_relaxed);
  // Blocks still held count towards the new peak: with 300 bytes held at the reset, a further 50
  // make it 350. g_held itself is kept, because later deletes still subtract from it.
  g_peak.store(g_held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace kvarc::fault
