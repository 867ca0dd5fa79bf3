// The CRC-32 every part of the library uses: known values, and zlib's crc32
// over lengths that cross every step of the fast paths, at every alignment,
// in one call and in pieces.
#include "util/crc32.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace kvarc {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

uint32_t Zlib(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

TEST(Crc32, KnownValues) {
  const struct Case {
    std::string_view text;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ComputeCrc32(Bytes(c.text)), c.crc);
    EXPECT_EQ(~Crc32ExtendSliced(0xFFFFFFFFu, Bytes(c.text)), c.crc);
  }
  // Long runs, through the folding path where the processor has one.
  const std::vector<uint8_t> zeros(1 << 20, 0), ones(1 << 20, 0xFF);
  EXPECT_EQ(ComputeCrc32(zeros), 0xA738EA1Cu);
  EXPECT_EQ(ComputeCrc32(ones), Zlib(ones));
}

TEST(Crc32, AgreesWithZlibOverLengthsAlignmentsAndPieces) {
  std::mt19937 rng(20270105);
  std::vector<uint8_t> buf(70000);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);  // every tail and every first fold
  for (int i = 0; i < 200; ++i) lengths.push_back(std::uniform_int_distribution<size_t>(300, 65536)(rng));
  for (const size_t n : lengths) {
    for (size_t align = 0; align < 16; align += (n < 300 ? 1 : 5)) {
      const std::span<const uint8_t> data(buf.data() + align, n);
      SCOPED_TRACE(testing::Message() << n << " bytes at " << align);
      const uint32_t want = Zlib(data);
      ASSERT_EQ(ComputeCrc32(data), want);
      ASSERT_EQ(~Crc32ExtendSliced(0xFFFFFFFFu, data), want);
      // In two pieces cut anywhere, the running value carries across.
      const size_t cut = n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n)(rng);
      Crc32 running;
      running.Update(data.first(cut));
      running.Update(data.subspan(cut));
      ASSERT_EQ(running.Value(), want);
    }
  }
}

}  // namespace
}  // namespace kvarc
