/*
 * Answers the reader engine's requests for memory and files. Open hands out a number from the host
 * layer's table, and Read, Write, Seek and Close take that number back, so a spill file placed in
 * the same table needs no case of its own after it is opened. No exception may reach the engine,
 * so failures come back as null or -1.
 */
#include "cab/cab_host_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cab/codec/quantum_decoder.h"
#include "host/file_numbers.h"
#include "host/temp_file.h"
#include "util/fault.h"

namespace kvarc {
namespace {

// Open passes the engine's flags and mode on untranslated, so the two sets of constants must stay
// equal; a mismatch stops the build here.
static_assert(kCabOpenReadOnly == host::kOpenReadOnly && kCabOpenWriteOnly == host::kOpenWriteOnly &&
              kCabOpenReadWrite == host::kOpenReadWrite && kCabOpenSequential == host::kOpenSequential &&
              kCabOpenCreate == host::kOpenCreate && kCabOpenTruncate == host::kOpenTruncate &&
              kCabOpenBinary == host::kOpenBinary && kCabPermissionRead == host::kPermissionRead &&
              kCabPermissionWrite == host::kPermissionWrite);

// A spill file: a temporary file of the work directory, owned by its number
// and removed when the number is closed.
class SpillFile final : public host::NumberedFile {
 public:
  // Ownership stays with temp_, while the base's file borrows the same native handle so the
  // number's reads and writes reach it. Two owners would close the handle twice.
  explicit SpillFile(host::TempFile temp) : NumberedFile(Kind::kPlain), temp_(std::move(temp)) {
    const host::NativeHandle handle = temp_.file().Release();
    temp_.file() = host::File::Adopt(handle);
    file = host::File::Borrow(handle);
  }

 private:
  host::TempFile temp_;
};

// The one place where spill files are made.
int32_t OpenSpillFile(const std::string& dir) {
  std::optional<host::TempFile> temp = host::TempFile::InDirectory(dir, host::kQuantumSpillPrefix);
  if (!temp) return -1;
  auto entry = AllocateObject<SpillFile>(std::move(*temp));
  if (!entry) return -1;
  return host::AddNumberedFile(std::move(entry));
}

}  // namespace

void* CabHostFiles::Alloc(size_t size) noexcept {
  if (fault::ShouldFail(fault::Op::kAlloc)) return nullptr;
  // malloc(0) may return null, which the engine would take for a failed allocation.
  return std::malloc(size == 0 ? 1 : size);
}

void CabHostFiles::Free(void* block) noexcept { std::free(block); }

int32_t CabHostFiles::Open(const char* path, int32_t flags, int32_t mode) noexcept {
  try {
    if (!path) return -1;
    // Without the create flag, the same name goes to the ordinary open below.
    if (std::strcmp(path, kQuantumSpillName) == 0 && (flags & kCabOpenCreate)) return OpenSpillFile(spill_directory_);
    return host::OpenFileNumber(path, flags, mode);
  } catch (...) {
    return -1;  // the path could not be copied
  }
}

int32_t CabHostFiles::Read(int32_t file, std::span<uint8_t> dest) noexcept { return host::ReadFileNumber(file, dest); }

int32_t CabHostFiles::Write(int32_t file, std::span<const uint8_t> bytes) noexcept {
  return host::WriteFileNumber(file, bytes);
}

int32_t CabHostFiles::Close(int32_t file) noexcept { return host::CloseFileNumber(file); }

int64_t CabHostFiles::Seek(int32_t file, int64_t offset, int32_t origin) noexcept {
  return host::SeekFileNumber(file, offset, static_cast<host::SeekOrigin>(origin));
}

CabCallbacks& CabHostCallbacks() {
  static CabHostFiles callbacks;
  return callbacks;
}

}  // namespace kvarc
