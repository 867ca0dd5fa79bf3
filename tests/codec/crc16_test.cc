#include "util/crc16.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kvarc {
namespace {

// The CRC bit by bit, as its definition reads.
uint16_t BitwiseCrc16(const std::vector<uint8_t>& bytes) {
  uint16_t c = 0;
  for (const uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
  }
  return c;
}

// Every length around the eight-byte step, given whole and in random pieces.
TEST(Crc16, MatchesTheBitwiseDefinitionInAnyPieces) {
  std::mt19937 rng(16);
  for (size_t n = 0; n < 300; ++n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const uint16_t expected = BitwiseCrc16(bytes);
    ASSERT_EQ(ComputeCrc16(bytes), expected) << n;
    Crc16 crc;
    size_t at = 0;
    while (at < n) {
      const size_t piece = std::min<size_t>(n - at, rng() % 20);
      crc.Update(std::span<const uint8_t>(bytes.data() + at, piece));
      at += piece;
    }
    ASSERT_EQ(crc.Value(), expected) << n;
  }
  EXPECT_EQ(ComputeCrc16({}), 0) << "the register starts at 0 and is not inverted";
}

}  // namespace
}  // namespace kvarc
