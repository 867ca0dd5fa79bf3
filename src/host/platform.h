// The platform layer: the only code of the library that calls the operating
// system. Everything else sees this small interface, whose semantics are those
// the archive formats were built around on their home platform: a file handle
// value of 0 is never a file, files are opened with share modes that other
// handles of the library honour (on POSIX they bind opens for writing only:
// nothing there refuses or delays a read), the read-only attribute is a
// property of the file (not of who is asking), times convert to and from DOS
// date and time in local time, and temporary files carry a prefix, a unique
// part and ".TMP".
//
// Two backends implement it: POSIX (platform_posix.cc and its neighbours)
// and Win32 (platform_win32.cc ...). What is the same for both, the fault seam
// above all, lives in platform.cc: every read, write and move, and every
// allocation made through util/fault.h, passes the seam there, so tests can
// make the Nth one fail and both backends fail at the same points.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvarc::host {

// Error codes of failed opens, in the numbering the callers test.
enum class FileError : uint32_t {
  kNone = 0,
  kFileNotFound = 2,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidAccess = 12,
  kSharingViolation = 32,
  kOther = 31,
};

enum class Access : uint8_t { kRead = 1, kWrite = 2, kReadWrite = 3 };
enum class Share : uint8_t { kNone = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };
enum class Disposition : uint8_t {
  kOpenExisting,  // fail when the file does not exist
  kCreateAlways,  // create, or truncate an existing file
  kCreateNew,     // fail when the file exists
};

// The value a file handle has in a host-visible record: a descriptor on
// POSIX, a HANDLE on Win32. Never 0 for an open file.
using NativeHandle = uintptr_t;
inline constexpr NativeHandle kInvalidHandle = ~NativeHandle{0};

// File attribute bits as archives store them.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrSystem = 0x04;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;

// Which file a status belongs to: equal ids are the same file (a device and
// inode number on POSIX, a volume serial number and file index on Win32).
// (host/file_identity.h tells, besides, whether the file is unchanged.)
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileStatus {
  uint64_t size = 0;
  int64_t modified = 0;       // seconds since 1970, UTC
  uint32_t attributes = 0;    // kAttr* bits
  FileId id;
  // POSIX permission bits; on Win32 0444 or 0666 after the read-only attribute.
  uint32_t permission_bits = 0;
};

// An open file. Owning unless made with Borrow; move-only.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens or creates a file. On failure the File is closed and *error (when
  // given) tells why.
  static File Open(const std::string& path, Access access, Share share, Disposition disposition,
                   FileError* error = nullptr);
  // A non-owning view of a handle kept in a host-visible record.
  static File Borrow(NativeHandle handle);
  // Takes ownership of a handle kept in a host-visible record.
  static File Adopt(NativeHandle handle);

  bool IsOpen() const { return handle_ != kInvalidHandle; }
  // Gives up ownership; the value is never 0 and never kInvalidHandle.
  NativeHandle Release();
  void Close();

  // Bytes read (0 at the end of the file), or nullopt when the read failed.
  std::optional<size_t> Read(std::span<uint8_t> dest);
  // Reads until dest is full or the file ends; nullopt when a read failed.
  std::optional<size_t> ReadFull(std::span<uint8_t> dest);
  // Writes all bytes; false when the write failed or came up short.
  bool Write(std::span<const uint8_t> bytes);
  bool Seek(uint64_t offset);
  std::optional<uint64_t> Position() const;
  std::optional<uint64_t> Size() const;
  std::optional<FileStatus> Status() const;
  // Sets the access and modification times.
  bool SetTimes(int64_t unix_seconds);
  bool SetPermissionBits(uint32_t bits);
  bool Truncate(uint64_t size);
  // Appends length bytes of source, from source_offset on, at this file's
  // current position: in the kernel where it can, else through a buffer.
  // False when a read or write failed or the source ended early.
  bool CopyRangeFrom(File& source, uint64_t source_offset, uint64_t length);

 private:
  friend struct FileAccess;  // the platform backend's view of the handle
  File(NativeHandle handle, bool owned) : handle_(handle), owned_(owned) {}
  NativeHandle handle_ = kInvalidHandle;
  bool owned_ = false;
};

// File system queries and changes. Paths use "/" as the separator.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);  // and a directory can be made inside it
std::optional<FileStatus> StatusOf(const std::string& path);
std::optional<uint32_t> AttributesOf(const std::string& path);
// Deletes a file. Like the home platform, refuses a file whose read-only
// attribute is set, and never deletes a directory.
bool DeleteFile(const std::string& path);
// Renames a file in one step. replace: an existing target is replaced
// atomically; otherwise an existing target makes the move fail. Across file
// systems the file is copied to the target's directory and then renamed into
// place, so the target is still only ever the old or the new file.
bool MoveFile(const std::string& from, const std::string& to, bool replace);
bool SameFileSystem(const std::string& a, const std::string& b);
bool IsReadOnlyFileSystem(const std::string& path);
// The longest file-name component the volume holding path keeps.
std::optional<uint32_t> MaxComponentLength(const std::string& path);

bool CreateDirectory(const std::string& path);  // mode 0700
bool RemoveDirectory(const std::string& path);
std::string CurrentDirectory();
std::string TempDirectory();  // TMPDIR, else /tmp; no trailing "/"
// The names of the entries of a directory ("." and ".." left out).
std::optional<std::vector<std::string>> ListDirectory(const std::string& path);

// DOS date and time (high 16 bits date, low 16 bits time) from and to calendar
// time, in the local time zone. ToDosDateTime rounds odd seconds up, clamps to
// 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
uint32_t ToDosDateTime(int64_t unix_seconds);
std::optional<int64_t> FromDosDateTime(uint16_t date, uint16_t time);

// The process-wide critical section of the library's load and unload (a
// Win32 critical section made when the library is loaded; a mutex on POSIX).
// Lockable: std::lock_guard lock(LibraryMutex()).
class LibraryLock {
 public:
  void lock();
  void unlock();
};
LibraryLock& LibraryMutex();

// Formatted printing into a byte string, as the platform's own service does
// it (wsprintfA on Win32): "%s" and "%d" conversions. The result, or nullopt
// when it would be longer than kMaxFormattedChars.
inline constexpr size_t kMaxFormattedChars = 1023;
std::optional<std::string> FormatText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace kvarc::host
