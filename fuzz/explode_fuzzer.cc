// Explode: the input's first bytes give the general purpose flags and the
// stated size, the rest is the member. The output may pass the stated size
// by one match at most, and decoding never runs far past the member's end.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "support/codec_io.h"
#include "support/member_source.h"
#include "zip/explode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static auto* window = new std::array<uint8_t, kvarc::kExplodeWindowSize>();
  const auto flags = static_cast<uint16_t>(data[0] & 0x06);
  const uint32_t stated = (uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3]) << (data[0] >> 4);
  const std::span<const uint8_t> member(data + 4, size - 4);
  kvarc::testing::MemberSource in(member);
  kvarc::testing::CountingSink out(kvarc::kExplodeWindowSize);
  const kvarc::ExplodeOutcome r =
      kvarc::Explode(flags, static_cast<uint32_t>(member.size()), stated, in, out, *window);
  if (r.result == kvarc::ExplodeResult::kOk || r.result == kvarc::ExplodeResult::kNotExact) {
    Check(out.total <= uint64_t{stated} + 321);
  } else {
    Check(out.total == 0);
  }
  Check(!out.oversized);
  if (r.result == kvarc::ExplodeResult::kOk) Check(in.Unconsumed() >= 0);
  // Three tree descriptions and one code past the end at the most.
  Check(in.past_end() <= 3 * 257 + 8);
  return 0;
}
