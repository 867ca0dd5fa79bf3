// CRC-32 of the ZIP application note (section 4.4.7): reflected polynomial
// 0xEDB88320, register preset to all ones and inverted at the end.
//
// At run time the bytes go to Crc32Extend, which folds sixty-four bytes a
// step with carry-less multiplication where the processor has it and
// otherwise slices sixteen bytes a step through the tables below (which also
// take every tail). The check value and the slices are asserted at compile
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace kvarc {

namespace crc32_detail {
inline constexpr uint32_t kPolynomial = 0xEDB88320u;
// Slicing by sixteen: t[0] is the CRC of one byte; t[k] that of a byte
// followed by k zero bytes.
inline constexpr size_t kSlices = 16;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t k = 1; k < kSlices; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}
inline constexpr Tables kTables = MakeTables();

constexpr uint32_t ExtendBytewise(uint32_t state, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) state = kTables[0][(state ^ b) & 0xFF] ^ (state >> 8);
  return state;
}

constexpr uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Sixteen bytes a step: the register is folded into the first four, and each
// byte's table accounts for the bytes that follow it in the step.
constexpr uint32_t ExtendSliced(uint32_t state, std::span<const uint8_t> bytes) {
  const auto& t = kTables;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= kSlices; n -= kSlices, p += kSlices) {
    const uint32_t a = Load32(p) ^ state, b = Load32(p + 4), c = Load32(p + 8), d = Load32(p + 12);
    state = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
            t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
  }
  return ExtendBytewise(state, std::span(p, n));
}
}  // namespace crc32_detail

// Runs the register (not inverted) over bytes: the fastest way this processor
// offers.
uint32_t Crc32Extend(uint32_t state, std::span<const uint8_t> bytes);

// The same with the table slices alone, whatever the processor (the fallback,
// and what the carry-less path is tested against).
inline uint32_t Crc32ExtendSliced(uint32_t state, std::span<const uint8_t> bytes) {
  return crc32_detail::ExtendSliced(state, bytes);
}

// Running CRC-32: Update any number of times, then Value().
class Crc32 {
 public:
  constexpr void Update(std::span<const uint8_t> bytes) {
    if (std::is_constant_evaluated()) {
      state_ = crc32_detail::ExtendBytewise(state_, bytes);
    } else {
      state_ = Crc32Extend(state_, bytes);
    }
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
// The slices give what the bytes one at a time give, over steps and a tail.
constexpr bool SlicesAgree() {
  std::array<uint8_t, 3 * kSlices + 5> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return ExtendSliced(0xFFFFFFFFu, b) == ExtendBytewise(0xFFFFFFFFu, b);
}
static_assert(SlicesAgree(), "CRC-32 slice tables");
}  // namespace crc32_detail

}  // namespace kvarc
