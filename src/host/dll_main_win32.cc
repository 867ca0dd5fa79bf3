// What kvarc.dll alone has: its entry point, and memory blocks from the
// platform's global memory allocator.
//
// Loading the library makes its one process-wide critical section, and
// unloading deletes it (host::LibraryMutex). Every block the DLL allocates,
// the records of its handles and everything the C++ run-time inside it asks
// for, comes from GlobalAlloc and is used through GlobalLock; it goes back
// with GlobalUnlock and GlobalFree, its handle found with GlobalHandle. The
// DLL has a run-time of its own (it is linked -static), so this replaces
// nothing of the host's.
#include <cstddef>
#include <cstdint>
#include <new>

#include "host/win32_internal.h"

namespace {

// GlobalAlloc's blocks are aligned for every fundamental type.
constexpr std::size_t kNaturalAlignment = 8;

void* Allocate(std::size_t size) noexcept {
  const HGLOBAL block = GlobalAlloc(GMEM_FIXED, size ? size : 1);
  return block ? GlobalLock(block) : nullptr;
}

void Free(void* p) noexcept {
  if (!p) return;
  const HGLOBAL block = GlobalHandle(p);
  GlobalUnlock(block);
  GlobalFree(block);
}

// Over-aligned blocks keep the block's own address just below the one
// handed out.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  const std::size_t align = static_cast<std::size_t>(alignment);
  if (align <= kNaturalAlignment) return Allocate(size);
  if (size > SIZE_MAX - align - sizeof(void*)) return nullptr;
  void* const base = Allocate(size + align + sizeof(void*));
  if (!base) return nullptr;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) + sizeof(void*);
  void** const aligned = reinterpret_cast<void**>((first + align - 1) & ~(align - 1));
  aligned[-1] = base;
  return aligned;
}

void FreeAligned(void* p, std::align_val_t alignment) noexcept {
  if (!p) return;
  if (static_cast<std::size_t>(alignment) <= kNaturalAlignment) return Free(p);
  Free(static_cast<void**>(p)[-1]);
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
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { FreeAligned(p, a); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      kvarc::host::win32::ProcessAttach();
      break;
    case DLL_PROCESS_DETACH:
      kvarc::host::win32::ProcessDetach();
      break;
    default:
      break;
  }
  return TRUE;
}
