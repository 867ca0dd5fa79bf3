// The ZIP reading path in wide reading: open, list and extract every listed
// entry of a handle set to wide reading, so that Deflate64 and the
// library-decoded methods (bzip2, LZMA, XZ, Zstandard), their output bound
// and ZIP64 members past 4 GiB are reached. Nothing may be written outside
// the output directory.
#include <cstddef>
#include <cstdint>

#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvarc::fuzz::OpenListAndExtract(kvarc::fuzz::WriteInput(data, size, "input.zip"), /*wide=*/true);
  kvarc::fuzz::CheckOutputsAndClear("input.zip");
  return 0;
}
