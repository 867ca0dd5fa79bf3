// The engines' callbacks as the library gives them: memory from the process
// heap and files through the platform layer's low-level file numbers, each a
// direct pass-through, with one exception: a decoder's spill file, asked for
// under the name "*" with the create flag, is a fresh temporary file in the
// spill directory (the handle's work directory; the platform's temporary
// directory when empty), removed when it is closed.
#pragma once

#include <string>

#include "cab/common/cab_callbacks.h"

namespace kvarc {

class CabHostFiles final : public CabCallbacks {
 public:
  explicit CabHostFiles(std::string spill_directory = {}) : spill_directory_(std::move(spill_directory)) {}

  void set_spill_directory(std::string dir) { spill_directory_ = std::move(dir); }

  void* Alloc(size_t size) noexcept override;
  void Free(void* block) noexcept override;
  int32_t Open(const char* path, int32_t flags, int32_t mode) noexcept override;
  int32_t Read(int32_t file, std::span<uint8_t> dest) noexcept override;
  int32_t Write(int32_t file, std::span<const uint8_t> bytes) noexcept override;
  int32_t Close(int32_t file) noexcept override;
  int64_t Seek(int32_t file, int64_t offset, int32_t origin) noexcept override;

 private:
  std::string spill_directory_;
};

// Callbacks with the platform's temporary directory for spill files.
CabCallbacks& CabHostCallbacks();

}  // namespace kvarc
