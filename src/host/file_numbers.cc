/*
 * Lets callers work on open files through integers instead of objects. One table, built on first
 * use and guarded by a mutex, owns the entries; the low-level functions look a number up in it,
 * accept only entries of the plain kind and answer -1 on failure. Opening turns run-time flag bits
 * into an access and a disposition before the file is stored; closing takes the entry out, and
 * dropping it closes the file.
 */
#include "host/file_numbers.h"

#include <limits>
#include <map>
#include <mutex>

#include "util/fault.h"

namespace kvarc::host {
namespace {

class FileNumberTable {
 public:
  // The search goes on from the number handed out last, so a freed number is not reused at once.
  // next_ begins at 2, which makes the first number 3; after 0x7FFF0000 it wraps to 3 again, and
  // numbers still in use are skipped.
  int32_t Add(std::unique_ptr<NumberedFile> file) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 1 << 20; ++attempt) {
      next_ = next_ >= kLastNumber ? kFirstFileNumber : next_ + 1;
      if (files_.find(next_) == files_.end()) {
        files_.emplace(next_, std::move(file));
        return next_;
      }
    }
    return -1;
  }
  // The lock covers the lookup only; the pointer stays valid until Remove takes the entry out.
  NumberedFile* Find(int32_t number) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(number);
    return it == files_.end() ? nullptr : it->second.get();
  }
  // Ownership goes to the caller, so the file is closed there, after the lock has been released.
  std::unique_ptr<NumberedFile> Remove(int32_t number) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(number);
    if (it == files_.end()) return nullptr;
    std::unique_ptr<NumberedFile> file = std::move(it->second);
    files_.erase(it);
    return file;
  }

 private:
  static constexpr int32_t kLastNumber = 0x7FFF0000;
  std::mutex mutex_;
  std::map<int32_t, std::unique_ptr<NumberedFile>> files_;
  int32_t next_ = kFirstFileNumber - 1;
};

FileNumberTable& Table() {
  static FileNumberTable table;
  return table;
}

}  // namespace

int32_t AddNumberedFile(std::unique_ptr<NumberedFile> file) {
  return file ? Table().Add(std::move(file)) : -1;
}

NumberedFile* FindNumberedFile(int32_t number) { return Table().Find(number); }

std::unique_ptr<NumberedFile> RemoveNumberedFile(int32_t number) {
  return Table().Remove(number);
}

namespace {

// LZ entries share this table; the kind check makes the low-level functions treat their numbers as
// not open.
File* PlainFile(int32_t number) {
  NumberedFile* file = FindNumberedFile(number);
  return file && file->kind() == NumberedFile::Kind::kPlain ? &file->file : nullptr;
}

File OpenWithFlags(const std::string& path, int32_t flags) {
  Access access = Access::kRead;
  switch (flags & kOpenAccessMask) {
    case kOpenReadOnly:
      break;
    case kOpenWriteOnly:
      access = Access::kWrite;
      break;
    case kOpenReadWrite:
      access = Access::kReadWrite;
      break;
    default:
      return File();
  }
  if ((flags & kOpenAppend) != 0) return File();
  const bool create = (flags & kOpenCreate) != 0;
  // kOpenExclusive counts only together with kOpenCreate and wins over kOpenTruncate: flags 0x0501
  // and 0x0701 both open for writing with kCreateNew.
  if (create && (flags & kOpenExclusive) != 0) {
    return File::Open(path, access, Share::kReadWrite, Disposition::kCreateNew);
  }
  if (create && (flags & kOpenTruncate) != 0) {
    return File::Open(path, access, Share::kReadWrite, Disposition::kCreateAlways);
  }
  if ((flags & kOpenTruncate) != 0) {
    // Truncating an existing file only: refused unless the file is there.
    if (!FileExists(path)) return File();
    return File::Open(path, access, Share::kReadWrite, Disposition::kCreateAlways);
  }
  File file = File::Open(path, access, Share::kReadWrite, Disposition::kOpenExisting);
  // Created when absent: the existing file, else a new one (a file that
  // appears in between is opened on the next round).
  for (int attempt = 0; create && !file.IsOpen() && attempt < 4; ++attempt) {
    FileError error = FileError::kNone;
    file = File::Open(path, access, Share::kReadWrite, Disposition::kCreateNew, &error);
    // A failure with nothing at the path was no collision with another creator, so trying again
    // would not help.
    if (file.IsOpen() || !FileExists(path)) break;
    file = File::Open(path, access, Share::kReadWrite, Disposition::kOpenExisting);
  }
  return file;
}

}  // namespace

int32_t OpenFileNumber(const std::string& path, int32_t flags, int32_t /*mode*/) {
  // The entry is allocated before the path is touched, so a memory shortage neither creates nor
  // truncates a file.
  auto entry = AllocateObject<NumberedFile>(NumberedFile::Kind::kPlain);
  if (!entry) return -1;
  entry->file = OpenWithFlags(path, flags);
  if (!entry->file.IsOpen()) return -1;
  return AddNumberedFile(std::move(entry));
}

int32_t ReadFileNumber(int32_t number, std::span<uint8_t> dest) {
  File* file = PlainFile(number);
  if (!file) return -1;
  // The count must fit the int32_t result, so a larger request becomes a short read;
  // WriteFileNumber refuses instead, because it promises all bytes.
  if (dest.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    dest = dest.first(static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  }
  const auto n = file->Read(dest);
  return n ? static_cast<int32_t>(*n) : -1;
}

int32_t WriteFileNumber(int32_t number, std::span<const uint8_t> bytes) {
  File* file = PlainFile(number);
  if (!file || bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  return file->Write(bytes) ? static_cast<int32_t>(bytes.size()) : -1;
}

int64_t SeekFileNumber(int32_t number, int64_t offset, SeekOrigin origin) {
  File* file = PlainFile(number);
  if (!file) return -1;
  int64_t base = 0;
  switch (origin) {
    case SeekOrigin::kBegin:
      break;
    case SeekOrigin::kCurrent: {
      const auto position = file->Position();
      if (!position) return -1;
      base = static_cast<int64_t>(*position);
      break;
    }
    case SeekOrigin::kEnd: {
      const auto size = file->Size();
      if (!size) return -1;
      base = static_cast<int64_t>(*size);
      break;
    }
    default:
      return -1;
  }
  // Both tests come before the addition is used, so it cannot overflow. With size 100, kEnd and
  // offset -30 give 70, while -101 is refused; from position 10, an offset of INT64_MAX is refused
  // because 10 > 0.
  if ((offset < 0 && base + offset < 0) ||
      (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset)) {
    return -1;
  }
  const int64_t target = base + offset;
  return file->Seek(static_cast<uint64_t>(target)) ? target : -1;
}

int32_t CloseFileNumber(int32_t number) {
  if (!PlainFile(number)) return -1;
  RemoveNumberedFile(number);
  return 0;
}

}  // namespace kvarc::host
