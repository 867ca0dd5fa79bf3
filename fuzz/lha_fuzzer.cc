// The LHA reading path: open, list, and extract every listed entry (and one
// name that is not listed) through the library's interface. Inputs whose
// first byte is odd get a stored entry in front, so that type detection,
// which looks for an "-lh" method id in the first block, passes whatever
// methods the rest uses (lzs and lz5 archives have none): every decoder is
// reachable. Nothing may be written outside the output directory.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_file.h"

namespace {

// A level-0 header of a stored member of one byte ("lead"), and the byte:
// 150 bytes in all with its name, so that detection does not find the file
// too small.
std::vector<uint8_t> Lead() {
  const std::string name(120, 'n');
  std::vector<uint8_t> h = {0, 0, '-', 'l', 'h', '0', '-', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x21, 0x58, 0x20, 0,
                            static_cast<uint8_t>(name.size())};
  h.insert(h.end(), name.begin(), name.end());
  h.push_back(0x00);  // CRC-16 of "x": 0x2200
  h.push_back(0x22);
  h[0] = static_cast<uint8_t>(h.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum = static_cast<uint8_t>(sum + h[i]);
  h[1] = sum;
  h.push_back('x');
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> lead = Lead();
  std::vector<uint8_t> file;
  if (size > 0 && (data[0] & 1) != 0) file = lead;
  file.insert(file.end(), data, data + size);
  kvarc::fuzz::OpenListAndExtract(kvarc::fuzz::WriteInput(file.data(), file.size(), "input.lzh"));
  kvarc::fuzz::CheckOutputsAndClear("input.lzh");
  return 0;
}
