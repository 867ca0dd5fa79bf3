// POSIX backend of archive changes (host/archive_change.h). The change lock
// is an exclusive open-file-description lock on its own byte beyond the file's
// data (posix_internal.h), taken through a descriptor open for writing.
#include "host/archive_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/posix_internal.h"

namespace kvarc::host {
namespace {

// How often a change starts again when a new archive took the path.
constexpr int kAttempts = 100;

bool SameFile(const struct stat& st, const FileStatus& s) {
  return s.device == static_cast<uint64_t>(st.st_dev) && s.inode == static_cast<uint64_t>(st.st_ino);
}

}  // namespace

std::optional<ArchiveChange> ArchiveChange::Begin(const std::string& path, ChangeError* error) {
  *error = ChangeError::kFailed;
  if (path.empty()) return std::nullopt;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    fd = posix::AvoidDescriptorZero(fd);
    if (fd < 0) return std::nullopt;
    File lock = FileAccess::Own(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!posix::TakeChangeLock(fd)) {
      if (errno == EAGAIN || errno == EACCES) *error = ChangeError::kBusy;
      return std::nullopt;
    }
    // The lock is won: is it on the archive the path names now?
    struct stat now {};
    if (stat(path.c_str(), &now) != 0) return std::nullopt;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    FileError open_error = FileError::kNone;
    File archive = File::Open(path, Access::kRead, Share::kReadWrite, Disposition::kOpenExisting, &open_error);
    if (!archive.IsOpen()) {
      // Another handle holds the archive without sharing reading: it cannot
      // be changed now.
      if (open_error == FileError::kSharingViolation) *error = ChangeError::kBusy;
      return std::nullopt;
    }
    const auto status = archive.Status();
    if (!status) return std::nullopt;
    if (!SameFile(st, *status)) continue;
    *error = ChangeError::kNone;
    return ArchiveChange(std::move(lock), std::move(archive), path);
  }
  return std::nullopt;
}

bool ArchiveChange::Commit(TempFile& replacement) {
  if (!replacement.CommitReplacing(path_)) return false;
  archive_.Close();
  lock_.Close();  // the next change may begin, on the new archive
  return true;
}

bool ArchiveChange::Commit(TempFile& replacement, Access kept_access, Share kept_share) {
  const int fd = FileAccess::Descriptor(replacement.file());
  if (fd < 0 || posix::TakeShareLocks(fd, kept_access, kept_share) != posix::LockOutcome::kTaken) return false;
  return Commit(replacement);
}

}  // namespace kvarc::host
