/*
 * Moves pending bits through the staging buffer to the stream; the first failed write is latched,
 * so callers can keep sending and check failed() later.
 */
#include "deflate/deflate_bit_writer.h"

namespace kvarc::deflate {

void DeflateBitWriter::Attach(DeflateOutput& out) noexcept {
  out_ = &out;
  bit_buf_ = 0;
  bit_count_ = 0;
  fill_ = 0;
  failed_ = false;
  bytes_written_ = 0;
}

void DeflateBitWriter::AlignToByte() noexcept {
  while (bit_count_ > 0) {
    PutByte(static_cast<uint8_t>(bit_buf_));
    bit_buf_ >>= 8;
    // The last byte may be partial: 11 bits leave as two bytes, the second with five zero bits on
    // top.
    bit_count_ = bit_count_ > 8 ? bit_count_ - 8 : 0;
  }
  bit_buf_ = 0;
}

void DeflateBitWriter::Flush() noexcept {
  AlignToByte();
  WriteStaging();
}

void DeflateBitWriter::WriteBytes(std::span<const uint8_t> bytes) noexcept {
  Flush();
  WriteToStream(bytes);
}

void DeflateBitWriter::WriteStaging() noexcept {
  WriteToStream(std::span<const uint8_t>(staging_.data(), fill_));
  // Reset even after a failed write, so later bytes cannot run past the end of staging_.
  fill_ = 0;
}

void DeflateBitWriter::WriteToStream(std::span<const uint8_t> bytes) noexcept {
  if (failed_ || bytes.empty()) return;
  if (out_ == nullptr || !out_->Write(bytes)) {
    failed_ = true;
    return;
  }
  bytes_written_ += bytes.size();
}

}  // namespace kvarc::deflate
