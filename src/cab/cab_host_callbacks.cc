#include "cab/cab_host_callbacks.h"

#include <cstdlib>
#include <string>

#include "host/file_numbers.h"
#include "util/fault.h"

namespace kvarc {
namespace {

static_assert(kCabOpenReadOnly == host::kOpenReadOnly && kCabOpenWriteOnly == host::kOpenWriteOnly &&
              kCabOpenReadWrite == host::kOpenReadWrite && kCabOpenSequential == host::kOpenSequential &&
              kCabOpenCreate == host::kOpenCreate && kCabOpenTruncate == host::kOpenTruncate &&
              kCabOpenBinary == host::kOpenBinary && kCabPermissionRead == host::kPermissionRead &&
              kCabPermissionWrite == host::kPermissionWrite);

class HostCallbacks final : public CabCallbacks {
 public:
  void* Alloc(size_t size) noexcept override {
    if (fault::ShouldFail(fault::Op::kAlloc)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
  }
  void Free(void* block) noexcept override { std::free(block); }
  int32_t Open(const char* path, int32_t flags, int32_t mode) noexcept override {
    try {
      return path ? host::OpenFileNumber(path, flags, mode) : -1;
    } catch (...) {
      return -1;  // the path could not be copied
    }
  }
  int32_t Read(int32_t file, std::span<uint8_t> dest) noexcept override {
    return host::ReadFileNumber(file, dest);
  }
  int32_t Write(int32_t file, std::span<const uint8_t> bytes) noexcept override {
    return host::WriteFileNumber(file, bytes);
  }
  int32_t Close(int32_t file) noexcept override { return host::CloseFileNumber(file); }
  int64_t Seek(int32_t file, int64_t offset, int32_t origin) noexcept override {
    return host::SeekFileNumber(file, offset, static_cast<host::SeekOrigin>(origin));
  }
};

}  // namespace

CabCallbacks& CabHostCallbacks() {
  static HostCallbacks callbacks;
  return callbacks;
}

}  // namespace kvarc
