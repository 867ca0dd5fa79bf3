// The encoders' bit writer: fields and codes go in in either bit order and
// leave through a 1024-byte staging buffer, so the sink sees few, large
// writes.
//
//   kLsbFirst (deflate, RFC 1951 section 3.1.1): a field's lowest bit first,
//             bytes filled from their least significant bit.
//   kMsbFirst (LHA): a field's highest bit first, bytes filled from their
//             most significant bit.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/huffman_table.h"
#include "util/byte_io.h"

namespace kvarc {

template <HuffmanBitOrder kOrder>
class BitWriter {
 public:
  static constexpr size_t kStagingBytes = 1024;

  // Empties the bit buffer and the staging buffer and attaches the sink.
  void Attach(ByteSink& out) noexcept;

  // Appends the low `bits` bits of `value` (bits <= 16; value < 2^bits).
  void SendBits(uint32_t value, int bits) noexcept {
    assert(bits <= 16 && (value >> bits) == 0);
    if constexpr (kOrder == HuffmanBitOrder::kLsbFirst) {
      bit_buf_ |= uint64_t{value} << bit_count_;
      bit_count_ += bits;
      if (bit_count_ >= 32) {
        PutWord(static_cast<uint32_t>(bit_buf_));
        bit_buf_ >>= 32;
        bit_count_ -= 32;
      }
    } else {
      // The bits held are the low bit_count_ bits of the buffer; what lies
      // above them was sent already.
      bit_buf_ = (bit_buf_ << bits) | value;
      bit_count_ += bits;
      if (bit_count_ >= 32) {
        bit_count_ -= 32;
        PutWord(static_cast<uint32_t>(bit_buf_ >> bit_count_));
      }
    }
  }

  // Pads the bits sent so far with zero bits to a whole byte.
  void AlignToByte() noexcept;
  // Aligns, then hands everything staged to the sink.
  void Flush() noexcept;
  // Aligns and writes `bytes` straight to the sink after what is staged.
  void WriteBytes(std::span<const uint8_t> bytes) noexcept;

  // True once a write of the sink has failed; nothing is written after that.
  bool failed() const noexcept { return failed_; }
  // Bytes the sink has accepted since Attach.
  uint64_t bytes_written() const noexcept { return bytes_written_; }
  // Whole bytes completed since Attach, written or still staged.
  uint64_t bytes_completed() const noexcept { return bytes_written_ + fill_; }

 private:
  // Four completed bytes, in the order they leave: the word's low byte first
  // (kLsbFirst) or its high byte first (kMsbFirst).
  void PutWord(uint32_t word) noexcept {
    if constexpr (kOrder == HuffmanBitOrder::kMsbFirst) word = __builtin_bswap32(word);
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
  void WriteToSink(std::span<const uint8_t> bytes) noexcept;

  ByteSink* out_ = nullptr;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;  // below 32 between calls
  size_t fill_ = 0;
  bool failed_ = false;
  uint64_t bytes_written_ = 0;
  std::array<uint8_t, kStagingBytes> staging_{};
};

extern template class BitWriter<HuffmanBitOrder::kLsbFirst>;
extern template class BitWriter<HuffmanBitOrder::kMsbFirst>;

}  // namespace kvarc
