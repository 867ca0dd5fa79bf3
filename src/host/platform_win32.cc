// Win32 backend of the platform layer: files through CreateFileA and their
// handles, whose share modes and read-only attribute are the system's own.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "host/win32_internal.h"

namespace kvarc::host {

// ---- Shared with the other files of the backend ------------------------------

namespace win32 {

// Several system codes fold into one FileError, so a missing file and a missing directory on its
// path look alike to callers. ERROR_FILE_EXISTS has no case here: a kCreateNew that finds the name
// taken is reported as kOther.
FileError ErrorFromLastError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FileError::kFileNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return FileError::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
      return FileError::kAccessDenied;
    case ERROR_INVALID_ACCESS:
      return FileError::kInvalidAccess;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return FileError::kSharingViolation;
    default:
      return FileError::kOther;
  }
}

// Each bit of access is tested by itself, so a value with both gives GENERIC_READ | GENERIC_WRITE,
// and one with neither still gives a handle that can be asked for attributes.
DWORD AccessFlags(Access access) {
  // Every handle may read its file's attributes (its size and identity),
  // which asks nothing of other handles' share modes.
  DWORD flags = FILE_READ_ATTRIBUTES;
  if ((static_cast<int>(access) & static_cast<int>(Access::kRead)) != 0) flags |= GENERIC_READ;
  if ((static_cast<int>(access) & static_cast<int>(Access::kWrite)) != 0) flags |= GENERIC_WRITE;
  return flags;
}

// FILE_SHARE_DELETE is not among the results. While a handle opened for reading or writing with
// these flags exists, the system refuses to delete or rename its file; OpenFilesCanBeReplaced
// answers accordingly.
DWORD ShareFlags(Share share) {
  DWORD flags = 0;
  if ((static_cast<int>(share) & static_cast<int>(Share::kRead)) != 0) flags |= FILE_SHARE_READ;
  if ((static_cast<int>(share) & static_cast<int>(Share::kWrite)) != 0) flags |= FILE_SHARE_WRITE;
  return flags;
}

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;

}  // namespace

// Adding kTicksPerSecond - 1 before the division makes negative values round down: one tick before
// 1970 gives -((1 + 9999999) / 10000000) = -1, where plain division would give 0.
int64_t UnixFromFileTime(const FILETIME& ft) {
  const int64_t ticks = static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
  const int64_t since = ticks - kEpochDifference;
  // Whole seconds, rounded down also before 1970.
  return since >= 0 ? since / kTicksPerSecond : -((-since + kTicksPerSecond - 1) / kTicksPerSecond);
}

// A moment before 1601 would be a negative tick count, which a FILETIME cannot hold, so it is
// raised to 0.
FILETIME FileTimeFromUnix(int64_t unix_seconds) {
  const int64_t ticks = std::max<int64_t>(0, unix_seconds * kTicksPerSecond + kEpochDifference);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// Volume serial number and file index together name the file itself, whichever path led to it.
// StatusFromInformation joins the index halves in the same way; the two must agree for their ids
// to compare equal.
std::optional<FileId> FileIdOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Asks for attributes alone and shares everything, so handles that others hold with narrow share
// modes do not stand in the way. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a
// directory. The caller closes the handle.
HANDLE OpenForAttributes(const std::string& path) {
  return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileId> FileIdOfPath(const std::string& path) {
  const HANDLE h = OpenForAttributes(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto identity = FileIdOf(h);
  CloseHandle(h);
  return identity;
}

bool ProcessRuns(uint32_t pid) {
  if (pid == GetCurrentProcessId()) return true;
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process that exists but may not be opened fails with another error, such as
  // ERROR_ACCESS_DENIED, and counts as running.
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  // A process handle is signalled once the process has ended, so a zero wait that times out means
  // it still runs. Opening it proves nothing, since an ended process stays openable while someone
  // holds a handle to it.
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

namespace {

// The library's critical section: made at process attach by the DLL's entry
// point; in a program that links the library statically, at its first use.
INIT_ONCE g_section_once = INIT_ONCE_STATIC_INIT;
// Not to be entered or deleted before g_section_once has completed.
CRITICAL_SECTION g_section;

// Returning TRUE marks the INIT_ONCE as done; FALSE would leave it for the next caller to try
// again.
BOOL CALLBACK InitializeSection(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&g_section);
  return TRUE;
}

// May be called repeatedly and from several threads: the callback runs once, and threads that
// arrive meanwhile wait until it has finished.
void EnsureSection() { InitOnceExecuteOnce(&g_section_once, InitializeSection, nullptr, nullptr); }

}  // namespace

void ProcessAttach() { EnsureSection(); }

void ProcessDetach() {
  // INIT_ONCE_CHECK_ONLY asks for the state without starting the initialization; the call fails
  // when the section has not been made.
  BOOL pending = FALSE;
  // Only a section that was made is deleted.
  if (InitOnceBeginInitialize(&g_section_once, INIT_ONCE_CHECK_ONLY, &pending, nullptr) && !pending) {
    DeleteCriticalSection(&g_section);
  }
}

}  // namespace win32

// Works without a prior ProcessAttach, since it makes the section itself if needed. The thread
// that holds a critical section may enter it again, and then owes one unlock() for each lock().
void LibraryLock::lock() {
  win32::EnsureSection();
  EnterCriticalSection(&win32::g_section);
}

// Needs no EnsureSection, because the matching lock() has already run it.
void LibraryLock::unlock() { LeaveCriticalSection(&win32::g_section); }

// The object carries no lock state of its own: lock() and unlock() work on the one g_section of
// the process.
LibraryLock& LibraryMutex() {
  static LibraryLock lock;
  return lock;
}

using win32::FromHandle;
using win32::ToHandle;

namespace {

// The system's bits are masked but not translated, so the kAttr constants must have the same
// values as the FILE_ATTRIBUTE ones. Other bits, such as the one for reparse points, are dropped.
uint32_t AttributesFromInformation(DWORD attributes) {
  return static_cast<uint32_t>(attributes) &
         (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
}

FileStatus StatusFromInformation(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStatus s;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. A
  // high half of 1 and a low half of 5 give 4294967301.
  s.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  s.modified = win32::UnixFromFileTime(info.ftLastWriteTime);
  s.attributes = AttributesFromInformation(info.dwFileAttributes);
  s.id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  // Derived from the read-only attribute alone, so a mode such as 0600 given to
  // SetFilePermissionBits reads back as 0666.
  s.permission_bits = (s.attributes & kAttrReadOnly) ? 0444 : 0666;
  return s;
}

std::optional<FileStatus> StatusOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return StatusFromInformation(info);
}

// The system calls take their length as a DWORD, so a size_t is cut down to this limit before the
// cast, which could otherwise lose its upper bits.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

}  // namespace

// ---- Files ---------------------------------------------------------------------

namespace backend {

// On failure the reason goes to *error and kInvalidHandle is returned. On success *error is left
// alone and the caller owns the handle, to be closed with CloseFile.
NativeHandle OpenFile(const std::string& path, Access access, Share share, Disposition disposition,
                      FileError* error) {
  // kCreateAlways empties a file that exists, kCreateNew fails on one, and any other disposition
  // needs the file to be there.
  DWORD create = OPEN_EXISTING;
  if (disposition == Disposition::kCreateAlways) create = CREATE_ALWAYS;
  if (disposition == Disposition::kCreateNew) create = CREATE_NEW;
  const HANDLE h = CreateFileA(path.c_str(), win32::AccessFlags(access), win32::ShareFlags(share), nullptr,
                               create, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = win32::ErrorFromLastError(GetLastError());
    return kInvalidHandle;
  }
  // Only files on a disk: never a device, a pipe or a console.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    // The open itself succeeded, so the handle must be closed before the file is refused, or it
    // would leak.
    CloseHandle(h);
    *error = FileError::kAccessDenied;
    return kInvalidHandle;
  }
  return FromHandle(h);
}

// Kernel handles are multiples of four; pseudo-handles are not.
bool IsHandleValue(NativeHandle handle) { return (handle & 3) == 0; }

void CloseFile(NativeHandle handle) { CloseHandle(ToHandle(handle)); }

// May deliver less than dest has room for, so a caller that needs a fixed amount has to loop, as
// CopyFileRange does. For a non-empty dest, 0 means the end of the file; nullopt means an error.
std::optional<size_t> ReadFile(NativeHandle handle, std::span<uint8_t> dest) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(dest.size(), kMaxTransfer));
  if (!::ReadFile(ToHandle(handle), dest.data(), want, &got, nullptr)) return std::nullopt;
  return got;
}

// Writes all of bytes or returns false, in which case some of them may already be in the file.
// Empty input succeeds without a system call.
bool WriteFile(NativeHandle handle, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kMaxTransfer));
    // A call that succeeds but writes nothing counts as a failure; otherwise the loop would not
    // end.
    if (!::WriteFile(ToHandle(handle), bytes.data() + done, want, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

// The offset counts from the start of the file and may lie beyond its end. That alone does not
// grow the file, but TruncateFile uses it to extend one.
bool SeekFile(NativeHandle handle, uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(ToHandle(handle), to, nullptr, FILE_BEGIN) != 0;
}

std::optional<uint64_t> FilePosition(NativeHandle handle) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER at{};
  // A move by zero from the current position leaves the pointer where it is and reports it in at.
  if (!SetFilePointerEx(ToHandle(handle), zero, &at, FILE_CURRENT)) return std::nullopt;
  return static_cast<uint64_t>(at.QuadPart);
}

std::optional<FileStatus> FileStatusOf(NativeHandle handle) { return StatusOfHandle(ToHandle(handle)); }

// Last access and last write get the same moment; the null pointer leaves the creation time as it
// is.
bool SetFileTimes(NativeHandle handle, int64_t unix_seconds) {
  const FILETIME ft = win32::FileTimeFromUnix(unix_seconds);
  return SetFileTime(ToHandle(handle), nullptr, &ft, &ft) != 0;
}

bool SetFilePermissionBits(NativeHandle handle, uint32_t bits) {
  // The only permission a Win32 file has: the read-only attribute, set when
  // nobody may write it.
  FILE_BASIC_INFO info{};
  // Setting attributes replaces the whole set, so the present ones are read first and the hidden,
  // system and archive bits carried over.
  if (!GetFileInformationByHandleEx(ToHandle(handle), FileBasicInfo, &info, sizeof info)) return false;
  // 0644 contains 0200 and leaves the file writable; 0460 does not, so it makes the file read-only
  // although the group may write.
  const bool read_only = (bits & 0200) == 0;  // as POSIX reads it: the owner may not write
  DWORD attributes = info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_NORMAL};
  attributes = read_only ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  // With nothing to change the system is not asked, so this also succeeds on a handle that lacks
  // the right to write attributes.
  if (attributes == (info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_NORMAL})) return true;
  FILE_BASIC_INFO change{};  // times of 0 stay as they are
  // A value of 0 would mean "leave the attributes alone", so a set that became empty has to be
  // written as FILE_ATTRIBUTE_NORMAL.
  change.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(ToHandle(handle), FileBasicInfo, &change, sizeof change) != 0;
}

// SetEndOfFile cuts or extends the file at its pointer, so the pointer is moved to size first and
// then put back. After a cut the old position may lie beyond the new end.
bool TruncateFile(NativeHandle handle, uint64_t size) {
  const auto position = FilePosition(handle);
  if (!position || !SeekFile(handle, size) || !SetEndOfFile(ToHandle(handle))) return false;
  return SeekFile(handle, *position);
}

// The bytes go to dest at its current position, which moves on. A false result may leave a part of
// the range written there.
bool CopyFileRange(NativeHandle source, uint64_t source_offset, uint64_t length, NativeHandle dest) {
  const auto position = FilePosition(source);
  if (!position || !SeekFile(source, source_offset)) return false;
  std::vector<uint8_t> buf(size_t{1} << 20);
  bool ok = true;
  while (ok && length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    const auto got = ReadFile(source, std::span(buf.data(), want));
    // A read of 0 bytes means the source ended before length bytes were copied, which is a failure
    // and not a shorter copy.
    ok = got && *got > 0 && WriteFile(dest, std::span<const uint8_t>(buf.data(), *got));
    if (ok) length -= *got;
  }
  // The seek stands before ok so that the position of source is restored even after a failed copy.
  return SeekFile(source, *position) && ok;
}

bool FlushFileData(NativeHandle handle) { return FlushFileBuffers(ToHandle(handle)) != 0; }

RenameResult Rename(const std::string& from, const std::string& to, bool replace) {
  // MOVEFILE_WRITE_THROUGH holds the call back until the move has reached the disk. As
  // MOVEFILE_COPY_ALLOWED is absent, a move to another volume fails, which the caller sees as
  // kOtherFileSystem.
  const DWORD flags = (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExA(from.c_str(), to.c_str(), flags)) return RenameResult::kDone;
  return GetLastError() == ERROR_NOT_SAME_DEVICE ? RenameResult::kOtherFileSystem : RenameResult::kFailed;
}

bool OpenFilesCanBeReplaced() { return false; }

// GetFileAttributesA describes a symbolic link itself and not its target, so a link shows up as a
// reparse point and is refused.
bool IsRegularFileNoFollow(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Unlike DeleteFile below, this also removes read-only files. The attribute is cleared only after
// a plain delete has failed and the name proves to be a read-only file, not a directory.
bool RemoveName(const std::string& path) {
  if (DeleteFileA(path.c_str())) return true;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  return SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileA(path.c_str());
}

char PreferredSeparator() { return '\\'; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Counts the leading characters that cannot be cut off without changing where the path starts: 3
// for "C:\dir", 2 for "C:dir", 1 for "\dir" and 0 for "dir".
size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\server\share\": the server and the share name belong to the root.
    size_t at = 2;
    // Each round passes one name and the separator after it. In "\\srv\shr\f" at goes from 2 to 6
    // and then to 10; in "\\srv" it stops at the end, 5.
    for (int part = 0; part < 2; ++part) {
      while (at < path.size() && !IsSeparator(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = std::string::npos;
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) {
      slash = i - 1;
      break;
    }
  }
  const size_t root = RootLength(path);
  // "C:name" lies in the current directory of drive C, so its directory is "C:"; "." could be on
  // another drive.
  if (slash == std::string::npos) return root == 2 ? path.substr(0, 2) : ".";
  // A separator inside the root is kept: "C:\name" gives "C:\", because "C:" would mean the
  // drive's current directory.
  if (slash < root) return path.substr(0, root);
  return path.substr(0, slash);
}

bool IsPlainFileName(std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Separators, a stream's ":", wildcards and control characters.
    if (u < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) return false;
  }
  // The system drops trailing dots and spaces, so such a name means another.
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  // Device names stay devices whatever extension follows them.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Only a is raised to capitals, so b must be given in capitals. Bytes outside a to z are
  // compared as they are.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const char upper = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
      if (upper != b[i]) return false;
    }
    return true;
  };
  // base ends at the first dot, so "con.txt" and "nul.tar.gz" are refused, while "console" passes.
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}) {
    if (same(base, device)) return false;
  }
  if (base.size() == 4 && (same(base.substr(0, 3), "COM") || same(base.substr(0, 3), "LPT"))) {
    // COM1 to COM9 and LPT1 to LPT9, with the superscript digits 1, 2 and 3 too.
    const auto last = static_cast<unsigned char>(base[3]);
    // COM0 passes because its digit is out of range, and COM10 because its base has five
    // characters.
    if ((last >= '1' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3) return false;
  }
  return true;
}

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// The exclusive or keeps the variation of each source: two processes that read the same counter
// value still differ by their ids, which go into the upper half.
uint32_t RandomSeed() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  std::random_device rd;
  return static_cast<uint32_t>(rd()) ^ static_cast<uint32_t>(counter.QuadPart) ^ (ProcessId() << 16);
}

// wvsprintfA is not told how large buffer is, so the size has to be tested beforehand. A buffer
// that is too small is left untouched and gives -1.
int FormatInto(char* buffer, size_t size, const char* format, va_list args) {
  // wvsprintfA writes at most 1024 characters and a terminating zero.
  if (size < kMaxFormattedChars + 2) return -1;
  return wvsprintfA(buffer, format, args);
}

}  // namespace backend

// ---- File system -----------------------------------------------------------

bool FileExists(const std::string& path) {
  // An empty path is treated like a name that does not exist.
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Works for directories too, since OpenForAttributes can open them, and reports on the target of a
// symbolic link.
std::optional<FileStatus> StatusOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const HANDLE h = win32::OpenForAttributes(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto status = StatusOfHandle(h);
  CloseHandle(h);
  return status;
}

bool DeleteFile(const std::string& path) {
  // As the system does it: never a read-only file, never a directory.
  return !path.empty() && DeleteFileA(path.c_str()) != 0;
}

// Both paths must exist and open; if either id cannot be read, the answer is false.
bool SameFileSystem(const std::string& a, const std::string& b) {
  const auto ia = win32::FileIdOfPath(a);
  const auto ib = win32::FileIdOfPath(b);
  return ia && ib && ia->volume == ib->volume;
}

namespace {

// The root of the volume that holds path ("C:\", a mount point, a share).
std::optional<std::string> VolumeRootOf(const std::string& path) {
  char root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameA(path.empty() ? "." : path.c_str(), root, sizeof root)) return std::nullopt;
  return std::string(root);
}

// The flags and the longest file-name component of the volume that holds
// path, asked through a handle (which needs neither its label nor its serial).
bool VolumeFacts(const std::string& path, DWORD* flags, DWORD* longest) {
  const HANDLE h = win32::OpenForAttributes(path.empty() ? "." : path);
  if (h == INVALID_HANDLE_VALUE) return false;
  const BOOL ok = GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, longest, flags, nullptr, 0);
  CloseHandle(h);
  return ok != 0;
}

}  // namespace

bool IsReadOnlyFileSystem(const std::string& path) {
  DWORD flags = 0;
  DWORD longest = 0;
  if (VolumeFacts(path, &flags, &longest) && (flags & FILE_READ_ONLY_VOLUME) != 0) return true;
  // A removable disk may be write-protected without saying so: a file made
  // in its root tells, and is deleted at once.
  const auto root = VolumeRootOf(path);
  // On other kinds of drive the flag alone decides, so no probe file is made there.
  if (!root || GetDriveTypeA(root->c_str()) != DRIVE_REMOVABLE) return false;
  char probe[MAX_PATH + 1] = {};
  // Given the number 0, GetTempFileNameA picks a free name and creates the file. Its failure is
  // therefore read as write protection, and after a success the file has to be deleted.
  if (GetTempFileNameA(root->c_str(), "KVA", 0, probe) == 0) return true;
  DeleteFileA(probe);
  return false;
}

std::optional<uint32_t> MaxComponentLength(const std::string& path) {
  DWORD flags = 0;
  DWORD longest = 0;
  if (!VolumeFacts(path, &flags, &longest)) return std::nullopt;
  return static_cast<uint32_t>(longest);
}

bool CreateDirectory(const std::string& path) { return !path.empty() && CreateDirectoryA(path.c_str(), nullptr); }

bool RemoveDirectory(const std::string& path) { return !path.empty() && RemoveDirectoryA(path.c_str()); }

std::string CurrentDirectory() {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  // If the buffer is too small, n is the size needed and not a length, so n must be below the
  // buffer's size before it is used. Failure gives an empty string.
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string TempDirectory() {
  char buf[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathA(sizeof buf, buf);
  // Falls back to "." when the system gives no usable path. Trailing separators are then removed
  // down to the root: "C:\Temp\" becomes "C:\Temp", but "C:\" stays.
  std::string dir = n > 0 && n < sizeof buf ? std::string(buf, n) : std::string(".");
  while (dir.size() > backend::RootLength(dir) && backend::IsSeparator(dir.back())) dir.pop_back();
  return dir;
}

std::optional<std::vector<std::string>> ListDirectory(const std::string& path) {
  std::string pattern = path.empty() ? std::string(".") : path;
  // pattern is not empty here, so back() is valid. The test avoids a doubled separator: "C:\"
  // becomes "C:\*" and "dir" becomes "dir\*".
  if (!backend::IsSeparator(pattern.back())) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::string> names;
  do {
    if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0) {
      names.emplace_back(found.cFileName);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// ---- Times -------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a civil date; months and days out of their range
// carry into the next or the previous ones, as the C library's mktime does.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Month 0 is December of the year before and month 13 is January of the next; the negative
  // branch rounds down where plain division would round towards zero.
  year += (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
  month = ((month - 1) % 12 + 12) % 12 + 1;
  // From here on years start in March, which puts the leap day at the very end of a year. January
  // 1970 thus belongs to 1969.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years of 146097 days in all, and 719468 is the day number of 1970-01-01. For
  // that date era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

SYSTEMTIME CivilFromSeconds(int64_t seconds) {
  // Rounds down before 1970 as well: second -1 is day -1 with a rest of 86399, that is 23:59:59 on
  // 1969-12-31.
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const int64_t rest = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. On the last day of an era, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(yoe + era * 400 + (month <= 2));
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(rest / 3600);
  st.wMinute = static_cast<WORD>(rest / 60 % 60);
  st.wSecond = static_cast<WORD>(rest % 60);
  return st;
}

int64_t SecondsFromCivil(const SYSTEMTIME& st) {
  return DaysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

}  // namespace

uint32_t ToDosDateTime(int64_t unix_seconds) {
  constexpr uint32_t kFirst = (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  constexpr uint32_t kLast = (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) |
                             (59u << 5) | 29u;  // 2107-12-31 23:59:58
  // DOS times count in steps of two seconds, and an odd second moves up. Doing so before the date
  // is split lets the carry run on: 12:00:59 becomes 12:01:00.
  if (unix_seconds & 1) ++unix_seconds;
  // Far from the range, whatever the time zone: no conversion needed.
  if (unix_seconds < DaysFromCivil(1979, 12, 30) * 86400) return kFirst;
  if (unix_seconds > DaysFromCivil(2108, 1, 2) * 86400) return kLast;
  // The local time of that moment, with daylight saving as it applies on
  // that date, not today.
  const SYSTEMTIME utc = CivilFromSeconds(unix_seconds);
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return kFirst;
  // The tests above leave a margin of days, so the year is tested again in local time: 1980-01-01
  // 00:30 UTC is still 1979 west of Greenwich.
  if (local.wYear < 1980) return kFirst;
  if (local.wYear > 2107) return kLast;
  return (static_cast<uint32_t>(local.wYear - 1980) << 25) | (static_cast<uint32_t>(local.wMonth) << 21) |
         (static_cast<uint32_t>(local.wDay) << 16) | (static_cast<uint32_t>(local.wHour) << 11) |
         (static_cast<uint32_t>(local.wMinute) << 5) | static_cast<uint32_t>(local.wSecond / 2);
}

std::optional<int64_t> FromDosDateTime(uint16_t date, uint16_t time) {
  // Fields out of range carry over as the C library's mktime lets them.
  const int64_t naive = DaysFromCivil(1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F) * 86400 +
                        (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 + (time & 0x1F) * 2;
  // Going through seconds and back brings the fields into range, which the conversion below
  // requires: a date of 0, with month 0 and day 0, becomes 1979-11-30.
  const SYSTEMTIME local = CivilFromSeconds(naive);
  SYSTEMTIME utc{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) return std::nullopt;
  return SecondsFromCivil(utc);
}

}  // namespace kvarc::host
