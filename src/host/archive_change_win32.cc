// Win32 backend of archive changes (host/archive_change.h).
//
// The change lock is a named mutex whose name is the file's identity (volume
// serial number and file index): a change that takes it holds it across the
// rename of the new archive into place, and a process that ends abandons it,
// which frees it for the next change. A lock on the file itself would not do:
// a handle that holds the old archive keeps MoveFileExA from replacing it. A
// mutex may be taken again by the thread that holds it, so the process also
// keeps the identities it holds, and a second change of one of them is busy.
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "host/archive_change.h"
#include "host/win32_internal.h"

namespace kvarc::host {
namespace {

class HeldIdentities {
 public:
  bool Add(const FileId& id) {
    std::lock_guard lock(mutex_);
    return held_.insert({id.volume, id.index}).second;
  }
  void Remove(const FileId& id) noexcept {
    std::lock_guard lock(mutex_);
    held_.erase({id.volume, id.index});
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<uint64_t, uint64_t>> held_;
};

HeldIdentities& Held() {
  static HeldIdentities held;
  return held;
}

}  // namespace

ArchiveChange::Lock::Outcome ArchiveChange::Lock::Take(const std::string& path, Lock* lock) {
  const auto identity = win32::FileIdOfPath(path);
  if (!identity) return Outcome::kFailed;
  char name[64];
  std::snprintf(name, sizeof name, "Local\\kvarc.change.%016llX.%016llX",
                static_cast<unsigned long long>(identity->volume), static_cast<unsigned long long>(identity->index));
  if (!Held().Add(*identity)) return Outcome::kBusy;
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  const DWORD waited = mutex ? WaitForSingleObject(mutex, 0) : WAIT_FAILED;
  // An abandoned mutex is one whose holder ended: the change may go on.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    if (mutex) CloseHandle(mutex);
    Held().Remove(*identity);
    return waited == WAIT_TIMEOUT ? Outcome::kBusy : Outcome::kFailed;
  }
  lock->Release();
  lock->handle_ = win32::FromHandle(mutex);
  lock->id_ = *identity;
  return Outcome::kTaken;
}

void ArchiveChange::Lock::Release() noexcept {
  if (handle_ == kInvalidHandle) return;
  ReleaseMutex(win32::ToHandle(handle_));
  CloseHandle(win32::ToHandle(handle_));
  Held().Remove(id_);
  handle_ = kInvalidHandle;
}

// The new file is held as the kept handle once it has the path: opened
// again that way, while the change lock still keeps other changes out.
bool ArchiveChange::PrepareKept(File&, const KeptMode&) { return true; }

void ArchiveChange::FinishKept(File& replacement, const std::string& path, const KeptMode& kept) {
  replacement.Close();
  replacement = File::Open(path, kept.access, kept.share, Disposition::kOpenExisting);
}

}  // namespace kvarc::host
