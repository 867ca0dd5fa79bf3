// An open file as the ByteSink a codec writes into.
#pragma once

#include <cstdint>
#include <span>

#include "host/platform.h"
#include "util/byte_io.h"

namespace kvarc::host {

class FileSink final : public ByteSink {
 public:
  explicit FileSink(File& file) : file_(file) {}
  bool Write(std::span<const uint8_t> bytes) override { return file_.Write(bytes); }

 private:
  File& file_;
};

}  // namespace kvarc::host
