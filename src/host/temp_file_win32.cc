// Win32 backend of the temporary-file owner (host/temp_file.h).
//
// Every temporary file has a name, "<prefix><8 hex digits>.<process id>.TMP",
// and is held open while it is written by a handle that shares reading and
// writing but not deleting: that hold is the owner's mark. A reclaimer
// removes such a file only when the process its name tells has ended and
// DeleteFileA succeeds, which it cannot while any owner's handle holds the
// file; a process that is killed loses its handles, and what it left goes at
// the next use of the library in that directory. Work directories are marked
// the same way, by a handle on the directory that does not share deleting.
//
// A commit lets the handle go, renames the file with MoveFileExA (replacing
// what stands at the name, a link included, never following it) and opens the
// committed file again.
#include <atomic>
#include <cstring>

#include "host/temp_file.h"
#include "host/win32_internal.h"
#include "util/strings.h"

namespace kvarc::host {
namespace {

using win32::FromHandle;
using win32::HandleOf;

constexpr int kNameAttempts = 100;
// The handles of the owner: every access, sharing all but deleting.
constexpr DWORD kOwnerShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool NameTaken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

// A new file "<dir>\<prefix>...TMP", held by the owner's handle.
HANDLE CreateNamed(const std::string& dir, std::string_view prefix, std::string* name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = TempCandidate(dir, prefix);
    const HANDLE h = CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, kOwnerShare, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (NameTaken(GetLastError())) continue;
      return INVALID_HANDLE_VALUE;
    }
    *name = std::move(candidate);
    return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Opens a committed file again as the owner holds it (for reading only when
// it is read-only).
File Reopen(const std::string& path) {
  for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD{GENERIC_READ}}) {
    const HANDLE h = CreateFileA(path.c_str(), access, kOwnerShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return FileAccess::Own(FromHandle(h));
  }
  return File();
}

// "<dir>\<name>" into a fixed buffer (the close allocates nothing); false
// when it does not fit.
bool JoinInto(char (&out)[MAX_PATH * 2], std::string_view dir, std::string_view name) {
  if (dir.size() + 1 + name.size() + 1 > sizeof out) return false;
  std::memcpy(out, dir.data(), dir.size());
  size_t n = dir.size();
  if (n > 0 && !backend::IsSeparator(out[n - 1])) out[n++] = '\\';
  std::memcpy(out + n, name.data(), name.size());
  out[n + name.size()] = '\0';
  return true;
}

// Whether a name in a directory is one of the library's temporary files:
// any form of the name inside the library's own work directories, elsewhere
// only the form that tells the owner, whose process must have ended.
bool IsReclaimable(const char* name, bool all_forms) {
  for (std::string_view prefix : kTempPrefixes) {
    if (all_forms ? IsTempName(name, prefix) : IsOwnedTempName(name, prefix)) {
      if (all_forms) return true;
      const auto owner = OwnerOfTempName(name, prefix);
      return owner && !win32::ProcessRuns(*owner);
    }
  }
  return false;
}

// Removes the library's temporary files directly inside dir unless a live
// owner holds them (DeleteFileA fails on a file held without sharing
// deleting). Links are never followed, nor removed.
void RemoveTempFilesIn(std::string_view dir, bool all_forms) noexcept {
  char pattern[MAX_PATH * 2];
  if (!JoinInto(pattern, dir, "*")) return;
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    char path[MAX_PATH * 2];
    if (IsReclaimable(found.cFileName, all_forms) && JoinInto(path, dir, found.cFileName)) DeleteFileA(path);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

// Removes a work directory that its owner, whose process has ended, left:
// only when no handle holds it (the owner's mark does not share deleting,
// so an open for deleting tells).
void ReclaimWorkDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return;
  }
  const HANDLE h = CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  CloseHandle(h);
  RemoveTempFilesIn(path, /*all_forms=*/true);
  RemoveDirectoryA(path.c_str());  // fails, harmlessly, when other files stay
}

// How deep the removal of a work tree goes: far deeper than the trees its
// owners make.
constexpr int kMaxTreeDepth = 64;

// Removes everything inside the directory dir, never following a link: a
// link (a reparse point) is removed itself.
void RemoveEverythingIn(const std::string& dir, int depth) {
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string_view name = found.cFileName;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "\\" + found.cFileName;
    const DWORD attributes = found.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      DeleteFileA(path.c_str());
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      if (depth == 0) continue;
      RemoveEverythingIn(path, depth - 1);
    }
    RemoveDirectoryA(path.c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace

std::optional<TempFile> TempFile::Create(std::string dir, std::string_view prefix, bool /*private_file*/) {
  dir = WithoutTrailingSeparators(dir.empty() ? TempDirectory() : std::move(dir));
  ReclaimOccasionally(dir);
  std::string name;
  const HANDLE h = CreateNamed(dir, prefix, &name);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return TempFile(FileAccess::Own(FromHandle(h)), std::move(dir), std::move(name), prefix);
}

std::optional<TempFile> TempFile::CreateAtTarget(const std::string& target) {
  // CREATE_NEW fails on anything standing there, a link included; only a
  // file on a disk is kept (never a device a name might still stand for).
  const HANDLE h = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, kOwnerShare, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::nullopt;
  }
  TempFile out(FileAccess::Own(FromHandle(h)), WithoutTrailingSeparators(backend::DirectoryOf(target)), target,
               "KVO");
  out.at_target_ = true;
  return out;
}

std::optional<TempFile> TempFile::TakeOverInto(const std::string& from, std::string place,
                                               std::string_view prefix) {
  // Held while it moves (a handle that lets it be renamed), and never a link.
  const HANDLE h = CreateFileA(from.c_str(), GENERIC_READ, kOwnerShare | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  File file = FileAccess::Own(FromHandle(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  const auto identity = win32::FileIdOf(h);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TempCandidate(place, prefix);
    if (!MoveFileExA(from.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      if (NameTaken(GetLastError())) continue;
      return std::nullopt;
    }
    // What was renamed must be the file held: another file put at from's
    // name in between goes back.
    if (win32::FileIdOfPath(name) != identity) {
      MoveFileExA(name.c_str(), from.c_str(), MOVEFILE_WRITE_THROUGH);
      return std::nullopt;
    }
    TempFile taken(std::move(file), std::move(place), std::move(name), prefix);
    taken.restore_ = from;
    return taken;
  }
  return std::nullopt;
}

bool TempFile::Place(const std::string& target, bool replace) {
  // The file's own handle would keep the rename from replacing anything: it
  // goes first, and the committed file is opened again.
  file_.Close();
  if (backend::Rename(name_, target, replace) != backend::RenameResult::kDone) {
    file_ = Reopen(name_);
    return false;
  }
  file_ = Reopen(target);
  return true;
}

bool TempFile::OutputMayTake(const std::string& target, Existing existing) const {
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  // A file that another handle holds makes the rename fail by itself.
  return existing == Existing::kReplace && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void TempFile::Remove() noexcept {
  if (state_ != State::kHeld) return;
  // A file made under its final name goes only while the name is still its
  // own: whatever took the name since stays.
  const bool own_name = !at_target_ || (file_.IsOpen() && win32::FileIdOf(HandleOf(file_)) &&
                                        win32::FileIdOf(HandleOf(file_)) == win32::FileIdOfPath(name_));
  file_.Close();
  if (!name_.empty() && own_name) backend::RemoveName(name_);
  state_ = State::kGone;
}

std::string TempFile::AccessPath() const { return name_; }

void ReclaimTemporaries(const std::string& dir) {
  RemoveTempFilesIn(dir, /*all_forms=*/false);
  auto names = ListDirectory(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const auto owner = OwnerOfTempName(name, kWorkDirectoryPrefix);
    if (owner && !win32::ProcessRuns(*owner)) ReclaimWorkDirectory(WithoutTrailingSeparators(dir) + "\\" + name);
  }
}

void RemoveWorkDirectory(std::string_view dir_text) noexcept {
  while (dir_text.size() > 1 && backend::IsSeparator(dir_text.back())) dir_text.remove_suffix(1);
  char dir[MAX_PATH * 2];
  if (dir_text.empty() || dir_text.size() >= sizeof dir) return;
  std::memcpy(dir, dir_text.data(), dir_text.size());
  dir[dir_text.size()] = '\0';
  size_t last = dir_text.size();
  while (last > 0 && !backend::IsSeparator(dir[last - 1])) --last;
  if (!IsTempName(dir + last, kWorkDirectoryPrefix)) return;
  // Never the current directory or the platform's temporary directory.
  char other[MAX_PATH + 2];
  for (const bool temp : {false, true}) {
    DWORD n = temp ? GetTempPathA(sizeof other, other) : GetCurrentDirectoryA(sizeof other, other);
    if (n == 0 || n >= sizeof other) continue;
    while (n > 1 && backend::IsSeparator(other[n - 1])) --n;
    if (EqualsIgnoreCase(std::string_view(dir), std::string_view(other, n))) return;
  }
  // Whatever happens below, the directory is no longer this process's: what
  // stays in it is for a later reclaim.
  ForgetWorkDirectory(dir_text);
  const DWORD attributes = GetFileAttributesA(dir);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return;
  }
  if (RemoveDirectoryA(dir)) return;
  RemoveTempFilesIn(dir, /*all_forms=*/true);
  RemoveDirectoryA(dir);
}

void ForceNamedTempFilesForTesting(bool) {}

namespace backend {

MakeResult MakeDirectory(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return MakeResult::kMade;
  return NameTaken(GetLastError()) ? MakeResult::kTaken : MakeResult::kFailed;
}

// A handle on the directory that shares reading and writing, never deleting.
bool MarkWorkDirectory(const std::string& path, NativeHandle* mark) {
  const HANDLE h = CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, kOwnerShare, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  *mark = FromHandle(h);
  return true;
}

void ReleaseMark(NativeHandle mark) noexcept { CloseHandle(win32::ToHandle(mark)); }

void RemoveTree(const std::string& path, std::optional<uint32_t> reclaimed_owner) noexcept {
  try {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return;
    }
    if (reclaimed_owner) {
      // As for work directories: only once the process its name carries has
      // ended (an owner between making the directory and marking it lives),
      // and only when no handle holds it (the owner's mark does not share
      // deleting, so an open for deleting tells).
      if (win32::ProcessRuns(*reclaimed_owner)) return;
      const HANDLE h = CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
      if (h == INVALID_HANDLE_VALUE) return;
      CloseHandle(h);  // held, it would keep the search below from opening the directory
    }
    RemoveEverythingIn(path, kMaxTreeDepth);
    RemoveDirectoryA(path.c_str());
  } catch (...) {
    // Out of memory for a path: what stays is for a later reclaim.
  }
}

// MOVEFILE_WRITE_THROUGH makes every rename lasting by itself.
void FlushDirectory(const std::string&) noexcept {}

}  // namespace backend
}  // namespace kvarc::host
