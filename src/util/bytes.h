// Little-endian loads and stores with one bounds rule: a field that does not lie
// wholly inside the span is never read (the loaders answer 0 and the caller's
// length check is what decides; see CheckedLe*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#if defined(_MSC_VER) && !defined(__clang__)
#include <stdlib.h>
#endif

namespace kvarc {

// The bytes of a 64-bit word in reverse order: one instruction with the
// compiler's built-in where it has one, shifts elsewhere.
constexpr uint64_t ByteSwap64(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
#if defined(_MSC_VER)
  if (!std::is_constant_evaluated()) return _byteswap_uint64(v);
#endif
  v = ((v & 0x00FF00FF00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFu);
  v = ((v & 0x0000FFFF0000FFFFu) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFu);
  return (v << 32) | (v >> 32);
#endif
}
static_assert(ByteSwap64(0x0102030405060708u) == 0x0807060504030201u);

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

// Unchecked forms for records whose length was checked once, as a whole.
constexpr uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
constexpr uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

constexpr uint64_t LoadLe64(const uint8_t* p) { return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32; }

// Record-field forms: the offset and width are checked against the span.
constexpr std::optional<uint16_t> LoadLe16(ByteSpan bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
  return LoadLe16(bytes.data() + offset);
}
constexpr std::optional<uint32_t> LoadLe32(ByteSpan bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  return LoadLe32(bytes.data() + offset);
}

constexpr void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
constexpr void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace kvarc
