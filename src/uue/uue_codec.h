// The uuencoding of one line.
//
// Alphabet: value 0 is the grave accent (code 96); values 1 to 63 are the
// characters of codes 33 to 95. A line is the character for its byte count
// (1 to 45), four characters for each group of three bytes (the last group
// padded with zero bytes), and "\r\n".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvarc {

inline constexpr size_t kUueBytesPerLine = 45;
// Count character, 60 data characters, "\r\n".
inline constexpr size_t kUueMaxEncodedLine = 1 + kUueBytesPerLine / 3 * 4 + 2;
// The most a line can announce: a count character of 127 announces 95 bytes.
inline constexpr size_t kUueMaxLineBytes = 127 - 32;
// Room for the largest count in whole groups of three.
inline constexpr size_t kUueMaxDecodedBytes = (kUueMaxLineBytes + 2) / 3 * 3;

constexpr std::array<char, 64> MakeUueAlphabet() {
  std::array<char, 64> a{};
  a[0] = '`';
  for (int v = 1; v < 64; ++v) a[static_cast<size_t>(v)] = static_cast<char>(32 + v);
  return a;
}
inline constexpr std::array<char, 64> kUueAlphabet = MakeUueAlphabet();
static_assert(kUueAlphabet[1] == '!' && kUueAlphabet[63] == '_');

// Encodes 1 to 45 bytes (more are not taken) into out; answers the number of
// characters written.
size_t UueEncodeLine(std::span<const uint8_t> bytes, std::span<char, kUueMaxEncodedLine> out);

// Decodes one line (without its line end) into out and answers its count, the
// first character's value (0 for the grave accent or a space; at most 95).
// The first count bytes of out are the line's bytes: each group of four
// characters after the first gives three, with the characters' values taken
// whole, not masked to six bits; characters past those the count needs, and a
// shorter trailing group, are ignored; bytes the count announces beyond what
// the characters carry are zeros.
size_t UueDecodeLine(std::string_view line, std::span<uint8_t, kUueMaxDecodedBytes> out);

// The base64 of RFC 4648 section 4, as a "begin-base64" section carries it:
// lines of the alphabet's characters, each four giving three bytes, a group
// free to run on into the next line, and "=" padding the last group. Spaces
// and tabs are skipped.
class Base64Decoder {
 public:
  // The most bytes Decode writes for n characters.
  static constexpr size_t Bound(size_t n) { return n / 4 * 3 + 3; }

  // Decodes the characters of text into out (Bound(text.size()) bytes at
  // least) and answers the bytes written. The data ends at a "=" (the bytes
  // of its group come out) or at a character outside the alphabet (before
  // it, the partial group dropped); ended() tells, and later calls write
  // nothing.
  size_t Decode(std::string_view text, std::span<uint8_t> out);
  bool ended() const { return ended_; }

 private:
  uint32_t bits_ = 0;     // the values of the group so far, 6 bits each
  unsigned held_ = 0;     // how many: 0 to 3
  bool ended_ = false;
};

}  // namespace kvarc
