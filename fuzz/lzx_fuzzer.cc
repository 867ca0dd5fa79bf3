// The LZX decoder directly. The input's first byte picks the window (2^15 to
// 2^21 bytes); then come records of a 16-bit frame size, a 16-bit count and
// that many compressed bytes, all little-endian: each record is one frame
// (sizes above 32768 must fail), and the size 0xFFFF resets the decoder (a
// new folder). Frames go in and out through heap blocks of exactly their
// size, so any read or write past them is caught. A failed frame keeps the
// decoder failing until the next reset; the window keeps what the frames
// decoded into it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cab/codec/lzx_decoder.h"

namespace {

struct Decoder {
  explicit Decoder(uint32_t bits) : window(kvarc::LzxDecoder::WindowSize(bits)), lzx(bits, window) {}
  std::vector<uint8_t> window;
  kvarc::LzxDecoder lzx;
};

// One decoder per window size for the whole run: a reset must make each
// input independent of the ones before.
kvarc::LzxDecoder& DecoderFor(uint32_t bits) {
  static std::array<std::unique_ptr<Decoder>, kvarc::kLzxMaxWindowBits - kvarc::kLzxMinWindowBits + 1> decoders;
  auto& d = decoders[bits - kvarc::kLzxMinWindowBits];
  if (!d) d = std::make_unique<Decoder>(bits);
  return d->lzx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t bits = kvarc::kLzxMinWindowBits + data[0] % 7;
  kvarc::LzxDecoder& lzx = DecoderFor(bits);
  lzx.Reset();
  size_t at = 1;
  while (size - at >= 4) {
    const uint32_t out_size = data[at] | uint32_t{data[at + 1]} << 8;
    size_t in_size = data[at + 2] | size_t{data[at + 3]} << 8;
    at += 4;
    if (in_size > size - at) in_size = size - at;
    if (out_size == 0xFFFF) {
      lzx.Reset();
    } else {
      const std::vector<uint8_t> in(data + at, data + at + in_size);
      std::vector<uint8_t> out(out_size);
      const bool was_failed = lzx.failed();
      const bool ok = lzx.DecodeFrame(in, out);
      if (ok && (was_failed || out_size > kvarc::kLzxFrameSize)) std::abort();
      if (ok == lzx.failed()) std::abort();
    }
    at += in_size;
  }
  return 0;
}
