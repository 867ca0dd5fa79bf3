// The encoder's bit writer: codes go in least significant bit first (RFC 1951
// section 3.1.1) and leave through a 1024-byte staging buffer, so the output
// stream sees few, large writes.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "deflate/deflate_stream.h"

namespace kvarc::deflate {

class DeflateBitWriter {
 public:
  static constexpr size_t kStagingBytes = 1024;

  // Empties the bit buffer and the staging buffer and attaches the stream.
  void Attach(DeflateOutput& out) noexcept;

  // Appends the low `bits` bits of `value` (bits <= 16; value < 2^bits).
  void SendBits(uint32_t value, int bits) noexcept {
    assert(bits <= 16 && (value >> bits) == 0);
    bit_buf_ |= uint64_t{value} << bit_count_;
    bit_count_ += bits;
    if (bit_count_ >= 32) {
      PutWord(static_cast<uint32_t>(bit_buf_));
      bit_buf_ >>= 32;
      bit_count_ -= 32;
    }
  }

  // Pads the bits sent so far with zero bits to a whole byte.
  void AlignToByte() noexcept;
  // Aligns, then hands everything staged to the stream.
  void Flush() noexcept;
  // Aligns and writes `bytes` straight to the stream after what is staged.
  void WriteBytes(std::span<const uint8_t> bytes) noexcept;

  // True once a write of the stream has failed; nothing is written after that.
  bool failed() const noexcept { return failed_; }
  // Bytes the stream has accepted since Attach.
  uint64_t bytes_written() const noexcept { return bytes_written_; }
  DeflateOutput* output() const noexcept { return out_; }

 private:
  void PutWord(uint32_t word) noexcept {
    if (fill_ + 4 <= kStagingBytes) {
      staging_[fill_] = static_cast<uint8_t>(word);
      staging_[fill_ + 1] = static_cast<uint8_t>(word >> 8);
      staging_[fill_ + 2] = static_cast<uint8_t>(word >> 16);
      staging_[fill_ + 3] = static_cast<uint8_t>(word >> 24);
      fill_ += 4;
      if (fill_ == kStagingBytes) WriteStaging();
      return;
    }
    for (int i = 0; i < 4; ++i) PutByte(static_cast<uint8_t>(word >> (8 * i)));
  }
  void PutByte(uint8_t byte) noexcept {
    staging_[fill_++] = byte;
    if (fill_ == kStagingBytes) WriteStaging();
  }
  void WriteStaging() noexcept;
  void WriteToStream(std::span<const uint8_t> bytes) noexcept;

  DeflateOutput* out_ = nullptr;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;  // below 32 between calls
  size_t fill_ = 0;
  bool failed_ = false;
  uint64_t bytes_written_ = 0;
  std::array<uint8_t, kStagingBytes> staging_{};
};

}  // namespace kvarc::deflate
