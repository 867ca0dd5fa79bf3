// Constant tables of the deflate format (RFC 1951 sections 3.2.5 to 3.2.7),
// built at compile time so that no caller can see a half-built table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/prefix_code_builder.h"

namespace kvarc::deflate {

inline constexpr uint32_t kMinMatch = 3;
inline constexpr uint32_t kMaxMatch = 258;

inline constexpr int kLiteralCount = 256;
inline constexpr int kEndOfBlock = 256;
inline constexpr int kLengthCodeCount = 29;
// Literal/length symbols that can occur (0-285); the fixed code defines 288.
inline constexpr int kLitLenSymbols = kLiteralCount + 1 + kLengthCodeCount;
inline constexpr int kFixedLitLenSymbols = 288;
inline constexpr int kDistanceSymbols = 30;
inline constexpr int kCodeLengthSymbols = 19;

inline constexpr int kMaxCodeBits = 15;        // literal/length and distance codes
inline constexpr int kMaxCodeLengthBits = 7;   // the code-length code

// Code-length symbols 16 (repeat previous), 17 (short run of zeros), 18 (long run of zeros).
inline constexpr int kRepeatPrevious = 16;
inline constexpr int kRepeatZeroShort = 17;
inline constexpr int kRepeatZeroLong = 18;

// Block types, as the 2-bit BTYPE field holds them (section 3.2.3).
enum class BlockType : uint32_t { kStored = 0, kFixed = 1, kDynamic = 2 };

inline constexpr std::array<uint8_t, kLengthCodeCount> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<uint8_t, kDistanceSymbols> kDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::array<uint8_t, kCodeLengthSymbols> kCodeLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// The order in which the code-length code lengths are sent (section 3.2.7).
inline constexpr std::array<uint8_t, kCodeLengthSymbols> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace tables_detail {

// Base of each length code, as match length - 3. Code 28 stands for 258 alone,
// although 227 + 31 would also be reachable from code 27.
constexpr std::array<uint8_t, kLengthCodeCount> MakeLengthBase() {
  std::array<uint8_t, kLengthCodeCount> base{};
  uint32_t length = 0;
  for (int code = 0; code < kLengthCodeCount - 1; ++code) {
    base[static_cast<size_t>(code)] = static_cast<uint8_t>(length);
    length += 1u << kLengthExtraBits[static_cast<size_t>(code)];
  }
  base[kLengthCodeCount - 1] = static_cast<uint8_t>(kMaxMatch - kMinMatch);
  return base;
}

// Base of each distance code, as distance - 1.
constexpr std::array<uint16_t, kDistanceSymbols> MakeDistanceBase() {
  std::array<uint16_t, kDistanceSymbols> base{};
  uint32_t distance = 0;
  for (int code = 0; code < kDistanceSymbols; ++code) {
    base[static_cast<size_t>(code)] = static_cast<uint16_t>(distance);
    distance += 1u << kDistanceExtraBits[static_cast<size_t>(code)];
  }
  return base;
}

}  // namespace tables_detail

inline constexpr std::array<uint8_t, kLengthCodeCount> kLengthBase = tables_detail::MakeLengthBase();
inline constexpr std::array<uint16_t, kDistanceSymbols> kDistanceBase =
    tables_detail::MakeDistanceBase();
static_assert(kLengthBase[8] == 8 && kLengthBase[27] == 224 && kLengthBase[28] == 255);
static_assert(kDistanceBase[4] == 4 && kDistanceBase[29] == 24576);

namespace tables_detail {

// Match length - 3 (0-255) to its length code (0-28).
constexpr std::array<uint8_t, 256> MakeLengthCode() {
  std::array<uint8_t, 256> map{};
  for (int code = 0; code < kLengthCodeCount - 1; ++code) {
    const uint32_t first = kLengthBase[static_cast<size_t>(code)];
    const uint32_t count = 1u << kLengthExtraBits[static_cast<size_t>(code)];
    for (uint32_t n = 0; n < count && first + n < 256; ++n) {
      map[first + n] = static_cast<uint8_t>(code);
    }
  }
  map[255] = kLengthCodeCount - 1;
  return map;
}

// Distance - 1 to its code, in two halves: entries 0-255 for distances up to
// 256, entries 256-511 for the larger ones by (distance - 1) >> 7.
constexpr std::array<uint8_t, 512> MakeDistanceCode() {
  std::array<uint8_t, 512> map{};
  for (int code = 0; code < kDistanceSymbols; ++code) {
    const uint32_t first = kDistanceBase[static_cast<size_t>(code)];
    const uint32_t count = 1u << kDistanceExtraBits[static_cast<size_t>(code)];
    for (uint32_t n = 0; n < count; ++n) {
      const uint32_t d = first + n;
      if (d < 256) {
        map[d] = static_cast<uint8_t>(code);
      } else {
        map[256 + (d >> 7)] = static_cast<uint8_t>(code);
      }
    }
  }
  return map;
}

}  // namespace tables_detail

inline constexpr std::array<uint8_t, 256> kLengthCode = tables_detail::MakeLengthCode();
inline constexpr std::array<uint8_t, 512> kDistanceCode = tables_detail::MakeDistanceCode();
static_assert(kLengthCode[0] == 0 && kLengthCode[8] == 8 && kLengthCode[254] == 27 &&
              kLengthCode[255] == 28);
static_assert(kDistanceCode[4] == 4 && kDistanceCode[256 + (32767 >> 7)] == 29);

// Length code of a match length - 3 (0-255).
constexpr int LengthCode(uint32_t length_minus_3) { return kLengthCode[length_minus_3 & 0xFF]; }
// Distance code of a distance - 1 (0-32767).
constexpr int DistanceCode(uint32_t distance_minus_1) {
  return distance_minus_1 < 256 ? kDistanceCode[distance_minus_1]
                                : kDistanceCode[256 + ((distance_minus_1 >> 7) & 0xFF)];
}

// Codes are stored ready to be sent least significant bit first (section
// 3.1.1), reversed.
using kvarc::ReverseBits;

// A code table: per symbol its bit-reversed code and its length.
template <size_t N>
struct CodeTable {
  std::array<uint16_t, N> code{};
  std::array<uint8_t, N> length{};
};

// Canonical codes from code lengths (section 3.2.2).
template <size_t N>
constexpr CodeTable<N> MakeCanonicalCodes(const std::array<uint8_t, N>& lengths) {
  CodeTable<N> table{};
  std::array<uint32_t, kMaxCodeBits + 2> count{};
  for (uint8_t len : lengths) ++count[len];
  count[0] = 0;
  std::array<uint32_t, kMaxCodeBits + 2> next{};
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + count[static_cast<size_t>(bits - 1)]) << 1;
    next[static_cast<size_t>(bits)] = code;
  }
  for (size_t n = 0; n < N; ++n) {
    const int len = lengths[n];
    table.length[n] = lengths[n];
    if (len != 0) {
      table.code[n] = static_cast<uint16_t>(ReverseBits(next[static_cast<size_t>(len)]++, len));
    }
  }
  return table;
}

namespace tables_detail {

constexpr std::array<uint8_t, kFixedLitLenSymbols> FixedLitLenLengths() {
  std::array<uint8_t, kFixedLitLenSymbols> len{};
  for (size_t n = 0; n < kFixedLitLenSymbols; ++n) {
    len[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
  }
  return len;
}

constexpr std::array<uint8_t, kDistanceSymbols> FixedDistanceLengths() {
  std::array<uint8_t, kDistanceSymbols> len{};
  for (auto& l : len) l = 5;
  return len;
}

}  // namespace tables_detail

// The fixed codes of section 3.2.6.
inline constexpr CodeTable<kFixedLitLenSymbols> kFixedLitLenCodes =
    MakeCanonicalCodes(tables_detail::FixedLitLenLengths());
inline constexpr CodeTable<kDistanceSymbols> kFixedDistanceCodes =
    MakeCanonicalCodes(tables_detail::FixedDistanceLengths());
// Literal 0 is 00110000 (sent reversed), end of block 0000000, symbol 280 11000000.
static_assert(kFixedLitLenCodes.code[0] == 0x0C && kFixedLitLenCodes.length[0] == 8);
static_assert(kFixedLitLenCodes.code[256] == 0 && kFixedLitLenCodes.length[256] == 7);
static_assert(kFixedLitLenCodes.code[280] == 0x03 && kFixedLitLenCodes.code[144] == 0x13);
static_assert(kFixedDistanceCodes.code[1] == 0x10 && kFixedDistanceCodes.length[29] == 5);

}  // namespace kvarc::deflate
