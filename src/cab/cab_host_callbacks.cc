#include "cab/cab_host_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cab/codec/quantum_decoder.h"
#include "host/file_numbers.h"
#include "util/fault.h"

namespace kvarc {
namespace {

static_assert(kCabOpenReadOnly == host::kOpenReadOnly && kCabOpenWriteOnly == host::kOpenWriteOnly &&
              kCabOpenReadWrite == host::kOpenReadWrite && kCabOpenSequential == host::kOpenSequential &&
              kCabOpenCreate == host::kOpenCreate && kCabOpenTruncate == host::kOpenTruncate &&
              kCabOpenBinary == host::kOpenBinary && kCabPermissionRead == host::kPermissionRead &&
              kCabPermissionWrite == host::kPermissionWrite);

constexpr char kSpillPrefix[] = "QTM";

// A spill file: a temporary file of its own, deleted when its number is closed.
class SpillFile final : public host::NumberedFile {
 public:
  SpillFile() : NumberedFile(Kind::kPlain) {}
  ~SpillFile() override {
    file.Close();
    if (!path.empty()) host::DeleteFile(path);
  }
  std::string path;
};

// The one place where spill files are made; their removal is SpillFile's.
int32_t OpenSpillFile(const std::string& dir) {
  auto entry = AllocateObject<SpillFile>();
  if (!entry) return -1;
  std::optional<std::string> path = host::CreateTempFile(dir, kSpillPrefix, &entry->file);
  if (!path) return -1;
  entry->path = std::move(*path);
  return host::AddNumberedFile(std::move(entry));
}

}  // namespace

void* CabHostFiles::Alloc(size_t size) noexcept {
  if (fault::ShouldFail(fault::Op::kAlloc)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void CabHostFiles::Free(void* block) noexcept { std::free(block); }

int32_t CabHostFiles::Open(const char* path, int32_t flags, int32_t mode) noexcept {
  try {
    if (!path) return -1;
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
