#include "uue/uue_codec.h"

#include <cstring>

namespace kvarc {
namespace {

// A character's value: the grave accent is 0, every other character its code
// minus 32, in unsigned arithmetic, so values outside 0..63 wrap exactly as
// the bits fall when they are shifted into a group.
constexpr std::array<uint32_t, 256> MakeValues() {
  std::array<uint32_t, 256> v{};
  for (uint32_t c = 0; c < 256; ++c) v[c] = c == '`' ? 0u : c - 32u;
  return v;
}
constexpr std::array<uint32_t, 256> kValue = MakeValues();
static_assert(kValue['`'] == 0 && kValue[' '] == 0 && kValue['M'] == 45 && kValue['_'] == 63);

// Two characters for each 12-bit half of a group: half the lookups of one
// character at a time.
constexpr std::array<std::array<char, 2>, 4096> MakePairs() {
  std::array<std::array<char, 2>, 4096> p{};
  for (size_t v = 0; v < p.size(); ++v) p[v] = {kUueAlphabet[v >> 6], kUueAlphabet[v & 63]};
  return p;
}
constexpr std::array<std::array<char, 2>, 4096> kPairs = MakePairs();

// The base64 alphabet's values; kNotBase64 for other characters.
constexpr uint8_t kNotBase64 = 0xFF;
constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> v{};
  v.fill(kNotBase64);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return v;
}
constexpr std::array<uint8_t, 256> kBase64Value = MakeBase64Values();
static_assert(kBase64Value['A'] == 0 && kBase64Value['/'] == 63 && kBase64Value['='] == kNotBase64);

inline char* EncodeGroup(uint32_t b0, uint32_t b1, uint32_t b2, char* o) {
  const uint32_t g = b0 << 16 | b1 << 8 | b2;
  std::memcpy(o, kPairs[g >> 12].data(), 2);
  std::memcpy(o + 2, kPairs[g & 0xFFF].data(), 2);
  return o + 4;
}

}  // namespace

size_t UueEncodeLine(std::span<const uint8_t> bytes, std::span<char, kUueMaxEncodedLine> out) {
  const size_t n = bytes.size() > kUueBytesPerLine ? kUueBytesPerLine : bytes.size();
  const uint8_t* in = bytes.data();
  char* o = out.data();
  *o++ = kUueAlphabet[n];
  size_t i = 0;
  for (; i + 3 <= n; i += 3) o = EncodeGroup(in[i], in[i + 1], in[i + 2], o);
  // The last group is padded with zero bytes.
  if (i < n) o = EncodeGroup(in[i], i + 1 < n ? in[i + 1] : 0u, 0u, o);
  *o++ = '\r';
  *o++ = '\n';
  return static_cast<size_t>(o - out.data());
}

size_t UueDecodeLine(std::string_view line, std::span<uint8_t, kUueMaxDecodedBytes> out) {
  if (line.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  // Counts above 95 cannot come from a character the reader accepts.
  const uint32_t first = kValue[p[0]];
  const size_t count = first > kUueMaxLineBytes ? kUueMaxLineBytes : first;
  const size_t needed = (count + 2) / 3;
  const size_t carried = (line.size() - 1) / 4;
  const size_t groups = needed < carried ? needed : carried;
  ++p;
  uint8_t* o = out.data();
  for (size_t k = 0; k < groups; ++k, p += 4, o += 3) {
    const uint32_t g = kValue[p[0]] << 18 | kValue[p[1]] << 12 | kValue[p[2]] << 6 | kValue[p[3]];
    o[0] = static_cast<uint8_t>(g >> 16);
    o[1] = static_cast<uint8_t>(g >> 8);
    o[2] = static_cast<uint8_t>(g);
  }
  if (groups < needed) std::memset(o, 0, (needed - groups) * 3);
  return count;
}

size_t Base64Decoder::Decode(std::string_view text, std::span<uint8_t> out) {
  uint8_t* o = out.data();
  for (size_t i = 0; i < text.size() && !ended_; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t') continue;
    const uint8_t v = kBase64Value[c];
    if (v == kNotBase64) {
      // "=" pads the last group: two values give one byte, three give two.
      if (c == '=' && held_ >= 2) {
        *o++ = static_cast<uint8_t>(bits_ >> (held_ == 2 ? 4 : 10));
        if (held_ == 3) *o++ = static_cast<uint8_t>(bits_ >> 2);
      }
      ended_ = true;
      break;
    }
    bits_ = bits_ << 6 | v;
    if (++held_ == 4) {
      o[0] = static_cast<uint8_t>(bits_ >> 16);
      o[1] = static_cast<uint8_t>(bits_ >> 8);
      o[2] = static_cast<uint8_t>(bits_);
      o += 3;
      bits_ = 0;
      held_ = 0;
    }
  }
  return static_cast<size_t>(o - out.data());
}

}  // namespace kvarc
