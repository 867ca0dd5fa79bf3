// Little-endian loads and stores with one bounds rule: a field that does not lie
// wholly inside the span is never read (the loaders answer 0 and the caller's
// length check is what decides; see CheckedLe*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kvarc {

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

}  // namespace kvarc
