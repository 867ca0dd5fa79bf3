// Test helpers for the deflate encoder: memory input and output, the encoder
// run over a byte vector, zlib's raw inflate as the decoding peer, and a small
// RFC 1951 parser that lists each block's type and symbols.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deflate/deflate_encoder.h"
#include "support/test_support.h"
#include "support/zlib_peer.h"

namespace kvarc::testing {

// Hands out the bytes in reads of at most `chunk` bytes (0: as asked).
class MemoryInput final : public DeflateInput {
 public:
  explicit MemoryInput(std::span<const uint8_t> bytes, size_t chunk = 0)
      : bytes_(bytes), chunk_(chunk) {}
  size_t Read(std::span<uint8_t> dest) override;
  size_t reads() const { return reads_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// Collects what is written. Write number `fail_at` (1-based; 0: none) fails,
// and every write is recorded, so a test sees any write after the failure.
class MemoryOutput final : public DeflateOutput {
 public:
  explicit MemoryOutput(bool can_reposition = true, size_t fail_at = 0)
      : can_reposition_(can_reposition), fail_at_(fail_at) {}
  bool Write(std::span<const uint8_t> bytes) override;
  bool CanReposition() override { return can_reposition_; }

  Bytes bytes;
  size_t writes = 0;
  size_t writes_after_failure = 0;
  size_t largest_write = 0;

 private:
  bool can_reposition_;
  size_t fail_at_;
  bool failed_ = false;
};

struct Encoded {
  Bytes bytes;
  DeflateOutcome outcome;
};

// One stream through `encoder` (already initialised) into `out`.
DeflateOutcome EncodeInto(DeflateEncoder& encoder, std::span<const uint8_t> input,
                          DeflateOutput& out, int level = 9, size_t chunk = 0);

// One stream through a fresh (or the given) encoder: OpenOutput, ResetTrees,
// StartInput, Compress.
Encoded Encode(std::span<const uint8_t> input, int level, bool can_reposition = true,
               size_t chunk = 0, DeflateEncoder* encoder = nullptr);

// The data an encoder run stands for: the raw bytes, or the inflated stream.
std::optional<Bytes> Decode(const Encoded& encoded, size_t expected_size);

// One symbol of a block.
struct Token {
  bool match = false;
  uint8_t literal = 0;
  uint16_t length = 0;
  uint16_t distance = 0;
  bool operator==(const Token&) const = default;
};

struct ParsedBlock {
  int type = -1;  // BTYPE
  bool final = false;
  size_t stored_length = 0;
  std::vector<Token> tokens;  // fixed and dynamic blocks, without end of block
  // Dynamic blocks: the code lengths sent, and how often each code-length,
  // literal/length and distance symbol occurs.
  std::array<uint8_t, 19> code_length_lengths{};
  std::vector<uint8_t> litlen_lengths;
  std::vector<uint8_t> distance_lengths;
  std::array<uint32_t, 19> code_length_counts{};
  std::array<uint32_t, 286> litlen_counts{};
  std::array<uint32_t, 30> distance_counts{};
};

struct ParsedStream {
  bool ok = false;
  std::vector<ParsedBlock> blocks;
  Bytes output;
};

ParsedStream ParseDeflate(std::span<const uint8_t> stream);

// Deepest code a Huffman tree over these frequencies gets without a length
// limit (ties go to the shallower subtree, as in the encoder).
int UnlimitedHuffmanDepth(std::span<const uint32_t> freq);

}  // namespace kvarc::testing
