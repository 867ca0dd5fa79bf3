// POSIX backend of the platform layer.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "host/platform.h"
#include "host/posix_internal.h"
#include "host/temp_file.h"
#include "util/fault.h"

namespace kvarc::host {
namespace {

// The one place where errno becomes an error code of the library.
FileError ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT:
      return FileError::kFileNotFound;
    case EMFILE:
    case ENFILE:
      return FileError::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
      return FileError::kAccessDenied;
    default:
      return FileError::kOther;
  }
}

void SetError(FileError* out, FileError e) {
  if (out) *out = e;
}

// Share modes between handles of the library, in this process and others.
//
// Each open file description holds shared open-file-description locks on four
// bytes far beyond any real file data: one per access it has (read, write) and
// one per access it refuses to share. A new open conflicts when it asks for an
// access another handle refuses, or refuses an access another handle has. The
// check and the taking of the locks happen under a brief exclusive flock of the
// file, so two opens cannot both pass the check before either took its locks.
using posix::kDeniesRead;
using posix::kDeniesWrite;
using posix::kHasRead;
using posix::kHasWrite;
using posix::kLockBase;
using posix::LockByte;
using posix::LockOutcome;

bool LockByteHeld(int fd, LockByte byte, bool* unsupported) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    *unsupported = true;
    return false;
  }
  return fl.l_type != F_UNLCK;
}

// A shared lock on the byte, or with exclusive set an exclusive one.
bool TakeLockByte(int fd, LockByte byte, bool exclusive = false) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

class FlockGuard {
 public:
  explicit FlockGuard(int fd) : fd_(fd) {
    // Other handles of the library hold the guard only for a few system calls.
    for (int attempt = 0; attempt < 4000; ++attempt) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = kHeld;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        state_ = kUnsupported;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    state_ = kBusy;
  }
  ~FlockGuard() {
    if (state_ == kHeld) flock(fd_, LOCK_UN);
  }
  bool held() const { return state_ == kHeld; }
  bool unsupported() const { return state_ == kUnsupported; }

 private:
  int fd_;
  enum { kHeld, kBusy, kUnsupported } state_ = kBusy;
};

// How often an open starts again when the path came to name another file.
constexpr int kOpenAttempts = 100;

uint32_t AttributesFromStat(const struct stat& st) {
  uint32_t attributes = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
  // The read-only attribute is the file's own: the owner-write bit, whoever asks.
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

FileStatus StatusFromStat(const struct stat& st) {
  FileStatus s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.modified = static_cast<int64_t>(st.st_mtime);
  s.attributes = AttributesFromStat(st);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.permission_bits = static_cast<uint32_t>(st.st_mode & 07777);
  return s;
}

}  // namespace

// ---- Shared with the other files of the backend ------------------------------

namespace posix {

int AvoidDescriptorZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved;
}

LockOutcome TakeShareLocks(int fd, Access access, Share share) {
  FlockGuard guard(fd);
  if (guard.unsupported()) return LockOutcome::kUnsupported;
  if (!guard.held()) return LockOutcome::kConflict;
  const bool wants_read = (static_cast<int>(access) & static_cast<int>(Access::kRead)) != 0;
  const bool wants_write = (static_cast<int>(access) & static_cast<int>(Access::kWrite)) != 0;
  const bool shares_read = (static_cast<int>(share) & static_cast<int>(Share::kRead)) != 0;
  const bool shares_write = (static_cast<int>(share) & static_cast<int>(Share::kWrite)) != 0;
  bool unsupported = false;
  const bool conflict = (wants_read && LockByteHeld(fd, kDeniesRead, &unsupported)) ||
                        (wants_write && LockByteHeld(fd, kDeniesWrite, &unsupported)) ||
                        (!shares_read && LockByteHeld(fd, kHasRead, &unsupported)) ||
                        (!shares_write && LockByteHeld(fd, kHasWrite, &unsupported));
  if (unsupported) return LockOutcome::kUnsupported;
  if (conflict) return LockOutcome::kConflict;
  bool ok = true;
  if (wants_read) ok = ok && TakeLockByte(fd, kHasRead);
  if (wants_write) ok = ok && TakeLockByte(fd, kHasWrite);
  if (!shares_read) ok = ok && TakeLockByte(fd, kDeniesRead);
  if (!shares_write) ok = ok && TakeLockByte(fd, kDeniesWrite);
  return ok ? LockOutcome::kTaken : LockOutcome::kUnsupported;
}

bool AnyShareLockHeld(int fd) {
  bool unsupported = false;
  for (LockByte byte : {kHasRead, kHasWrite, kDeniesRead, kDeniesWrite}) {
    if (LockByteHeld(fd, byte, &unsupported)) return true;
  }
  return false;
}

bool TakeOwnerLock(int fd) { return TakeLockByte(fd, kOwner); }

bool TakeReclaimLock(int fd) { return TakeLockByte(fd, kOwner, /*exclusive=*/true); }

bool TakeChangeLock(int fd) { return TakeLockByte(fd, kChange, /*exclusive=*/true); }

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TempCandidate(const std::string& dir, std::string_view prefix) {
  static std::atomic<uint32_t> counter{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  const uint32_t unique = counter.fetch_add(0x9E3779B1u, std::memory_order_relaxed);
  std::string path = dir.empty() ? TempDirectory() : dir;
  if (path.back() != '/') path += '/';
  path.append(prefix);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X.%ld.TMP", unique, static_cast<long>(getpid()));
  path += buf;
  return path;
}

}  // namespace posix

using posix::AvoidDescriptorZero;
using posix::DirectoryOf;
using posix::TakeShareLocks;

// ---- File ----------------------------------------------------------------

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

File File::Open(const std::string& path, Access access, Share share, Disposition disposition,
                FileError* error) {
  SetError(error, FileError::kNone);
  if (path.empty()) {
    SetError(error, FileError::kFileNotFound);
    return File();
  }
  const bool wants_write = (static_cast<int>(access) & static_cast<int>(Access::kWrite)) != 0;
  // Every descriptor can read, so that it can hold the share locks. O_NONBLOCK
  // keeps a FIFO from hanging the open; anything but a regular file is refused.
  int flags = (wants_write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (disposition == Disposition::kCreateAlways) flags |= O_CREAT;
  if (disposition == Disposition::kCreateNew) flags |= O_CREAT | O_EXCL;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
      SetError(error, ErrorFromErrno(errno));
      return File();
    }
    fd = AvoidDescriptorZero(fd);
    if (fd < 0) {
      SetError(error, FileError::kTooManyOpenFiles);
      return File();
    }
    File file(fd, true);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      SetError(error, FileError::kAccessDenied);
      return File();
    }
    if (wants_write && (st.st_mode & S_IWUSR) == 0) {
      SetError(error, FileError::kAccessDenied);
      return File();
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (TakeShareLocks(fd, access, share) == LockOutcome::kConflict) {
      SetError(error, FileError::kSharingViolation);
      return File();
    }
    // A change of another handle may have put a new file at the path while
    // this open held the old one: the locks must be on the file the path
    // names now, else the open starts again on that one.
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    // Truncate only after the share check, so a conflicting open destroys nothing.
    if (disposition == Disposition::kCreateAlways && st.st_size != 0 && ftruncate(fd, 0) != 0) {
      SetError(error, ErrorFromErrno(errno));
      return File();
    }
    return file;
  }
  SetError(error, FileError::kSharingViolation);
  return File();
}

File File::Borrow(NativeHandle handle) {
  if (handle == 0 || handle == kInvalidHandle || handle > static_cast<NativeHandle>(INT32_MAX)) {
    return File();
  }
  return File(static_cast<int>(handle), false);
}

File File::Adopt(NativeHandle handle) {
  File f = Borrow(handle);
  f.owned_ = f.fd_ >= 0;
  return f;
}

NativeHandle File::Release() {
  if (fd_ < 0) return kInvalidHandle;
  const NativeHandle value = static_cast<NativeHandle>(fd_);
  fd_ = -1;
  owned_ = false;
  return value;
}

void File::Close() {
  if (fd_ >= 0 && owned_) close(fd_);
  fd_ = -1;
  owned_ = false;
}

std::optional<size_t> File::Read(std::span<uint8_t> dest) {
  if (fd_ < 0 || fault::ShouldFail(fault::Op::kRead)) return std::nullopt;
  for (;;) {
    const ssize_t n = read(fd_, dest.data(), dest.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<size_t> File::ReadFull(std::span<uint8_t> dest) {
  size_t total = 0;
  while (total < dest.size()) {
    const auto n = Read(dest.subspan(total));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

bool File::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0 || fault::ShouldFail(fault::Op::kWrite)) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool File::Seek(uint64_t offset) {
  if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::optional<uint64_t> File::Position() const {
  if (fd_ < 0) return std::nullopt;
  const off_t pos = lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return static_cast<uint64_t>(pos);
}

std::optional<uint64_t> File::Size() const {
  const auto s = Status();
  if (!s) return std::nullopt;
  return s->size;
}

std::optional<FileStatus> File::Status() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return std::nullopt;
  return StatusFromStat(st);
}

bool File::SetTimes(int64_t unix_seconds) {
  if (fd_ < 0) return false;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return futimens(fd_, times) == 0;
}

bool File::SetPermissionBits(uint32_t bits) {
  return fd_ >= 0 && fchmod(fd_, static_cast<mode_t>(bits & 07777)) == 0;
}

bool File::Truncate(uint64_t size) {
  return fd_ >= 0 && size <= static_cast<uint64_t>(INT64_MAX) &&
         ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool File::CopyRangeFrom(File& source, uint64_t source_offset, uint64_t length) {
  if (fd_ < 0 || source.fd_ < 0 || source_offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (fault::ShouldFail(fault::Op::kRead) || fault::ShouldFail(fault::Op::kWrite)) return false;
  off_t in_offset = static_cast<off_t>(source_offset);
  // The kernel copies between files of one file system without the bytes
  // passing through here; other cases fall back to reading and writing.
  while (length > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, size_t{1} << 30));
    const ssize_t n = copy_file_range(source.fd_, &in_offset, fd_, nullptr, chunk, 0);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return false;  // the source ended early
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    std::vector<uint8_t> buf(size_t{1} << 20);
    while (length > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
      const ssize_t got = pread(source.fd_, buf.data(), want, in_offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      size_t done = 0;
      while (done < static_cast<size_t>(got)) {
        const ssize_t w = write(fd_, buf.data() + done, static_cast<size_t>(got) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
      in_offset += got;
      length -= static_cast<uint64_t>(got);
    }
  }
  return true;
}

// ---- File system -----------------------------------------------------------

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(path.c_str(), W_OK | X_OK) == 0;
}

std::optional<FileStatus> StatusOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return StatusFromStat(st);
}

std::optional<uint32_t> AttributesOf(const std::string& path) {
  const auto s = StatusOf(path);
  if (!s) return std::nullopt;
  return s->attributes;
}

bool DeleteFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return false;
  return unlink(path.c_str()) == 0;
}

namespace {

// Copies from to a new file that takes the name to in one step, with from's
// permission bits.
bool CopyIntoPlace(const std::string& from, const std::string& to, bool replace) {
  File in = File::Open(from, Access::kRead, Share::kRead, Disposition::kOpenExisting);
  if (!in.IsOpen()) return false;
  const auto status = in.Status();
  auto out = TempFile::ForOutput(to);
  if (!status || !out) return false;
  return out->file().CopyRangeFrom(in, 0, status->size) &&
         out->file().SetPermissionBits(status->permission_bits) &&
         out->CommitAsOutput(to, replace ? TempFile::Existing::kReplace : TempFile::Existing::kKeep);
}

}  // namespace

bool MoveFile(const std::string& from, const std::string& to, bool replace) {
  if (from.empty() || to.empty() || fault::ShouldFail(fault::Op::kMove)) return false;
  const int r = replace ? rename(from.c_str(), to.c_str())
                        : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (r == 0) return true;
  if (errno != EXDEV) return false;
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!CopyIntoPlace(from, to, replace)) return false;
  unlink(from.c_str());
  return true;
}

bool SameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

bool IsReadOnlyFileSystem(const std::string& path) {
  struct statvfs vfs {};
  return statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

std::optional<uint32_t> MaxComponentLength(const std::string& path) {
  struct statvfs vfs {};
  if (statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint32_t>(vfs.f_namemax);
}

bool CreateDirectory(const std::string& path) {
  return !path.empty() && mkdir(path.c_str(), 0700) == 0;
}

bool RemoveDirectory(const std::string& path) { return !path.empty() && rmdir(path.c_str()) == 0; }

std::string CurrentDirectory() {
  std::string buf(4096, '\0');
  if (!getcwd(buf.data(), buf.size())) return std::string();
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env && *env == '/') ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::optional<std::vector<std::string>> ListDirectory(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

// ---- Times -------------------------------------------------------------------

uint32_t ToDosDateTime(int64_t unix_seconds) {
  constexpr uint32_t kFirst = (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  constexpr uint32_t kLast = (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) |
                             (59u << 5) | 29u;  // 2107-12-31 23:59:58
  if (unix_seconds & 1) ++unix_seconds;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return kFirst;
  const int year = tm.tm_year + 1900;
  if (year < 1980) return kFirst;
  if (year > 2107) return kLast;
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(tm.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(tm.tm_mday) << 16) | (static_cast<uint32_t>(tm.tm_hour) << 11) |
         (static_cast<uint32_t>(tm.tm_min) << 5) | static_cast<uint32_t>(tm.tm_sec / 2);
}

std::optional<int64_t> FromDosDateTime(uint16_t date, uint16_t time) {
  struct tm tm {};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;  // daylight saving as the system's rules decide
  errno = 0;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace kvarc::host
