// Internal to the POSIX backend of the platform layer: what its source files
// share. Nothing outside src/host includes this header, and nothing in it is
// part of the platform layer's interface.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "host/backend.h"
#include "host/platform.h"

// Archives, members and the lock bytes below lie past 2 GiB: the build asks
// for 64-bit file offsets where they are not the default (_FILE_OFFSET_BITS).
static_assert(sizeof(off_t) == 8, "the POSIX backend needs a 64-bit off_t");

namespace kvarc::host {
namespace posix {

// The descriptor inside a File (-1 when it is closed), and a File owning one.
inline int Descriptor(const File& f) {
  return f.IsOpen() ? static_cast<int>(FileAccess::Native(f)) : -1;
}
inline File OwnDescriptor(int fd) { return FileAccess::Own(static_cast<NativeHandle>(fd)); }

// A handle value of 0 is never a file: descriptor 0 is moved elsewhere. -1
// (with the descriptor closed) when no other descriptor is free.
int AvoidDescriptorZero(int fd);

// Share modes between handles of the library, in this process and others:
// open-file-description locks on single bytes far beyond any real file data.
// The share bytes are taken by File::Open (which binds writers only: a read
// is never refused); the owner byte marks a temporary file (or a file taken
// over as one) whose owner still lives; the change byte is held exclusively
// by the one change of an archive under way; the guard byte, for a moment, by
// an open for writing while it checks and takes its share bytes.
inline constexpr off_t kLockBase = 0x7FFFFFFFFFFFFF00;
// A reader that refuses writers (the most common open) holds two adjacent
// bytes, taken with one call.
enum LockByte : off_t {
  kHasWrite = 0,
  kDeniesRead = 1,
  kHasRead = 2,
  kDeniesWrite = 3,
  kOwner = 4,
  kChange = 5,
  kGuard = 6,
};

static_assert(kDeniesWrite == kHasRead + 1, "a reader that refuses writers takes its bytes with one call");

enum class LockOutcome { kTaken, kConflict, kUnsupported };
// The share bytes of an open with access and share. kConflict only for an
// open with write access; an open for reading takes what it can and is never
// refused (kUnsupported when a byte could not be taken).
LockOutcome TakeShareLocks(int fd, Access access, Share share);
// True when some handle holds any of the four share bytes of the file.
bool AnyShareLockHeld(int fd);
// The owner's mark: a shared lock on the owner byte. False when a reclaimer
// holds the byte (the file is being removed) or locks are unsupported.
bool TakeOwnerLock(int fd);
// The reclaimer's hold: the owner byte exclusively. False while an owner
// holds its mark (or the descriptor is not open for writing).
bool TakeReclaimLock(int fd);
// The change lock (host/archive_change.h): the change byte exclusively,
// without waiting. False with errno EAGAIN or EACCES while another change holds
// it.
bool TakeChangeLock(int fd);

// The directory part of a path: "." when it has none, "/" for a file in the root.
std::string DirectoryOf(const std::string& path);

}  // namespace posix
}  // namespace kvarc::host
