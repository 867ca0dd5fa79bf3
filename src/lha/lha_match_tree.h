// The match finder of the lh4 and lh5 encoder: a Patricia tree over the
// strings of a sliding dictionary of D = 2^dict_bits bytes.
//
// The text buffer holds 2D + 256 bytes: the dictionary behind the current
// position and up to 256 bytes of look-ahead. Positions run from D to 2D - 1;
// when the position reaches 2D, the last D + 256 bytes move to the start of
// the buffer and the position goes back to D. A node position p >= the
// current position therefore names the byte at p - D (it was entered before
// the last move).
//
// Nodes, all 16-bit numbers:
//   0              NIL, the empty node
//   1 .. D-1       internal nodes, taken from a free list
//   D + c          the root of the strings whose first byte is c
//   D .. 2D-1      leaves: a leaf's number is its text position
//   2D .. H        hash slots: next[hash(q, c)] heads the list of q's
//                  children whose next byte is c, threaded through next[]
//                  and prev[] (prev[] of the first child holds the slot)
// Roots and leaves share numbers but never meet: roots have no parent and no
// siblings, leaves have no level, position or children.
//
// An internal node stands for a string of level[] bytes; position[] is a text
// position where it occurs, kept recent without visiting subtrees: a node
// whose position bit 15 is set passes its position on to its parent the next
// time a path through it is refreshed (percolation).
//
// Finding a match descends from the root of the first byte; after a match of
// 4 or more bytes the next position's search starts from the node above the
// previous match instead, so the dictionary is never scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

class LhaMatchTree {
 public:
  // Allocates the text and the tree for a dictionary of 2^dict_bits bytes
  // (12 or 13). False when memory is short; nothing stays allocated then.
  bool Allocate(unsigned dict_bits) noexcept;
  void Release() noexcept;
  bool allocated() const noexcept { return text_ != nullptr; }
  uint32_t dict_size() const noexcept { return d_; }

  // Empties the tree, reads the first D bytes and enters the first position.
  void Start(LhaEncoderInput& in) noexcept;
  // Goes on by one position: reads on when the buffer is used up, takes the
  // string that leaves the dictionary out of the tree and enters the new
  // position, which sets match_length and match_position.
  void Advance(LhaEncoderInput& in) noexcept;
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
  static constexpr uint16_t kNil = 0;
  static constexpr uint16_t kPercolate = 0x8000;

  uint32_t Hash(uint32_t q, uint8_t c) const noexcept { return q + (uint32_t{c} << (dict_bits_ - 9)) + 2 * d_; }
  uint32_t Child(uint32_t q, uint8_t c) noexcept;
  void MakeChild(uint32_t q, uint8_t c, uint32_t r) noexcept;
  // r takes old's place among its siblings.
  void TakePlace(uint32_t old, uint32_t r) noexcept;
  void Split(uint32_t old) noexcept;
  void Insert() noexcept;
  void Delete() noexcept;
  // A node position as a text index.
  uint32_t TextIndex(uint32_t p) const noexcept { return p >= pos_ ? p - d_ : p; }

  unsigned dict_bits_ = 0;
  uint32_t d_ = 0;
  std::unique_ptr<uint8_t[]> text_;       // 2D + 256 bytes and a little slack for word compares
  std::unique_ptr<uint8_t[]> level_;      // D + 256: internal nodes and roots
  std::unique_ptr<uint8_t[]> children_;   // D + 256: child counts
  std::unique_ptr<uint16_t[]> node_pos_;  // D + 256: positions, maybe with kPercolate
  std::unique_ptr<uint16_t[]> parent_;    // 2D
  std::unique_ptr<uint16_t[]> prev_;      // 2D
  std::unique_ptr<uint16_t[]> next_;      // H + 1
  uint32_t avail_ = 0;                    // head of the free list of internal nodes

  uint32_t pos_ = 0;
  uint32_t remainder_ = 0;
  uint32_t match_length_ = 0;
  uint32_t match_pos_ = 0;
};

}  // namespace kvarc
