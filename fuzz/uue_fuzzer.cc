// The UUE reader: listing and extraction of arbitrary text, through the
// library's interface; inputs of odd length are read wide (base64 sections
// too). Nothing may be written outside the output directory.
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "fuzz_file.h"
#include "kvarc.h"
#include "kvarc_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& out = kvarc::fuzz::OutputDirectory();
  const std::string path = kvarc::fuzz::WriteInput(data, size, "input.uue");
  ArcHandle h;
  std::memset(&h, 0, sizeof h);
  if (size % 2 == 1) kvArcExtSetReading(&h, KVARC_READ_WIDE);
  if (kvArcOpenArch(&h, 1, path.c_str())) {
    ArcFindData find{};
    if (kvArcFindFirst(&h, &find) == ARC_STATUS_OK) {
      if (std::strlen(find.entry_name) > 290) __builtin_trap();
      kvArcExtract(&h, &find, out.c_str());
    }
  }
  kvArcCloseArch(&h);
  kvarc::fuzz::CheckOutputsAndClear("input.uue");
  return 0;
}
