// Inflate, MSZIP setting: one byte range into a window whose end holds the
// previous block's history. The stream is decoded with the full limit and
// with a limit taken from the input: a smaller limit must stop exactly
// there (or where the full run stopped) with the same bytes written.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "deflate/inflate_decoder.h"

namespace {

using Window = std::array<uint8_t, kvarc::kInflateWindowSize>;

void Check(bool ok) {
  if (!ok) std::abort();
}

void History(Window& w, uint8_t seed) {
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 31 + seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static auto* decoder = new kvarc::MszipInflateDecoder();
  static auto* full_window = new Window();
  static auto* limited_window = new Window();
  const size_t limit = (size_t{data[0]} << 8 | data[1]) % (kvarc::kInflateWindowSize + 1);
  const uint8_t seed = data[2];
  // An exact-size copy of the block, so that a read past it is caught.
  const size_t n = size - 3;
  auto input = std::make_unique<uint8_t[]>(n);
  std::copy_n(data + 3, n, input.get());
  const std::span<const uint8_t> block(input.get(), n);

  History(*full_window, seed);
  const kvarc::MszipInflateOutcome full = decoder->Decode(block, *full_window, kvarc::kInflateWindowSize);
  Check(full.produced <= kvarc::kInflateWindowSize);

  History(*limited_window, seed);
  const kvarc::MszipInflateOutcome limited = decoder->Decode(block, *limited_window, limit);
  Check(limited.produced <= limit);
  if (limited.produced < limit) {
    // Stopped before the limit: where the full run stopped, the same way.
    Check(limited.result == full.result && limited.produced == full.produced);
  } else {
    Check(limited.result == kvarc::MszipInflateResult::kOk);
  }
  Check(std::equal(limited_window->begin(), limited_window->begin() + static_cast<ptrdiff_t>(limited.produced),
                   full_window->begin()));
  return 0;
}
