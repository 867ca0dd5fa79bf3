// The sliding dictionary of the lh4 and lh5 encoder, of D = 2^dict_bits
// bytes, searched by the shared match finder.
//
// The text buffer holds 2D + 256 bytes: the dictionary behind the current
// position and up to 256 bytes of look-ahead. Positions run from D to 2D - 1;
// when the position reaches 2D, the last D + 256 bytes move to the start of
// the buffer, the position goes back to D and the match finder slides with
// them. A match reaches at most D - 1 bytes back, and no further than the
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/match_finder.h"
#include "util/byte_io.h"
#include "util/crc16.h"

namespace kvarc {

inline constexpr uint32_t kLhaMinMatch = 3;
inline constexpr uint32_t kLhaMaxMatch = 256;

// The encoder's input: chunks of a source, never more than `limit` bytes in
// all, with the CRC-16 of what was taken.
class LhaEncoderInput {
 public:
  LhaEncoderInput(ChunkSource& source, uint64_t limit) : source_(source), left_(limit) {}
  // Fills dest as far as the input goes; answers the bytes copied.
  size_t Read(std::span<uint8_t> dest);
  uint64_t bytes_read() const { return bytes_read_; }
  uint16_t crc() const { return crc_.Value(); }

 private:
  ChunkSource& source_;
  std::span<const uint8_t> pending_;
  uint64_t left_;
  uint64_t bytes_read_ = 0;
  bool ended_ = false;
  Crc16 crc_;
};

class LhaEncoderWindow {
 public:
  // Allocates the text and the match finder for a dictionary of
  // 2^dict_bits bytes (12 or 13). False when memory is short; nothing stays
  // allocated then.
  bool Allocate(unsigned dict_bits) noexcept;
  void Release() noexcept;
  bool allocated() const noexcept { return text_ != nullptr; }
  uint32_t dict_size() const noexcept { return d_; }

  // Empties the match finder, reads the first D bytes and enters the first
  // position.
  void Start(LhaEncoderInput& in) noexcept;
  // Goes on by one position: reads on when the buffer is used up and enters
  // the new position; with `search`, that sets match_length and
  // match_position (else they are stale until the next search).
  void Advance(LhaEncoderInput& in, bool search = true) noexcept;
  // No match reaches past the input.
  void CutMatchToInput() noexcept {
    if (match_length_ > remainder_) match_length_ = remainder_;
  }

  uint32_t position() const noexcept { return pos_; }
  uint8_t text(uint32_t i) const noexcept { return text_[i]; }
  // Input bytes from the current position on.
  uint32_t remainder() const noexcept { return remainder_; }
  // The longest match for the current position found by entering it, and
  // where it starts. A length below 3 is no match.
  uint32_t match_length() const noexcept { return match_length_; }
  uint32_t match_position() const noexcept { return match_pos_; }

 private:
  void Insert(bool search) noexcept;

  uint32_t d_ = 0;
  std::unique_ptr<uint8_t[]> text_;  // 2D + 256 bytes and a little slack for word compares
  MatchFinder finder_;

  uint32_t pos_ = 0;
  uint32_t remainder_ = 0;
  uint32_t match_length_ = 0;
  uint32_t match_pos_ = 0;
};

}  // namespace kvarc
