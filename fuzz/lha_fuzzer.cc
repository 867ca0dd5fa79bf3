// The LHA reading path: open, list, and extract every listed entry (and one
// name that is not listed) through the library's interface. Inputs whose
// first byte is odd get a stored entry in front, so that type detection,
// which looks for an "-lh" method id in the first block, passes whatever
// methods the rest uses (lzs and lz5 archives have none): every decoder is
// reachable. Inputs whose first byte has bit 1 set are read wide, so that the
// methods of wide reading (lh6, lh7, pm0) are reached too. Nothing may be
// written outside the output directory.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_file.h"

namespace {

// A level-0 header of a stored member of one byte, and the byte: 105 bytes
// (its size byte, 102, must read as positive for the scan to take it).
std::vector<uint8_t> Lead() {
  constexpr size_t kNameLength = 80;
  std::vector<uint8_t> h(22 + kNameLength + 3, 'n');
  const uint8_t fields[22] = {0, 0, '-', 'l', 'h', '0', '-', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x21, 0x58, 0x20, 0,
                              kNameLength};
  std::copy(std::begin(fields), std::end(fields), h.begin());
  h[22 + kNameLength] = 0x00;  // CRC-16 of "x": 0x2200
  h[23 + kNameLength] = 0x22;
  h[24 + kNameLength] = 'x';
  h[0] = static_cast<uint8_t>(24 + kNameLength - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < 24 + kNameLength; ++i) sum = static_cast<uint8_t>(sum + h[i]);
  h[1] = sum;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> lead = Lead();
  const bool led = size > 0 && (data[0] & 1) != 0;
  const bool wide = size > 0 && (data[0] & 2) != 0;
  std::vector<uint8_t> file(size + (led ? lead.size() : 0));
  if (led) std::copy(lead.begin(), lead.end(), file.begin());
  if (size) std::copy(data, data + size, file.end() - static_cast<ptrdiff_t>(size));
  kvarc::fuzz::OpenListAndExtract(kvarc::fuzz::WriteInput(file.data(), file.size(), "input.lzh"), wide);
  kvarc::fuzz::CheckOutputsAndClear("input.lzh");
  return 0;
}
