// Type detection on arbitrary files under names that steer the hinted probe,
// strict and wide; a file wide detection recognises is opened and listed
// wide (the structure searches and the readers behind them).
#include <cstdint>
#include <cstring>

#include "fuzz_file.h"
#include "kvarc.h"
#include "kvarc_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"a.zip", "a.cab", "a.tx_", "a.lzh", "a.uue", "a.txt", "a"};
  const char* name = kNames[size ? data[0] % 7 : 0];
  const std::string path = kvarc::fuzz::WriteInput(data, size, name);
  uint32_t type = 0, status = 0;
  const uint32_t supported = kvArcGetTypeInfoEx(path.c_str(), &type, &status);
  if (type > ARC_TYPE_UNKNOWN || (supported && (type == ARC_TYPE_UNKNOWN || type == ARC_TYPE_NONE))) {
    __builtin_trap();
  }
  uint32_t wide_type = 0, wide_status = 0;
  const uint32_t wide_supported = kvArcExtGetTypeInfo(path.c_str(), KVARC_READ_WIDE, &wide_type, &wide_status);
  // Wide detection keeps every answer of strict detection, and what it adds
  // is read-only.
  if (type != ARC_TYPE_UNKNOWN && (wide_type != type || wide_status != status || wide_supported != supported)) {
    __builtin_trap();
  }
  if (type == ARC_TYPE_UNKNOWN && wide_supported && wide_status != ARC_STATUS_READ_ONLY_TYPE) __builtin_trap();
  if (wide_supported) {
    ArcHandle h;
    std::memset(&h, 0, sizeof h);
    kvArcExtSetReading(&h, KVARC_READ_WIDE);
    if (kvArcOpenArch(&h, 1, path.c_str())) {
      ArcFindData find{};
      for (uint32_t r = kvArcFindFirst(&h, &find); r == ARC_STATUS_OK; r = kvArcFindNext(&h, &find)) {
      }
    }
    kvArcCloseArch(&h);
  }
  return 0;
}
