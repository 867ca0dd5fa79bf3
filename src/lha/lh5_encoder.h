// The lh5 encoder (and lh4 when memory is short): static-Huffman blocks of
// literals and (length, distance) pairs over an 8 KB (4 KB) dictionary, the
// format the lh4 and lh5 decoders read.
//
// Three layers: the shared match finder over the dictionary window
// (LhaEncoderWindow), a one-step lazy matcher that collects literals and
// matches in the block buffer, and the block writer, which builds the block's
// codes (at most 16 bits long) and writes it most significant bit first.
//
// A block:
//   16 bits          items in the block
//   code-length code (NT = 19 symbols, counts of 5 bits, a 2-bit zero run
//                    after the third length), unless the character code has
//                    one symbol
//   character code   (NC = 510: bytes 0-255, then match lengths 3-256),
//                    lengths coded with the code-length code; a code of one
//                    symbol is sent as its count 0 and the symbol
//   position code    (NP = 14 slots, counts of 4 bits)
//   the items        a character code; for a match, then its position slot
//                    and the slot's low bits
//
//   LhaEncoder encoder;
//   const LhaEncodeMethod method = encoder.Setup();   // kLh5, kLh4, or kNone
//   LhaEncodeOutcome out = LhaEncode(encoder, source, sink, size);
//   // out.unpackable: the data would not get smaller; store it instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/bit_writer.h"
#include "codec/prefix_code_builder.h"
#include "lha/lha_encoder_window.h"
#include "util/byte_io.h"

namespace kvarc {

// The method prepared, by its number in the method table.
enum class LhaEncodeMethod : int { kNone = 0, kLh4 = 4, kLh5 = 5 };

struct LhaEncodeOutcome {
  uint64_t compressed_bytes = 0;  // bytes the sink accepted
  uint64_t bytes_read = 0;        // input bytes taken (fewer than asked when the source ended early)
  uint16_t crc = 0;               // CRC-16 of the bytes read
  // The packed data would have grown past the input's size: the encoder
  // stopped there, and what it wrote is incomplete.
  bool unpackable = false;
  bool write_failed = false;  // the sink refused a write; what it wrote is incomplete
};

class LhaEncoder {
 public:
  // Alphabets of the block format.
  static constexpr int kNC = 510;
  static constexpr int kNT = 19;
  static constexpr int kNP = 14;
  static constexpr int kCBit = 9;
  static constexpr int kTBit = 5;
  static constexpr int kPBit = 4;
  static constexpr int kTSpecial = 3;  // after this many code-length lengths, a 2-bit zero run
  static constexpr int kMaxCodeBits = 16;
  // The block buffer: flag bytes, a byte per literal, three per match.
  static constexpr size_t kBlockBufferBytes = 16384;
  static constexpr size_t kSmallestBlockBuffer = 4096;

  LhaEncoder() noexcept;
  ~LhaEncoder();
  LhaEncoder(const LhaEncoder&) = delete;
  LhaEncoder& operator=(const LhaEncoder&) = delete;

  // Allocates for an 8 KB dictionary ("-lh5-"), or for 4 KB ("-lh4-") when
  // any of those buffers cannot be had; kNone when neither size can. The block
  // buffer shrinks by tenths down to 4096 bytes before a size is given up.
  LhaEncodeMethod Setup() noexcept;
  void Release() noexcept;
  LhaEncodeMethod method() const noexcept { return method_; }

  // Compresses up to `size` bytes of source into sink; stops as soon as the
  // packed data would pass `output_limit` bytes (outcome.unpackable), which
  // is the input's size unless the caller wants the whole stream anyway.
  LhaEncodeOutcome Encode(ChunkSource& source, ByteSink& sink, uint64_t size, uint64_t output_limit) noexcept;

 private:
  struct Trees {
    PrefixCodeTree<kNC> c;
    PrefixCodeTree<kNT> t;
    PrefixCodeTree<kNP> p;
  };

  bool Allocate(unsigned dict_bits) noexcept;
  // Puts one literal (c < 256) or match (c = length + 253, distance value p)
  // into the block buffer, writing the block first when the buffer is full.
  void Output(uint32_t c, uint32_t p) noexcept;
  void WriteBlock() noexcept;
  void SendPositionLengths(int n, int count_bits, int special) noexcept;
  void SendCharacterLengths() noexcept;
  void SendPosition(uint32_t p) noexcept;
  void CheckLimit() noexcept {
    if (writer_.bytes_completed() > limit_) unpackable_ = true;
  }

  LhaEncoderWindow window_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_size_ = 0;
  std::unique_ptr<Trees> trees_;
  LhaEncodeMethod method_ = LhaEncodeMethod::kNone;

  size_t buffer_pos_ = 0;   // next free byte
  size_t flag_pos_ = 0;     // the flag byte of the current group of eight items
  uint32_t flag_mask_ = 0;  // the current item's bit in it; 0 before the first
  uint32_t items_ = 0;      // items in the block

  BitWriter<HuffmanBitOrder::kMsbFirst> writer_;
  uint64_t limit_ = 0;
  bool unpackable_ = false;
};

// Compresses one member's data, giving up once it would not get smaller.
inline LhaEncodeOutcome LhaEncode(LhaEncoder& encoder, ChunkSource& source, ByteSink& sink, uint64_t size) noexcept {
  return encoder.Encode(source, sink, size, size);
}

}  // namespace kvarc
