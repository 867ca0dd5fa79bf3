// POSIX backend of the temporary-file owner (host/temp_file.h).
//
// Unnamed files are O_TMPFILE files, linked into place through their
// /proc/self/fd entry (linkat with AT_SYMLINK_FOLLOW, which needs no
// privilege). A named file is created exclusively and then marked with the
// owner lock (posix_internal.h); a file whose mark cannot be taken is being
// reclaimed and is given up for another name.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "host/backend.h"
#include "host/posix_internal.h"
#include "host/temp_file.h"
#include "util/strings.h"

namespace kvarc::host {
namespace {

constexpr int kNameAttempts = 100;
// Paths the close handles without allocating.
constexpr size_t kPathBuffer = 4096;
// Private files; outputs get what any new file gets (the process's umask applies).
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kOutputMode = 0666;

std::atomic<bool> g_force_named{false};


std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool ProcFdAvailable() {
  static const bool available = access("/proc/self/fd", X_OK) == 0;
  return available;
}

// An O_TMPFILE file in dir; -1 with errno EOPNOTSUPP where there is none.
int OpenUnnamed(const std::string& dir, mode_t mode) {
  if (g_force_named.load(std::memory_order_relaxed) || !ProcFdAvailable()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

// The errors by which open() says the file system has no unnamed files.
bool NoUnnamedFiles(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }

// A mark that could not be taken because another holds the byte (where
// locks are not supported there is no mark, and no reclaimer takes one).
bool MarkTaken(int e) { return e == EAGAIN || e == EACCES; }

// A new named file "<dir>/<prefix>...TMP" carrying the owner mark; -1 on failure.
int CreateNamed(const std::string& dir, std::string_view prefix, mode_t mode, std::string* name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = TempCandidate(dir, prefix);
    int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (!posix::TakeOwnerLock(fd) && MarkTaken(errno)) {
      // A reclaimer holds the new file; it removes it.
      close(fd);
      continue;
    }
    fd = posix::AvoidDescriptorZero(fd);
    if (fd < 0) {
      unlink(candidate.c_str());
      return -1;
    }
    *name = std::move(candidate);
    return fd;
  }
  return -1;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the regular file name in the directory dfd unless a live owner
// holds it. The reclaimer holds the owner byte exclusively while it removes
// the file, so an owner that has just created it and not yet marked it fails
// to mark it and gives it up. A file that cannot be opened to test the mark
// is removed only when unreadable_too is set. Answers whether it was removed.
bool ReclaimUnlessHeld(int dfd, const char* name, bool unreadable_too) noexcept {
  struct stat st {};
  if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = openat(dfd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unreadable_too && unlinkat(dfd, name, 0) == 0;
  struct stat opened {};
  bool removed = false;
  if (fstat(fd, &opened) == 0 && SameInode(opened, st) && posix::TakeReclaimLock(fd)) {
    removed = unlinkat(dfd, name, 0) == 0;
  }
  close(fd);
  return removed;
}

// Removes the library's temporary files directly inside the open directory
// dfd (all_forms: also those without an owner in the name), unless held.
void RemoveTempFilesIn(DIR* d, bool all_forms, bool unreadable_too) noexcept {
  const int dfd = dirfd(d);
  // Removing entries while reading the directory may hide others from the
  // same pass: passes go on until one removes nothing.
  for (int pass = 0; pass < 8; ++pass) {
    bool removed = false;
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
      bool ours = false;
      for (std::string_view prefix : kTempPrefixes) {
        ours = ours || (all_forms ? IsTempName(e->d_name, prefix) : IsOwnedTempName(e->d_name, prefix));
      }
      if (ours && ReclaimUnlessHeld(dfd, e->d_name, unreadable_too)) removed = true;
    }
    if (!removed) break;
  }
}

// Removes the work directory name inside base_fd when no process holds its
// mark any more: the reclaimer's exclusive flock stands for the dead owner
// while the library's files inside, then the directory, are removed.
void ReclaimWorkDirectory(int base_fd, const char* name) {
  const int fd = openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  if (DIR* d = fdopendir(fd)) {
    RemoveTempFilesIn(d, /*all_forms=*/true, /*unreadable_too=*/true);
    unlinkat(base_fd, name, AT_REMOVEDIR);  // fails, harmlessly, when other files stay
    closedir(d);  // closes fd and with it the flock
  } else {
    close(fd);
  }
}

// How deep the removal of a work tree goes: far deeper than the trees its
// owners make, and a bound on the descriptors it holds at once.
constexpr int kMaxTreeDepth = 64;

// Removes everything inside the directory open as fd (closed here), never
// following a link: a link, like anything else that is not a directory, is
// removed itself.
void RemoveEverythingIn(int fd, int depth) noexcept {
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  const int dfd = dirfd(d);
  // As in RemoveTempFilesIn: passes until one removes nothing.
  for (int pass = 0; pass < 8; ++pass) {
    bool removed = false;
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat st {};
      if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        removed = unlinkat(dfd, name, 0) == 0 || removed;
        continue;
      }
      if (depth == 0) continue;
      const int sub = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      fchmod(sub, S_IRWXU);  // the owner's own directory, whatever mode it was left with
      RemoveEverythingIn(sub, depth - 1);
      removed = unlinkat(dfd, name, AT_REMOVEDIR) == 0 || removed;
    }
    if (!removed) break;
  }
  closedir(d);  // closes fd
}

}  // namespace

std::optional<TempFile> TempFile::Create(std::string dir, std::string_view prefix, bool private_file) {
  const mode_t mode = private_file ? kPrivateMode : kOutputMode;
  dir = WithoutTrailingSeparators(dir.empty() ? TempDirectory() : std::move(dir));
  ReclaimOccasionally(dir);
  int fd = OpenUnnamed(dir, mode);
  std::string name;
  if (fd < 0) {
    if (!NoUnnamedFiles(errno)) return std::nullopt;
    fd = CreateNamed(dir, prefix, mode, &name);
    if (fd < 0) return std::nullopt;
  } else {
    fd = posix::AvoidDescriptorZero(fd);
    if (fd < 0) return std::nullopt;
  }
  return TempFile(posix::OwnDescriptor(fd), std::move(dir), std::move(name), prefix);
}

std::optional<TempFile> TempFile::CreateAtTarget(const std::string& target) {
  // O_EXCL with O_NOFOLLOW fails on anything standing there, a link included.
  int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kOutputMode);
  if (fd < 0) return std::nullopt;
  fd = posix::AvoidDescriptorZero(fd);
  if (fd < 0) {
    unlink(target.c_str());
    return std::nullopt;
  }
  TempFile out(posix::OwnDescriptor(fd), WithoutTrailingSeparators(posix::DirectoryOf(target)), target, "KVO");
  out.at_target_ = true;
  return out;
}

std::optional<TempFile> TempFile::TakeOverInto(const std::string& from, std::string place,
                                               std::string_view prefix) {
  // The file is marked before it carries a temporary name, so no reclaimer
  // ever sees it unmarked.
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  fd = posix::AvoidDescriptorZero(fd);
  if (fd < 0) return std::nullopt;
  File file = posix::OwnDescriptor(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!posix::TakeOwnerLock(fd) && MarkTaken(errno)) return std::nullopt;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TempCandidate(place, prefix);
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // What was renamed must be the file marked: another file put at from's
    // name in between goes back.
    struct stat now {};
    if (stat(name.c_str(), &now) != 0 || !SameInode(now, st)) {
      renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE);
      return std::nullopt;
    }
    TempFile taken(std::move(file), std::move(place), std::move(name), prefix);
    taken.restore_ = from;
    return taken;
  }
  return std::nullopt;
}

bool TempFile::Place(const std::string& target, bool replace) {
  const int fd = posix::Descriptor(file_);
  if (!name_.empty()) {
    const int r = replace ? rename(name_.c_str(), target.c_str())
                          : renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    return r == 0;
  }
  const std::string self = ProcPath(fd);
  // A free name takes the link at once; a link never replaces anything.
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST || !replace) return false;
  // Something stands at target: the file gets a name of its own, marked,
  // beside it first, and that name is renamed over target. (Nobody else can
  // hold a mark on a file that had no name.)
  posix::TakeOwnerLock(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = TempCandidate(dir_, prefix_);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (rename(name.c_str(), target.c_str()) == 0) return true;
    unlink(name.c_str());
    return false;
  }
  return false;
}

bool TempFile::OutputMayTake(const std::string& target, Existing existing) const {
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) return true;
  if (existing == Existing::kKeep || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode)) {
    // As creating over it would: refused while another handle of the
    // library has it open.
    const int held = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (held >= 0) {
      const bool busy = posix::AnyShareLockHeld(held);
      close(held);
      if (busy) return false;
    }
  }
  return true;
}

void TempFile::Remove() noexcept {
  if (state_ != State::kHeld) return;
  if (at_target_) {
    // Only the file this made: whatever took the name since stays.
    struct stat own {}, there {};
    if (fstat(posix::Descriptor(file_), &own) == 0 && lstat(name_.c_str(), &there) == 0 &&
        SameInode(own, there)) {
      unlink(name_.c_str());
    }
  } else if (!name_.empty()) {
    unlink(name_.c_str());
  }
  file_.Close();
  state_ = State::kGone;
}

std::string TempFile::AccessPath() const {
  return name_.empty() && file_.IsOpen() ? ProcPath(posix::Descriptor(file_)) : name_;
}

void ReclaimTemporaries(const std::string& dir) {
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  RemoveTempFilesIn(d, /*all_forms=*/false, /*unreadable_too=*/false);
  rewinddir(d);
  std::vector<std::string> work_dirs;
  while (const dirent* e = readdir(d)) {
    if (IsOwnedTempName(e->d_name, kWorkDirectoryPrefix)) work_dirs.emplace_back(e->d_name);
  }
  for (const std::string& name : work_dirs) ReclaimWorkDirectory(dfd, name.c_str());
  closedir(d);
}

void RemoveWorkDirectory(std::string_view dir_text) noexcept {
  while (dir_text.size() > 1 && dir_text.back() == '/') dir_text.remove_suffix(1);
  char dir[kPathBuffer];
  if (dir_text.empty() || dir_text.size() >= sizeof dir) return;
  std::memcpy(dir, dir_text.data(), dir_text.size());
  dir[dir_text.size()] = '\0';
  const char* slash = std::strrchr(dir, '/');
  if (!IsTempName(slash ? slash + 1 : dir, kWorkDirectoryPrefix)) return;
  // Never the current directory or the platform's temporary directory.
  char cwd[kPathBuffer];
  if (getcwd(cwd, sizeof cwd) && EqualsIgnoreCase(dir, cwd)) return;
  const char* env = std::getenv("TMPDIR");
  std::string_view tmp = (env && *env == '/') ? env : "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/') tmp.remove_suffix(1);
  if (EqualsIgnoreCase(dir, tmp)) return;

  // Whatever happens below, the directory is no longer this process's: what
  // stays in it is for a later reclaim.
  struct stat st {};
  if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && rmdir(dir) != 0) {
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr) {
      RemoveTempFilesIn(d, /*all_forms=*/true, /*unreadable_too=*/true);
      closedir(d);  // closes dfd
      rmdir(dir);
    } else if (dfd >= 0) {
      close(dfd);
    }
  }
  ForgetWorkDirectory(dir_text);
}

void ForceNamedTempFilesForTesting(bool named) { g_force_named.store(named); }

namespace backend {

MakeResult MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return MakeResult::kMade;
  return errno == EEXIST ? MakeResult::kTaken : MakeResult::kFailed;
}

// A shared flock on the directory.
bool MarkWorkDirectory(const std::string& path, NativeHandle* mark) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const bool reclaimed = errno == EWOULDBLOCK;
    close(fd);
    return !reclaimed;  // where flock is not supported, the directory has no mark
  }
  *mark = static_cast<NativeHandle>(fd);
  return true;
}

void ReleaseMark(NativeHandle mark) noexcept { close(static_cast<int>(mark)); }

void RemoveTree(const std::string& path, std::optional<uint32_t> reclaimed_owner) noexcept {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The mark alone tells (a process id in another pid namespace may be any
  // process's): the reclaimer's exclusive flock stands for the dead owner
  // while the tree goes, and an owner that has just made the directory fails
  // to mark it and gives it up. Where flock is not supported nothing is
  // reclaimed.
  if (reclaimed_owner && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  const int contents = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (contents >= 0) RemoveEverythingIn(contents, kMaxTreeDepth);
  rmdir(path.c_str());
  close(fd);  // and with it the flock
}

void FlushDirectory(const std::string& dir) noexcept {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace backend

}  // namespace kvarc::host
