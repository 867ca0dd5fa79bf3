// The global operator new and delete behind the fault seam (fault::Op::kHeap),
// for test programs: linked into them, it lets a test make the Nth allocation
// of anything fail, those that standard containers and strings make included.
// The library itself never links this file.
#include <cstdlib>
#include <new>

#include "util/fault.h"

namespace {

// Null stands for both an injected failure and a real one, so callers cannot tell them apart and
// take the same path for either.
void* Allocate(std::size_t size) noexcept {
  if (kvarc::fault::ShouldFail(kvarc::fault::Op::kHeap)) return nullptr;
  // operator new must give a non-null pointer even for zero bytes, but malloc(0) may return null,
  // which AllocateOrThrow would turn into bad_alloc.
  return std::malloc(size ? size : 1);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (kvarc::fault::ShouldFail(kvarc::fault::Op::kHeap)) return nullptr;
  // posix_memalign rejects an alignment smaller than a pointer, so smaller ones are raised: with
  // 8-byte pointers 4 becomes 8, while 64 stays 64.
  const std::size_t a = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                           : static_cast<std::size_t>(alignment);
#if defined(_WIN32)
  return _aligned_malloc(size ? size : 1, a);
#else
  void* p = nullptr;
  // posix_memalign reports failure through its return value, so that decides and not p.
  return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
#endif
}

// Must mirror AllocateAligned: a block from _aligned_malloc may only go to _aligned_free, while
// one from posix_memalign goes to plain free.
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

// Each form asks the seam once per call. The throwing forms turn null into bad_alloc; the nothrow
// forms hand it to the caller.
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

// Releasing never asks the seam. Null is accepted, and the size passed to the sized forms is not
// needed by free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms run when a constructor throws after a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Over-aligned types reach these forms, which keeps their blocks paired with AllocateAligned.
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
