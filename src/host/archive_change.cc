// What both backends of archive changes (host/archive_change.h) share: the
// order of a change, from taking the lock to the commit.
#include <utility>

#include "host/archive_change.h"
#include "host/backend.h"

namespace kvarc::host {
namespace {

// How often a change starts again when a new archive took the path.
constexpr int kAttempts = 100;

}  // namespace

ArchiveChange::Lock::Lock(Lock&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)), id_(other.id_) {}

ArchiveChange::Lock& ArchiveChange::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    id_ = other.id_;
  }
  return *this;
}

std::optional<ArchiveChange> ArchiveChange::Begin(const std::string& path, ChangeError* error) {
  *error = ChangeError::kFailed;
  if (path.empty()) return std::nullopt;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Lock lock;
    switch (Lock::Take(path, &lock)) {
      case Lock::Outcome::kTaken:
        break;
      case Lock::Outcome::kBusy:
        *error = ChangeError::kBusy;
        return std::nullopt;
      case Lock::Outcome::kFailed:
        return std::nullopt;
    }
    // The lock is won: is it on the archive the path names now?
    const auto now = StatusOf(path);
    if (!now) return std::nullopt;
    if (now->id != lock.id()) continue;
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
    if (status->id != lock.id()) continue;
    *error = ChangeError::kNone;
    return ArchiveChange(std::move(lock), std::move(archive), path);
  }
  return std::nullopt;
}

bool ArchiveChange::CommitKeeping(TempFile& replacement, const KeptMode* kept) {
  if (kept && !PrepareKept(replacement.file(), *kept)) return false;
  archive_.Close();  // a file held open cannot be replaced everywhere
  if (!replacement.CommitReplacing(path_)) return false;
  if (kept) FinishKept(replacement.file(), path_, *kept);
  lock_.Release();  // the next change may begin, on the new archive
  return true;
}

bool ArchiveChange::Commit(TempFile& replacement) { return CommitKeeping(replacement, nullptr); }

bool ArchiveChange::Commit(TempFile& replacement, Access kept_access, Share kept_share) {
  const KeptMode kept{kept_access, kept_share};
  return CommitKeeping(replacement, &kept);
}

bool ArchiveChange::Commit(TempFile& replacement, Access kept_access, Share kept_share, File& kept) {
  // Where a file held open cannot be replaced, the kept handle lets the old
  // archive go first, and after a failure holds it again.
  const bool let_go = !backend::OpenFilesCanBeReplaced();
  if (let_go) kept.Close();
  if (!Commit(replacement, kept_access, kept_share)) {
    if (let_go) kept = File::Open(path_, kept_access, kept_share, Disposition::kOpenExisting);
    return false;
  }
  kept = std::move(replacement.file());
  return true;
}

}  // namespace kvarc::host
