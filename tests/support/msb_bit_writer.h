// Writes hand-made streams whose fields start at the most significant bit
// (LHA, LZX, Quantum), as bytes or as 16-bit little-endian words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kvarc::testing {

class MsbBitWriter {
 public:
  // The low `count` bits of value, highest first (a field or a prefix code).
  MsbBitWriter& Bits(uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) Bit((value >> i) & 1);
    return *this;
  }
  MsbBitWriter& Bit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    if (bit) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> used_));
    used_ = (used_ + 1) & 7;
    return *this;
  }
  size_t bit_size() const { return bytes_.size() * 8 - (used_ ? 8 - used_ : 0); }
  // The bits as bytes, the last one padded with zero bits.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // The bits as 16-bit words, each stored little-endian, the last one padded
  // with zero bits.
  std::vector<uint8_t> le16_words() const {
    std::vector<uint8_t> out = bytes_;
    if (out.size() % 2 != 0) out.push_back(0);
    for (size_t i = 0; i < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  unsigned used_ = 0;
};

}  // namespace kvarc::testing
