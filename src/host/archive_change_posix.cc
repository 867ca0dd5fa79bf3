// POSIX backend of archive changes (host/archive_change.h). The change lock
// is an exclusive open-file-description lock on its own byte beyond the file's
// data (posix_internal.h), taken through a descriptor open for writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/archive_change.h"
#include "host/posix_internal.h"

namespace kvarc::host {

ArchiveChange::Lock::Outcome ArchiveChange::Lock::Take(const std::string& path, Lock* lock) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Outcome::kFailed;
  fd = posix::AvoidDescriptorZero(fd);
  if (fd < 0) return Outcome::kFailed;
  File holder = posix::OwnDescriptor(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::kFailed;
  if (!posix::TakeChangeLock(fd)) return errno == EAGAIN || errno == EACCES ? Outcome::kBusy : Outcome::kFailed;
  lock->Release();
  lock->handle_ = holder.Release();
  lock->id_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return Outcome::kTaken;
}

void ArchiveChange::Lock::Release() noexcept {
  if (handle_ != kInvalidHandle) close(static_cast<int>(handle_));  // and with it the lock
  handle_ = kInvalidHandle;
}

// The new file takes the share locks of the kept handle before it has the path.
bool ArchiveChange::PrepareKept(File& replacement, const KeptMode& kept) {
  const int fd = posix::Descriptor(replacement);
  return fd >= 0 && posix::TakeShareLocks(fd, kept.access, kept.share) == posix::LockOutcome::kTaken;
}

void ArchiveChange::FinishKept(File&, const std::string&, const KeptMode&) {}

}  // namespace kvarc::host
