// Internal to the POSIX backend of the platform layer: what its source files
// share. Nothing outside src/host includes this header, and nothing in it is
// part of the platform layer's interface.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "host/platform.h"

namespace kvarc::host {

// The backend's access to the descriptor inside a File.
struct FileAccess {
  static int Descriptor(const File& f) { return f.fd_; }
  static File Own(int fd) { return File(fd, true); }
};

namespace posix {

// A handle value of 0 is never a file: descriptor 0 is moved elsewhere. -1
// (with the descriptor closed) when no other descriptor is free.
int AvoidDescriptorZero(int fd);

// Share modes between handles of the library, in this process and others:
// open-file-description locks on single bytes far beyond any real file data.
// The share bytes are taken by File::Open; the owner byte marks a temporary
// file (or a file taken over as one) whose owner still lives; the change byte
// is held exclusively by the one change of an archive under way.
inline constexpr off_t kLockBase = 0x7FFFFFFFFFFFFF00;
enum LockByte : off_t {
  kHasRead = 0,
  kHasWrite = 1,
  kDeniesRead = 2,
  kDeniesWrite = 3,
  kOwner = 4,
  kChange = 5,
};

enum class LockOutcome { kTaken, kConflict, kUnsupported };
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

// "<dir>/<prefix><8 hex digits>.<process id>.TMP": unique, and telling which
// process made it. An empty dir is the platform's temporary directory.
std::string TempCandidate(const std::string& dir, std::string_view prefix);

}  // namespace posix
}  // namespace kvarc::host
