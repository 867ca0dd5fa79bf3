// The UUE reader: listing and extraction of arbitrary text, through the
// library's interface. Nothing may be written outside the output directory.
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "fuzz_file.h"
#include "kvarc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string& scratch = kvarc::fuzz::ScratchDirectory();
  const std::string out = scratch + "/out";
  fs::create_directories(out);
  const std::string path = kvarc::fuzz::WriteInput(data, size, "input.uue");
  ArcHandle h;
  std::memset(&h, 0, sizeof h);
  if (kvArcOpenArch(&h, 1, path.c_str())) {
    ArcFindData find{};
    if (kvArcFindFirst(&h, &find) == ARC_STATUS_OK) {
      if (std::strlen(find.entry_name) > 290) __builtin_trap();
      kvArcExtract(&h, &find, out.c_str());
    }
  }
  kvArcCloseArch(&h);
  // Only the input and the output directory may exist in the scratch directory.
  for (const auto& e : fs::directory_iterator(scratch)) {
    const std::string name = e.path().filename().string();
    if (name != "input.uue" && name != "out") __builtin_trap();
  }
  for (const auto& e : fs::directory_iterator(out)) {
    if (!e.is_regular_file()) __builtin_trap();
  }
  kvarc::fuzz::Clear(out);
  return 0;
}
