// CRC-32 of the ZIP application note (section 4.4.7): reflected polynomial
// 0xEDB88320, register preset to all ones and inverted at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvarc {

namespace crc32_detail {
constexpr std::array<std::array<uint32_t, 256>, 4> MakeTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t k = 1; k < 4; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}
inline constexpr auto kTables = MakeTables();
}  // namespace crc32_detail

// Running CRC-32: Update any number of times, then Value().
class Crc32 {
 public:
  constexpr void Update(std::span<const uint8_t> bytes) {
    const auto& t = crc32_detail::kTables;
    uint32_t c = state_;
    size_t i = 0;
    // Four bytes per step (slicing by four).
    for (; i + 4 <= bytes.size(); i += 4) {
      c ^= uint32_t{bytes[i]} | (uint32_t{bytes[i + 1]} << 8) | (uint32_t{bytes[i + 2]} << 16) |
           (uint32_t{bytes[i + 3]} << 24);
      c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
    }
    for (; i < bytes.size(); ++i) c = t[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    state_ = c;
  }
  constexpr uint32_t Value() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

constexpr uint32_t ComputeCrc32(std::span<const uint8_t> bytes) {
  Crc32 crc;
  crc.Update(bytes);
  return crc.Value();
}

namespace crc32_detail {
constexpr uint32_t Check() {
  constexpr std::string_view text = "123456789";
  std::array<uint8_t, 9> b{};
  for (size_t i = 0; i < text.size(); ++i) b[i] = static_cast<uint8_t>(text[i]);
  return ComputeCrc32(b);
}
static_assert(Check() == 0xCBF43926u, "CRC-32 check value");
}  // namespace crc32_detail

}  // namespace kvarc
