// The services a cabinet engine (and every decoder it creates) uses for
// memory and files. The engines never allocate, open, read or write by
// themselves: the owner hands them an implementation of this interface at
// creation, so a host, or a test over files in memory, decides what lies
// underneath. Shared by the engines and the codecs; includes neither.
//
// Files are small integer numbers chosen by the implementation; -1 means
// failure. A number of 0 is never a file: the engines use 0 for "declined".
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

namespace kvarc {

// Open flags and permission mode in the platform run-time's values, as the
// engines pass them to Open.
inline constexpr int32_t kCabOpenReadOnly = 0x0000;
inline constexpr int32_t kCabOpenWriteOnly = 0x0001;
inline constexpr int32_t kCabOpenReadWrite = 0x0002;
inline constexpr int32_t kCabOpenSequential = 0x0020;
inline constexpr int32_t kCabOpenCreate = 0x0100;
inline constexpr int32_t kCabOpenTruncate = 0x0200;
inline constexpr int32_t kCabOpenExclusive = 0x0400;  // with create: fail when the file exists
inline constexpr int32_t kCabOpenBinary = 0x8000;
inline constexpr int32_t kCabPermissionRead = 0x0100;
inline constexpr int32_t kCabPermissionWrite = 0x0080;

// Seek origins.
inline constexpr int32_t kCabSeekBegin = 0;
inline constexpr int32_t kCabSeekCurrent = 1;
inline constexpr int32_t kCabSeekEnd = 2;

// The memory half of the callbacks, shared by the reader's and the writer's.
class CabAllocator {
 public:
  // CabAllocFn: a block of at least size bytes, aligned for any object;
  // nullptr when none is left.
  virtual void* Alloc(size_t size) noexcept = 0;
  // CabFreeFn: releases a block from Alloc (nullptr is ignored).
  virtual void Free(void* block) noexcept = 0;

 protected:
  ~CabAllocator() = default;
};

class CabCallbacks : public CabAllocator {
 public:
  // CabOpenFn: a file number for the path, or -1.
  virtual int32_t Open(const char* path, int32_t flags, int32_t mode) noexcept = 0;
  // CabReadFn: bytes read, 0 at the end of the file, -1 on failure.
  virtual int32_t Read(int32_t file, std::span<uint8_t> dest) noexcept = 0;
  // CabWriteFn: bytes written; anything but all of them is a failure.
  virtual int32_t Write(int32_t file, std::span<const uint8_t> bytes) noexcept = 0;
  // CabCloseFn: 0 on success.
  virtual int32_t Close(int32_t file) noexcept = 0;
  // CabSeekFn: the new position, or -1.
  virtual int64_t Seek(int32_t file, int64_t offset, int32_t origin) noexcept = 0;

 protected:
  ~CabCallbacks() = default;
};

// Objects and buffers in blocks of the callbacks' allocator. Every engine and
// decoder state is one such object; these two functions are the only places
// that construct and destroy them.
template <class T, class... Args>
T* CabNew(CabAllocator& callbacks, Args&&... args) noexcept {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
  void* block = callbacks.Alloc(sizeof(T));
  return block ? ::new (block) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void CabDelete(CabAllocator& callbacks, T* object) noexcept {
  if (!object) return;
  object->~T();
  callbacks.Free(object);
}

// A byte buffer from the callbacks' allocator, released when it goes away.
class CabBuffer {
 public:
  explicit CabBuffer(CabAllocator& callbacks) noexcept : callbacks_(callbacks) {}
  ~CabBuffer() { Release(); }
  CabBuffer(const CabBuffer&) = delete;
  CabBuffer& operator=(const CabBuffer&) = delete;

  // Replaces the buffer with a zero-filled one of size bytes; false (and no
  // buffer) when the allocation failed.
  bool Allocate(size_t size) noexcept {
    Release();
    data_ = static_cast<uint8_t*>(callbacks_.Alloc(size == 0 ? 1 : size));
    if (!data_) return false;
    size_ = size;
    std::memset(data_, 0, size);
    return true;
  }
  void Release() noexcept {
    callbacks_.Free(data_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> span() const { return {data_, size_}; }

 private:
  CabAllocator& callbacks_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kvarc
