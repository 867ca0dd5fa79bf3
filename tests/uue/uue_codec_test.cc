// The line codec on its own: every line length, both ways.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "uue/uue_codec.h"

namespace kvarc {
namespace {

TEST(UueCodec, EveryLineLengthDecodesBack) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(45);
  for (size_t n = 1; n <= kUueBytesPerLine; ++n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    std::array<char, kUueMaxEncodedLine> encoded{};
    const size_t length = UueEncodeLine(bytes, encoded);
    const std::string line(encoded.data(), length);
    // One count character, four characters for each group of three bytes begun, and two for the
    // line end: n = 1 gives 7, n = 45 gives 63.
    ASSERT_EQ(length, 1 + (n + 2) / 3 * 4 + 2) << n;
    ASSERT_EQ(line.substr(length - 2), "\r\n") << n;
    for (size_t i = 0; i + 2 < length; ++i) {
      // The alphabet: "!" to "_" and the grave accent, never a space.
      EXPECT_TRUE(line[i] > ' ' && line[i] <= '`') << n << " at " << i;
    }
    std::array<uint8_t, kUueMaxDecodedBytes> decoded{};
    // The decoder gets the line without its "\r\n" and returns the count from the first character.
    ASSERT_EQ(UueDecodeLine(std::string_view(line).substr(0, length - 2), decoded), n);
    EXPECT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.begin() + static_cast<long>(n)), bytes)
        << n;
  }
}

TEST(UueCodec, MoreThanALineIsNotTaken) {
  const std::vector<uint8_t> bytes(kUueBytesPerLine + 10, 0xFF);
  std::array<char, kUueMaxEncodedLine> encoded{};
  // The ten extra bytes are left for the caller: the count is 'M', 77 - 32 = 45.
  EXPECT_EQ(UueEncodeLine(bytes, encoded), kUueMaxEncodedLine);
  EXPECT_EQ(encoded[0], 'M');
}

TEST(UueCodec, CountsBeyondTheCharactersGiveZeros) {
  // "~" announces 94 bytes; the line carries three.
  std::array<uint8_t, kUueMaxDecodedBytes> decoded;
  // Filled with another value first, so the zeros found below must come from the decoder.
  decoded.fill(0xAA);
  ASSERT_EQ(UueDecodeLine("~86)C", decoded), 94u);
  EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + 3), "abc");
  for (size_t i = 3; i < 94; ++i) EXPECT_EQ(decoded[i], 0) << i;
}

}  // namespace
}  // namespace kvarc
