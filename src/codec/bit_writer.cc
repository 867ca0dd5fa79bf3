/*
 * Moves held bits into the staging buffer and staged bytes on to the sink. A stream must end with
 * Flush or WriteBytes, or its tail stays behind; a failed write discards all later output until
 * Attach.
 */
#include "codec/bit_writer.h"

namespace kvarc {

// Bits and bytes still held for an earlier sink are dropped, not flushed.
template <HuffmanBitOrder kOrder>
void BitWriter<kOrder>::Attach(ByteSink& out) noexcept {
  out_ = &out;
  bit_buf_ = 0;
  bit_count_ = 0;
  fill_ = 0;
  failed_ = false;
  bytes_written_ = 0;
}

template <HuffmanBitOrder kOrder>
void BitWriter<kOrder>::AlignToByte() noexcept {
  while (bit_count_ > 0) {
    if constexpr (kOrder == HuffmanBitOrder::kLsbFirst) {
      PutByte(static_cast<uint8_t>(bit_buf_));
      bit_buf_ >>= 8;
      bit_count_ = bit_count_ > 8 ? bit_count_ - 8 : 0;
    } else if (bit_count_ >= 8) {
      bit_count_ -= 8;
      PutByte(static_cast<uint8_t>(bit_buf_ >> bit_count_));
    } else {
      // With 11 bits held, the first 8 left above; the last 3 move up by 5, and the cast cuts off
      // bits already sent.
      PutByte(static_cast<uint8_t>(bit_buf_ << (8 - bit_count_)));
      bit_count_ = 0;
    }
  }
  bit_buf_ = 0;
}

template <HuffmanBitOrder kOrder>
void BitWriter<kOrder>::Flush() noexcept {
  AlignToByte();
  WriteStaging();
}

template <HuffmanBitOrder kOrder>
void BitWriter<kOrder>::WriteBytes(std::span<const uint8_t> bytes) noexcept {
  Flush();
  WriteToSink(bytes);
}

template <HuffmanBitOrder kOrder>
void BitWriter<kOrder>::WriteStaging() noexcept {
  WriteToSink(std::span<const uint8_t>(staging_.data(), fill_));
  // Emptied even after a failure, so PutByte's index stays inside the buffer.
  fill_ = 0;
}

template <HuffmanBitOrder kOrder>
void BitWriter<kOrder>::WriteToSink(std::span<const uint8_t> bytes) noexcept {
  if (failed_ || bytes.empty()) return;
  if (out_ == nullptr || !out_->Write(bytes)) {
    failed_ = true;
    return;
  }
  bytes_written_ += bytes.size();
}

template class BitWriter<HuffmanBitOrder::kLsbFirst>;
template class BitWriter<HuffmanBitOrder::kMsbFirst>;

}  // namespace kvarc
