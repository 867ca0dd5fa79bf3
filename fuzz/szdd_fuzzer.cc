// The SZDD expander: header and data from the input, fed in pieces whose
// sizes come from the input too. Output never exceeds the stated length.
#include <cstdint>
#include <cstring>

#include "host/szdd_expander.h"

namespace {

class CountingSink final : public kvarc::ByteSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    total += bytes.size();
    return true;
  }
  uint64_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::span<const uint8_t> input(data + 1, size - 1);
  kvarc::host::SzddHeader header = kvarc::host::ParseSzddHeader(input);
  if (header.kind != kvarc::host::SzddKind::kSzdd) {
    header.expanded_length = input.size() >= 4 ? uint32_t{input[0]} | uint32_t{input[1]} << 8 : 0;
  }
  // Keep the stated length small so runs stay fast.
  header.expanded_length &= 0xFFFFF;
  const auto body = input.size() > kvarc::host::kSzddHeaderSize
                        ? input.subspan(kvarc::host::kSzddHeaderSize)
                        : std::span<const uint8_t>();
  kvarc::host::SzddExpander expander(header.expanded_length);
  if (!expander.Init()) return 0;
  CountingSink sink;
  for (size_t i = 0; i < body.size(); i += piece) {
    expander.Feed(body.subspan(i, std::min(piece, body.size() - i)), sink);
  }
  const auto result = expander.Finish(sink);
  if (sink.total > header.expanded_length) __builtin_trap();
  if (result == kvarc::host::SzddExpander::Result::kOk && sink.total != header.expanded_length) {
    __builtin_trap();
  }
  return 0;
}
