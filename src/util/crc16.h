// CRC-16 of LHA archives (headers and member data): reflected polynomial
// 0xA001 (x^16 + x^15 + x^2 + 1), register starting at 0, no final inversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvarc {

namespace crc16_detail {
// t[0]: one byte; t[k]: a byte followed by k zero bytes, for eight bytes a step.
constexpr std::array<std::array<uint16_t, 256>, 8> MakeTables() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xA001u ^ (c >> 1) : c >> 1;
    t[0][n] = static_cast<uint16_t>(c);
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t k = 1; k < 8; ++k) {
      t[k][n] = static_cast<uint16_t>((t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF]);
    }
  }
  return t;
}
inline constexpr auto kTables = MakeTables();
}  // namespace crc16_detail

// Running CRC-16: Update any number of times, then Value().
class Crc16 {
 public:
  constexpr void Update(std::span<const uint8_t> bytes) {
    const auto& t = crc16_detail::kTables;
    uint32_t c = state_;
    size_t i = 0;
    // Eight bytes per step: the register meets the first two, the other six
    // enter through the tables of their distance from the end.
    for (; i + 8 <= bytes.size(); i += 8) {
      c ^= uint32_t{bytes[i]} | (uint32_t{bytes[i + 1]} << 8);
      c = t[7][c & 0xFF] ^ t[6][c >> 8] ^ t[5][bytes[i + 2]] ^ t[4][bytes[i + 3]] ^ t[3][bytes[i + 4]] ^
          t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
    }
    for (; i < bytes.size(); ++i) c = t[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    state_ = static_cast<uint16_t>(c);
  }
  constexpr uint16_t Value() const { return state_; }

 private:
  uint16_t state_ = 0;
};

constexpr uint16_t ComputeCrc16(std::span<const uint8_t> bytes) {
  Crc16 crc;
  crc.Update(bytes);
  return crc.Value();
}

namespace crc16_detail {
// The CRC of a text, given whole or a byte at a time.
constexpr uint16_t Check(std::string_view text, bool bytewise) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < text.size(); ++i) b[i] = static_cast<uint8_t>(text[i]);
  Crc16 crc;
  if (bytewise) {
    for (size_t i = 0; i < text.size(); ++i) crc.Update(std::span<const uint8_t>(b.data() + i, 1));
  } else {
    crc.Update(std::span<const uint8_t>(b.data(), text.size()));
  }
  return crc.Value();
}
// The catalogued check value, both ways (whole, it takes one eight-byte step).
static_assert(Check("123456789", false) == 0xBB3D, "CRC-16 check value");
static_assert(Check("123456789", true) == 0xBB3D, "CRC-16 check value, a byte at a time");
static_assert(Check("The quick brown fox jumps", false) == Check("The quick brown fox jumps", true),
              "CRC-16 eight-byte steps");
}  // namespace crc16_detail

}  // namespace kvarc
