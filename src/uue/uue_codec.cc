#include "uue/uue_codec.h"

namespace kvarc {
namespace {

constexpr uint32_t ValueOf(unsigned char c) { return c == '`' ? 0u : static_cast<uint32_t>(c) - 32u; }

}  // namespace

size_t UueEncodeLine(std::span<const uint8_t> bytes, std::span<char, kUueMaxEncodedLine> out) {
  const size_t n = bytes.size() > kUueBytesPerLine ? kUueBytesPerLine : bytes.size();
  size_t o = 0;
  out[o++] = kUueAlphabet[n];
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = bytes[i];
    const uint32_t b1 = i + 1 < n ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? bytes[i + 2] : 0;
    const uint32_t g = b0 << 16 | b1 << 8 | b2;
    out[o++] = kUueAlphabet[(g & 0xFC0000) >> 18];
    out[o++] = kUueAlphabet[(g & 0x03F000) >> 12];
    out[o++] = kUueAlphabet[(g & 0x000FC0) >> 6];
    out[o++] = kUueAlphabet[g & 0x00003F];
  }
  out[o++] = '\r';
  out[o++] = '\n';
  return o;
}

UueDecodedLine UueDecodeLine(std::string_view line) {
  UueDecodedLine out;
  if (line.empty()) return out;
  const auto first = static_cast<unsigned char>(line[0]);
  // Counts above 95 cannot come from a character the reader accepts.
  const uint32_t count = ValueOf(first);
  out.count = count > kUueMaxLineBytes ? kUueMaxLineBytes : count;
  size_t o = 0;
  for (size_t i = 1; i + 4 <= line.size() && o + 3 <= out.bytes.size(); i += 4) {
    // Unsigned arithmetic: values outside 0..63 wrap exactly as the bits fall.
    const uint32_t g = ValueOf(static_cast<unsigned char>(line[i])) << 18 |
                       ValueOf(static_cast<unsigned char>(line[i + 1])) << 12 |
                       ValueOf(static_cast<unsigned char>(line[i + 2])) << 6 |
                       ValueOf(static_cast<unsigned char>(line[i + 3]));
    out.bytes[o++] = static_cast<uint8_t>(g >> 16);
    out.bytes[o++] = static_cast<uint8_t>(g >> 8);
    out.bytes[o++] = static_cast<uint8_t>(g);
  }
  return out;
}

}  // namespace kvarc
