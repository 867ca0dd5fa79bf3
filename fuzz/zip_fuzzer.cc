// The ZIP reading path: open, list, and extract every listed entry (and one
// name that is not listed) through the library's interface, so that every
// decoder is reachable. Nothing may be written outside the output directory.
#include <cstddef>
#include <cstdint>

#include "fuzz_file.h"
#include "kvarc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvarc::fuzz::OpenListAndExtract(kvarc::fuzz::WriteInput(data, size, "input.zip"));
  kvarc::fuzz::CheckOutputsAndClear("input.zip");
  return 0;
}
