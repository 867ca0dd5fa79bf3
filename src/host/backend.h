// Internal to the platform layer: the primitives each backend (POSIX, Win32)
// provides to the code both share. The shared code (platform.cc,
// temp_file.cc, archive_change.cc) puts the fault seam and every rule that
// does not depend on the operating system on top of these, so both backends
// fail at the same points and decide the same way. Nothing outside src/host
// includes this header.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/platform.h"

namespace kvarc::host {

// The backends' access to the handle inside a File.
struct FileAccess {
  static NativeHandle Native(const File& f) { return f.handle_; }
  static File Own(NativeHandle handle) { return File(handle, true); }
  static File View(NativeHandle handle) { return File(handle, false); }
};

namespace backend {

// ---- Files (no fault checks here: platform.cc makes them) -------------------

// kInvalidHandle on failure, with *error telling why.
NativeHandle OpenFile(const std::string& path, Access access, Share share, Disposition disposition,
                      FileError* error);
// Whether a value kept in a host-visible record can be a handle of this backend.
bool IsHandleValue(NativeHandle handle);
void CloseFile(NativeHandle handle);
std::optional<size_t> ReadFile(NativeHandle handle, std::span<uint8_t> dest);
bool WriteFile(NativeHandle handle, std::span<const uint8_t> bytes);
bool SeekFile(NativeHandle handle, uint64_t offset);
std::optional<uint64_t> FilePosition(NativeHandle handle);
std::optional<FileStatus> FileStatusOf(NativeHandle handle);
bool SetFileTimes(NativeHandle handle, int64_t unix_seconds);
bool SetFilePermissionBits(NativeHandle handle, uint32_t bits);
bool TruncateFile(NativeHandle handle, uint64_t size);
// Appends length bytes of source from source_offset on at dest's position,
// leaving source's position where it was. False when a read or write failed
// or the source ended early.
bool CopyFileRange(NativeHandle source, uint64_t source_offset, uint64_t length, NativeHandle dest);
// Forces the file's data to the disk.
bool FlushFileData(NativeHandle handle);

// ---- Names ---------------------------------------------------------------------

enum class RenameResult { kDone, kOtherFileSystem, kFailed };
// Renames in one step. replace: an existing target is replaced atomically
// (a link at the target is replaced, never followed); otherwise an existing
// target makes it fail.
RenameResult Rename(const std::string& from, const std::string& to, bool replace);
// Whether a rename may replace a file that handles hold open (POSIX: yes;
// Win32: no, the handles must let it go first).
bool OpenFilesCanBeReplaced();
// A regular file itself stands at path (a link to one does not count).
bool IsRegularFileNoFollow(const std::string& path);
// Removes a name (not a directory), whatever its read-only attribute says.
bool RemoveName(const std::string& path);

// The directory part of a path: "." when it has none, the root for a file in it.
std::string DirectoryOf(const std::string& path);
// The separator this backend puts between a directory and a name.
char PreferredSeparator();
bool IsSeparator(char c);
// How many characters of path name its root ("/"; "C:\", "\"), 0 for a
// relative path.
size_t RootLength(std::string_view path);
// Whether the platform takes name, one component without separators, as the
// name of a plain file in a directory (and not a device, a stream or a name
// that it would change).
bool IsPlainFileName(std::string_view name);

// This process's id, as temporary names carry it.
uint32_t ProcessId();
// A value to start the unique parts of temporary names from.
uint32_t RandomSeed();
// Makes a rename inside dir lasting (where the file system needs that).
void FlushDirectory(const std::string& dir) noexcept;

// Work directories (temp_file_*.cc).
enum class MakeResult { kMade, kTaken, kFailed };
// Makes the directory path (private to this user); kTaken when the name is.
MakeResult MakeDirectory(const std::string& path);
// Marks a work directory as held by this process for as long as *mark stays
// open (kInvalidHandle where the file system has no marks). False when a
// reclaimer holds the new directory: it removes it.
bool MarkWorkDirectory(const std::string& path, NativeHandle* mark);
void ReleaseMark(NativeHandle mark) noexcept;
// Removes the directory path and everything below it, never through a link
// (a link is removed itself). With the process id its name carries (a
// reclaim): only when that owner no longer holds the directory's mark, which
// the removal then holds in its place where the platform lets it.
void RemoveTree(const std::string& path, std::optional<uint32_t> reclaimed_owner) noexcept;

// The platform's formatted printing into buffer (size bytes, at least
// kMaxFormattedChars + 2): the length of the whole result, which is longer
// than what fits when it is size - 1 or more; negative on failure.
int FormatInto(char* buffer, size_t size, const char* format, va_list args)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 0)))
#endif
    ;

}  // namespace backend

// ---- Temporary names (temp_file.cc) -------------------------------------------

// The prefix of work directories (CreateWorkDirectory).
inline constexpr std::string_view kWorkDirectoryPrefix = "KVT";

// "<dir><separator><prefix><8 hex digits>.<process id>.TMP": unique, and
// telling which process made it. An empty dir is the platform's temporary
// directory.
std::string TempCandidate(const std::string& dir, std::string_view prefix);
// dir without separators at its end (a root keeps its own).
std::string WithoutTrailingSeparators(std::string dir);
// ReclaimTemporaries(dir), at most every 30 seconds per directory and process.
void ReclaimOccasionally(const std::string& dir);
// Lets the mark of a work directory CreateWorkDirectory made go (allocates nothing).
void ForgetWorkDirectory(std::string_view dir) noexcept;
// Names of that form: the only ones reclaimed in directories the library does
// not own.
bool IsOwnedTempName(std::string_view name, std::string_view prefix);
// The process id such a name carries.
std::optional<uint32_t> OwnerOfTempName(std::string_view name, std::string_view prefix);

}  // namespace kvarc::host
