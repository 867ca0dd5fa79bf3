// Type detection on arbitrary files under names that steer the hinted probe.
#include <cstdint>
#include <cstring>

#include "fuzz_file.h"
#include "kvarc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"a.zip", "a.cab", "a.tx_", "a.lzh", "a.uue", "a.txt", "a"};
  // The byte that picks the name is also the file's first byte, so a file starting with 'P' (80,
  // 80 % 7 = 3) is named a.lzh; empty input takes a.zip.
  const char* name = kNames[size ? data[0] % 7 : 0];
  const std::string path = kvarc::fuzz::WriteInput(data, size, name);
  uint32_t type = 0, status = 0;
  const uint32_t supported = kvArcGetTypeInfoEx(path.c_str(), &type, &status);
  // An unsupported file may report any type up to ARC_TYPE_UNKNOWN, but a supported one must name
  // a real type.
  if (type > ARC_TYPE_UNKNOWN || (supported && (type == ARC_TYPE_UNKNOWN || type == ARC_TYPE_NONE))) {
    __builtin_trap();
  }
  return 0;
}
