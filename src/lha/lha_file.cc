/*
 * Reads go through one buffer that Fill reloads at the current position, so a seek costs nothing
 * until bytes are wanted. Borrow lends pieces of that buffer, and both Read and the member source
 * are built on it, so they share one position.
 */
#include "lha/lha_file.h"

#include <algorithm>
#include <cstring>

#include "util/fault.h"

namespace kvarc {

bool LhaFile::Init() {
  buffer_ = AllocateArray<uint8_t>(kBufferSize);
  return buffer_ != nullptr;
}

bool LhaFile::Begin() {
  failed_ = false;
  position_ = 0;
  const std::optional<host::FileIdentity> now = host::IdentityOf(handle_);
  if (!now || !(*now == identity_)) {
    buffered_ = 0;
    next_read_ = kFirstRead;
  }
  if (!now) return false;
  identity_ = *now;
  return true;
}

// Makes the buffer hold the bytes from the position on; false at the end of
// the file or when the read failed.
bool LhaFile::Fill() {
  // Testing the lower bound first keeps the unsigned subtraction from wrapping.
  if (position_ >= buffer_offset_ && position_ - buffer_offset_ < buffered_) return true;
  // Emptied before the seek, so a failure cannot leave old bytes filed under the new offset.
  buffered_ = 0;
  buffer_offset_ = position_;
  if (!file_.Seek(position_)) {
    failed_ = true;
    return false;
  }
  const auto n = file_.Read(std::span<uint8_t>(buffer_.get(), next_read_));
  next_read_ = std::min(2 * next_read_, kBufferSize);
  if (!n) {
    failed_ = true;
    return false;
  }
  buffered_ = *n;
  return buffered_ > 0;
}

std::span<const uint8_t> LhaFile::Borrow(size_t max_bytes) {
  if (max_bytes == 0 || !Fill()) return {};
  const size_t at = static_cast<size_t>(position_ - buffer_offset_);
  // With 4096 bytes buffered from offset 4096, position 5000 gives at = 904 and lends at most
  // 3192.
  const size_t n = std::min(max_bytes, buffered_ - at);
  position_ += n;
  return {buffer_.get() + at, n};
}

size_t LhaFile::Read(std::span<uint8_t> dest) {
  size_t done = 0;
  while (done < dest.size()) {
    const std::span<const uint8_t> piece = Borrow(dest.size() - done);
    if (piece.empty()) break;
    std::memcpy(dest.data() + done, piece.data(), piece.size());
    done += piece.size();
  }
  return done;
}

std::span<const uint8_t> LhaMemberSource::NextChunk() {
  if (left_ == 0) return {};
  const std::span<const uint8_t> chunk = input_.Borrow(static_cast<size_t>(std::min<uint64_t>(left_, LhaFile::kBufferSize)));
  if (chunk.empty()) {
    ended_early_ = true;
    // Later calls then return empty without reading again.
    left_ = 0;
    return {};
  }
  left_ -= chunk.size();
  return chunk;
}

}  // namespace kvarc
