// What both backends of the platform layer share: the File class over a
// backend's handle, the fault seam, and the rules that do not depend on the
// operating system (host/backend.h).
#include <cstdarg>
#include <cstdio>

#include "host/backend.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "util/fault.h"

namespace kvarc::host {

// ---- File ----------------------------------------------------------------

File::~File() { Close(); }

// The source is emptied so that only one object ever closes the handle.
File::File(File&& other) noexcept : handle_(other.handle_), owned_(other.owned_) {
  other.handle_ = kInvalidHandle;
  other.owned_ = false;
}

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-assignment would close the handle and then lose it.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    owned_ = other.owned_;
    other.handle_ = kInvalidHandle;
    other.owned_ = false;
  }
  return *this;
}

File File::Open(const std::string& path, Access access, Share share, Disposition disposition,
                FileError* error) {
  FileError ignored = FileError::kNone;
  // The backend is always given a place for its error, even when the caller wants none.
  FileError* out = error ? error : &ignored;
  *out = FileError::kNone;
  if (path.empty()) {
    *out = FileError::kFileNotFound;
    return File();
  }
  const NativeHandle handle = backend::OpenFile(path, access, share, disposition, out);
  if (handle == kInvalidHandle) return File();
  return File(handle, true);
}

// The result does not own the handle: closing or destroying it forgets the handle and leaves it
// open for its owner.
File File::Borrow(NativeHandle handle) {
  if (handle == 0 || handle == kInvalidHandle || !backend::IsHandleValue(handle)) return File();
  return File(handle, false);
}

// Uses Borrow's checks, then takes ownership only of a handle that passed them.
File File::Adopt(NativeHandle handle) {
  File f = Borrow(handle);
  f.owned_ = f.IsOpen();
  return f;
}

// The caller must close the handle from now on; a closed File gives kInvalidHandle.
NativeHandle File::Release() {
  const NativeHandle value = handle_;
  handle_ = kInvalidHandle;
  owned_ = false;
  return value;
}

void File::Close() {
  if (handle_ != kInvalidHandle && owned_) backend::CloseFile(handle_);
  handle_ = kInvalidHandle;
  owned_ = false;
}

std::optional<size_t> File::Read(std::span<uint8_t> dest) {
  if (!IsOpen() || fault::ShouldFail(fault::Op::kRead)) return std::nullopt;
  return backend::ReadFile(handle_, dest);
}

// Read may give less than was asked for, so it is repeated until dest is full or a read gives 0.
// With 14 bytes wanted, reads of 10 and 4 give 14, and a 5-byte file gives 5. A failure discards
// the count, and an empty dest gives 0 without any read.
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
  if (!IsOpen() || fault::ShouldFail(fault::Op::kWrite)) return false;
  return backend::WriteFile(handle_, bytes);
}

bool File::Seek(uint64_t offset) {
  // Larger offsets would turn negative as signed 64-bit values, so they are refused before the
  // backend is asked.
  return IsOpen() && offset <= static_cast<uint64_t>(INT64_MAX) && backend::SeekFile(handle_, offset);
}

std::optional<uint64_t> File::Position() const {
  if (!IsOpen()) return std::nullopt;
  return backend::FilePosition(handle_);
}

std::optional<uint64_t> File::Size() const {
  const auto s = Status();
  if (!s) return std::nullopt;
  return s->size;
}

std::optional<FileStatus> File::Status() const {
  if (!IsOpen()) return std::nullopt;
  return backend::FileStatusOf(handle_);
}

bool File::SetTimes(int64_t unix_seconds) { return IsOpen() && backend::SetFileTimes(handle_, unix_seconds); }

bool File::SetPermissionBits(uint32_t bits) {
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
  return IsOpen() && backend::SetFilePermissionBits(handle_, bits & 07777);
}

bool File::Truncate(uint64_t size) {
  return IsOpen() && size <= static_cast<uint64_t>(INT64_MAX) && backend::TruncateFile(handle_, size);
}

bool File::CopyRangeFrom(File& source, uint64_t source_offset, uint64_t length) {
  if (!IsOpen() || !source.IsOpen() || source_offset > static_cast<uint64_t>(INT64_MAX)) return false;
  // The backend copies without going through Read and Write, so the fault seam is asked for both
  // here, once per copy.
  if (fault::ShouldFail(fault::Op::kRead) || fault::ShouldFail(fault::Op::kWrite)) return false;
  return backend::CopyFileRange(source.handle_, source_offset, length, handle_);
}

// ---- File system -----------------------------------------------------------

std::optional<uint32_t> AttributesOf(const std::string& path) {
  const auto s = StatusOf(path);
  if (!s) return std::nullopt;
  return s->attributes;
}

namespace {

// Copies from to a new file that takes the name to in one step, with from's
// permission bits.
bool CopyIntoPlace(const std::string& from, const std::string& to, bool replace) {
  File in = File::Open(from, Access::kRead, Share::kRead, Disposition::kOpenExisting);
  if (!in.IsOpen()) return false;
  // Taken from the open handle, so size and permission bits belong to the very file being copied,
  // even if its name changes hands.
  const auto status = in.Status();
  auto out = TempFile::ForOutput(to);
  if (!status || !out) return false;
  // The order matters: the commit comes last, so the target's name is taken only by a file with
  // full contents and its permission bits set.
  return out->file().CopyRangeFrom(in, 0, status->size) &&
         out->file().SetPermissionBits(status->permission_bits) &&
         out->CommitAsOutput(to, replace ? TempFile::Existing::kReplace : TempFile::Existing::kKeep);
}

}  // namespace

bool MoveFile(const std::string& from, const std::string& to, bool replace) {
  if (from.empty() || to.empty() || fault::ShouldFail(fault::Op::kMove)) return false;
  // Only kOtherFileSystem goes on to the copy below; any other failure is final.
  switch (backend::Rename(from, to, replace)) {
    case backend::RenameResult::kDone:
      return true;
    case backend::RenameResult::kFailed:
      return false;
    case backend::RenameResult::kOtherFileSystem:
      break;
  }
  // Across file systems the file is copied beside the target and renamed
  // into place, so the target is only ever the old or the new file.
  if (!backend::IsRegularFileNoFollow(from) || !CopyIntoPlace(from, to, replace)) return false;
  // The old name goes only after the copy stands in place, so a failed copy leaves the source
  // where it was.
  backend::RemoveName(from);
  return true;
}

std::optional<std::string> FormatText(const char* format, ...) {
  char buffer[kMaxFormattedChars + 2];
  va_list args;
  va_start(args, format);
  const int n = backend::FormatInto(buffer, sizeof buffer, format, args);
  va_end(args);
  // Text over the limit is refused rather than returned cut. The buffer holds the longest accepted
  // text, its terminating zero and one more character; the negative test comes first because the
  // cast would turn -1 into a huge size.
  if (n < 0 || static_cast<size_t>(n) > kMaxFormattedChars) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace kvarc::host
