// Unshrink: the input's first byte gives the stated size (as a power of
// two), the rest is the member. The output may pass the stated size by one
// string at most.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "support/codec_io.h"
#include "support/member_source.h"
#include "zip/unshrink.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto* work = new kvarc::UnshrinkWorkArea();
  const uint32_t stated = data[0] >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << data[0]) - 1;
  kvarc::testing::MemberSource in(std::span<const uint8_t>(data + 1, size - 1));
  kvarc::testing::CountingSink out(kvarc::kUnshrinkOutputSize);
  kvarc::Unshrink(stated, in, out, *work);
  if (out.oversized || out.total > uint64_t{stated} + kvarc::kUnshrinkCodes + 1) std::abort();
  return 0;
}
