// POSIX backend of the platform layer.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dirent.h>
#include <fcntl.h>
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
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "host/backend.h"
#include "host/platform.h"
#include "host/posix_internal.h"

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

// Share modes between handles of the library, in this process and others.
//
// Each open file description holds shared open-file-description locks on four
// bytes far beyond any real file data: one per access it has (read, write) and
// one per access it refuses to share. An open that asks for write access
// conflicts when another handle refuses writing, or when it refuses an access
// another handle has; it checks and takes its locks under a brief exclusive
// lock of a guard byte, so two such opens cannot both pass the check before
// either took its locks.
//
// An open for reading is never refused: it checks nothing and waits for
// nothing, and takes its bytes where it can. No other handle of the library,
// no change under way and no lock of another program (a flock, a lock over
// the whole file) can stop or hide a read; a handle's refusals bind writers
// only. Changes serialise among themselves through their own lock
// (host/archive_change.h).
using posix::kDeniesRead;
using posix::kDeniesWrite;
using posix::kGuard;
using posix::kHasRead;
using posix::kHasWrite;
using posix::kLockBase;
using posix::LockByte;
using posix::LockOutcome;

// Whether another open file description holds a lock on any of count bytes
// from byte on.
bool LockBytesHeld(int fd, LockByte byte, off_t count, bool* unsupported) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = count;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    *unsupported = true;
    return false;
  }
  return fl.l_type != F_UNLCK;
}

bool LockByteHeld(int fd, LockByte byte, bool* unsupported) { return LockBytesHeld(fd, byte, 1, unsupported); }

// A shared lock on count bytes from byte on, or with exclusive set an
// exclusive one (which needs a descriptor open for writing).
bool TakeLockBytes(int fd, LockByte byte, off_t count, bool exclusive = false) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = count;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool TakeLockByte(int fd, LockByte byte, bool exclusive = false) { return TakeLockBytes(fd, byte, 1, exclusive); }

bool ReleaseLockByte(int fd, LockByte byte) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The guard byte held exclusively, through a descriptor open for writing.
class ShareGuard {
 public:
  explicit ShareGuard(int fd) : fd_(fd) {
    // Other writers of the library hold the guard only for a few system calls.
    for (int attempt = 0; attempt < 4000; ++attempt) {
      if (TakeLockByte(fd_, kGuard, /*exclusive=*/true)) {
        state_ = kHeld;
        return;
      }
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
        state_ = kUnsupported;
        return;
      }
      // A process-associated lock over the byte is another program's (a
      // lock over the whole file), held for as long as it likes.
      if (HeldByAProgram()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    state_ = kBusy;
  }
  ~ShareGuard() {
    if (state_ == kHeld) ReleaseLockByte(fd_, kGuard);
  }
  bool held() const { return state_ == kHeld; }
  bool unsupported() const { return state_ == kUnsupported; }

 private:
  // Open-file-description locks report no process (-1); the library takes no other kind.
  bool HeldByAProgram() const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + kGuard;
    fl.l_len = 1;
    return fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0;
  }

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
  s.id.volume = static_cast<uint64_t>(st.st_dev);
  s.id.index = static_cast<uint64_t>(st.st_ino);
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
  const bool wants_read = (static_cast<int>(access) & static_cast<int>(Access::kRead)) != 0;
  const bool wants_write = (static_cast<int>(access) & static_cast<int>(Access::kWrite)) != 0;
  const bool shares_read = (static_cast<int>(share) & static_cast<int>(Share::kRead)) != 0;
  const bool shares_write = (static_cast<int>(share) & static_cast<int>(Share::kWrite)) != 0;
  // The bytes to hold, each run of adjacent ones taken with one call.
  const auto take = [&] {
    bool hold[4] = {};
    hold[kHasRead] = wants_read;
    hold[kHasWrite] = wants_write;
    hold[kDeniesRead] = !shares_read;
    hold[kDeniesWrite] = !shares_write;
    bool ok = true;
    for (off_t b = 0; b < 4;) {
      if (!hold[b]) {
        ++b;
        continue;
      }
      off_t end = b;
      while (end < 4 && hold[end]) ++end;
      ok = TakeLockBytes(fd, static_cast<LockByte>(b), end - b) && ok;
      b = end;
    }
    return ok ? LockOutcome::kTaken : LockOutcome::kUnsupported;
  };
  if (!wants_write) return take();
  ShareGuard guard(fd);
  if (guard.unsupported()) return LockOutcome::kUnsupported;
  if (!guard.held()) return LockOutcome::kConflict;
  bool unsupported = false;
  const bool conflict = (wants_read && LockByteHeld(fd, kDeniesRead, &unsupported)) ||
                        LockByteHeld(fd, kDeniesWrite, &unsupported) ||
                        (!shares_read && LockByteHeld(fd, kHasRead, &unsupported)) ||
                        (!shares_write && LockByteHeld(fd, kHasWrite, &unsupported));
  if (unsupported) return LockOutcome::kUnsupported;
  if (conflict) return LockOutcome::kConflict;
  return take();
}

bool AnyShareLockHeld(int fd) {
  bool unsupported = false;
  return LockBytesHeld(fd, static_cast<LockByte>(0), 4, &unsupported);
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

}  // namespace posix

using posix::AvoidDescriptorZero;
using posix::TakeShareLocks;

// ---- Files ---------------------------------------------------------------------

namespace backend {
namespace {

int Fd(NativeHandle handle) { return static_cast<int>(handle); }

}  // namespace

NativeHandle OpenFile(const std::string& path, Access access, Share share, Disposition disposition,
                      FileError* error) {
  const bool wants_write = (static_cast<int>(access) & static_cast<int>(Access::kWrite)) != 0;
  // Every descriptor can read, so that it can hold the share locks. O_NONBLOCK
  // keeps a FIFO from hanging the open; anything but a regular file is refused.
  int flags = (wants_write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (disposition == Disposition::kCreateAlways) flags |= O_CREAT;
  if (disposition == Disposition::kCreateNew) flags |= O_CREAT | O_EXCL;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
      *error = ErrorFromErrno(errno);
      return kInvalidHandle;
    }
    fd = AvoidDescriptorZero(fd);
    if (fd < 0) {
      *error = FileError::kTooManyOpenFiles;
      return kInvalidHandle;
    }
    File file = FileAccess::Own(static_cast<NativeHandle>(fd));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = FileError::kAccessDenied;
      return kInvalidHandle;
    }
    if (wants_write && (st.st_mode & S_IWUSR) == 0) {
      *error = FileError::kAccessDenied;
      return kInvalidHandle;
    }
    // O_NONBLOCK means nothing to reads of a regular file; a writer drops it
    // all the same, for the file systems that would pass it on.
    if (wants_write) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (TakeShareLocks(fd, access, share) == LockOutcome::kConflict) {
      *error = FileError::kSharingViolation;
      return kInvalidHandle;
    }
    // A change of another handle may have put a new file at the path while
    // this open held the old one: the locks must be on the file the path
    // names now, else the open starts again on that one.
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    // Truncate only after the share check, so a conflicting open destroys nothing.
    if (disposition == Disposition::kCreateAlways && st.st_size != 0 && ftruncate(fd, 0) != 0) {
      *error = ErrorFromErrno(errno);
      return kInvalidHandle;
    }
    return file.Release();
  }
  *error = FileError::kSharingViolation;
  return kInvalidHandle;
}

bool IsHandleValue(NativeHandle handle) { return handle <= static_cast<NativeHandle>(INT32_MAX); }

void CloseFile(NativeHandle handle) { close(Fd(handle)); }

std::optional<size_t> ReadFile(NativeHandle handle, std::span<uint8_t> dest) {
  for (;;) {
    const ssize_t n = read(Fd(handle), dest.data(), dest.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

bool WriteFile(NativeHandle handle, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(Fd(handle), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SeekFile(NativeHandle handle, uint64_t offset) {
  return lseek(Fd(handle), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::optional<uint64_t> FilePosition(NativeHandle handle) {
  const off_t pos = lseek(Fd(handle), 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return static_cast<uint64_t>(pos);
}

std::optional<FileStatus> FileStatusOf(NativeHandle handle) {
  struct stat st {};
  if (fstat(Fd(handle), &st) != 0) return std::nullopt;
  return StatusFromStat(st);
}

bool SetFileTimes(NativeHandle handle, int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return futimens(Fd(handle), times) == 0;
}

bool SetFilePermissionBits(NativeHandle handle, uint32_t bits) {
  return fchmod(Fd(handle), static_cast<mode_t>(bits)) == 0;
}

bool TruncateFile(NativeHandle handle, uint64_t size) {
  return ftruncate(Fd(handle), static_cast<off_t>(size)) == 0;
}

bool CopyFileRange(NativeHandle source, uint64_t source_offset, uint64_t length, NativeHandle dest) {
  const int in = Fd(source);
  const int out = Fd(dest);
  off_t in_offset = static_cast<off_t>(source_offset);
  // The kernel copies between files of one file system without the bytes
  // passing through here; other cases fall back to reading and writing.
  while (length > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, size_t{1} << 30));
    const ssize_t n = copy_file_range(in, &in_offset, out, nullptr, chunk, 0);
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
      const ssize_t got = pread(in, buf.data(), want, in_offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!WriteFile(dest, std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)))) return false;
      in_offset += got;
      length -= static_cast<uint64_t>(got);
    }
  }
  return true;
}

bool FlushFileData(NativeHandle handle) { return fdatasync(Fd(handle)) == 0; }

RenameResult Rename(const std::string& from, const std::string& to, bool replace) {
  const int r = replace ? rename(from.c_str(), to.c_str())
                        : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (r == 0) return RenameResult::kDone;
  return errno == EXDEV ? RenameResult::kOtherFileSystem : RenameResult::kFailed;
}

bool OpenFilesCanBeReplaced() { return true; }

bool IsRegularFileNoFollow(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RemoveName(const std::string& path) { return unlink(path.c_str()) == 0; }

std::string DirectoryOf(const std::string& path) { return posix::DirectoryOf(path); }

char PreferredSeparator() { return '/'; }

bool IsSeparator(char c) { return c == '/'; }

size_t RootLength(std::string_view path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

bool IsPlainFileName(std::string_view name) { return name.find('\0') == std::string_view::npos; }

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t RandomSeed() {
  std::random_device rd;
  return static_cast<uint32_t>(rd());
}

int FormatInto(char* buffer, size_t size, const char* format, va_list args) {
  return std::vsnprintf(buffer, size, format, args);
}

}  // namespace backend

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

bool DeleteFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return false;
  return unlink(path.c_str()) == 0;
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

namespace {

// Days from 1970-01-01 to the first of the given month of the proleptic
// Gregorian calendar (month 1 to 12).
int64_t DaysFromCivil(int64_t year, int64_t month) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// mktime checks the zone's file on every call (a stat of /etc/localtime with
// TZ unset) and takes the C library's time-zone lock; extracting thousands of
// members spends more on that than on writing them. Each thread keeps, per
// hour of local time, the UTC offset that held through the whole hour: a
// local time in such an hour converts by arithmetic alone, to the value
// mktime gives. Hours with a transition (or whose time is skipped) are never
// kept and always go to mktime. A change of TZ empties the cache; under a
// TZ longer than the cache holds nothing is kept.
struct LocalHourCache {
  static constexpr size_t kSlots = 16;
  struct Slot {
    int64_t hour = -1;  // local hours since 1970 read as UTC; -1: empty
    int64_t offset = 0; // seconds east of UTC through the whole hour
  };
  Slot slots[kSlots];
  bool tz_set = false;
  char tz[64] = {};  // the TZ the slots were kept under (no allocation here)

  // Whether the slots may serve under TZ = now (null: unset).
  bool Follow(const char* now) {
    const size_t length = now ? std::strlen(now) : 0;
    if (length >= sizeof tz) return false;
    if (tz_set == (now != nullptr) && (!now || std::strcmp(tz, now) == 0)) return true;
    tz_set = now != nullptr;
    std::memcpy(tz, now ? now : "", length + 1);
    for (Slot& s : slots) s = Slot{};
    return true;
  }
};

}  // namespace

std::optional<int64_t> FromDosDateTime(uint16_t date, uint16_t time) {
  const int year = 1980 + (date >> 9);
  const int month = (date >> 5) & 0x0F;  // 0 and 13 to 15 carry as mktime does
  const int day = date & 0x1F;
  const int hour = time >> 11;
  const int minute = (time >> 5) & 0x3F;
  const int second = (time & 0x1F) * 2;
  // The local time read as UTC, with the out-of-range fields carried.
  const int64_t months = int64_t{year} * 12 + (month - 1);
  const int64_t local = (DaysFromCivil(months / 12, months % 12 + 1) + (day - 1)) * 86400 +
                        int64_t{hour} * 3600 + minute * 60 + second;
  const int64_t local_hour = local / 3600;

  thread_local LocalHourCache cache;
  const bool cached = cache.Follow(std::getenv("TZ"));
  LocalHourCache::Slot& slot = cache.slots[static_cast<size_t>(local_hour) % LocalHourCache::kSlots];
  if (cached && slot.hour == local_hour) return local - slot.offset;

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // daylight saving as the system's rules decide
  errno = 0;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  // Keep the hour only if one offset holds from its first second to its last.
  const int64_t offset = local - static_cast<int64_t>(t);
  const auto offset_at = [](int64_t when) -> std::optional<int64_t> {
    const auto at = static_cast<time_t>(when);
    struct tm out {};
    if (!localtime_r(&at, &out)) return std::nullopt;
    return static_cast<int64_t>(out.tm_gmtoff);
  };
  const int64_t first = local_hour * 3600 - offset;
  if (cached && offset_at(first) == offset && offset_at(first + 3599) == offset) {
    slot.hour = local_hour;
    slot.offset = offset;
  }
  return static_cast<int64_t>(t);
}

namespace {

std::mutex& TheLibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void LibraryLock::lock() { TheLibraryMutex().lock(); }
void LibraryLock::unlock() { TheLibraryMutex().unlock(); }

LibraryLock& LibraryMutex() {
  static LibraryLock lock;
  return lock;
}

}  // namespace kvarc::host
