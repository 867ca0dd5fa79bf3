// "-lz5-": a 4096-byte dictionary that starts filled with a fixed pattern,
// and whole bytes: a flag byte tells for each of the next eight items whether
// it is a byte (1) or a match (0) of two bytes, a 12-bit dictionary position
// and 4 bits of length (3 to 18). The match starts at that position plus 18.
#include <algorithm>
#include <numeric>

#include "lha/lha_lz_decoder.h"
#include "lha/lha_method.h"

namespace kvarc {
namespace {

class Lz5Codes {
 public:
  static constexpr unsigned kDictionaryBits = 12;
  static constexpr uint32_t kMatchBase = 253;

  bool Init() { return true; }

  // The dictionary: 18 zeros, then 13 copies of each byte value in turn,
  // the values up, the values down, 128 zeros, and spaces to its end. (LArc's
  // own archives show the first 18 bytes zero: matches that reach them decode
  // to the data their CRC-16 was made from only then.)
  void Start(ChunkSource& source, std::span<uint8_t> dictionary) {
    source_ = &source;
    chunk_ = {};
    at_ = 0;
    past_end_ = 0;
    flags_ = 0;
    flags_left_ = 0;
    uint8_t* p = dictionary.data();
    p = std::fill_n(p, 18, uint8_t{0});
    for (unsigned v = 0; v < 256; ++v, p += 13) std::fill_n(p, 13, static_cast<uint8_t>(v));
    std::iota(p, p + 256, uint8_t{0});
    p += 256;
    for (unsigned v = 256; v-- > 0;) *p++ = static_cast<uint8_t>(v);
    std::fill_n(p, 128, uint8_t{0});
  }

  uint32_t NextCode() {
    if (flags_left_ == 0) {
      flags_ = Byte();
      flags_left_ = 8;
    }
    --flags_left_;
    const uint32_t c = Byte();
    const bool literal = (flags_ & 1) != 0;
    flags_ >>= 1;
    if (literal) return c;
    const uint32_t c2 = Byte();
    match_at_ = c | (c2 & 0xF0) << 4;
    return 0x100 + (c2 & 0x0F);
  }

  uint32_t NextPosition(uint64_t produced) {
    const auto pos = static_cast<uint32_t>(produced);
    return (pos - match_at_ - 19) & 0xFFF;
  }

  uint64_t bits_past_end() const { return 8 * past_end_; }

 private:
  // The next byte of the packed data; zero past its end.
  uint32_t Byte() {
    if (at_ == chunk_.size()) {
      chunk_ = source_ ? source_->NextChunk() : std::span<const uint8_t>();
      at_ = 0;
      if (chunk_.empty()) {
        source_ = nullptr;
        ++past_end_;
        return 0;
      }
    }
    return chunk_[at_++];
  }

  ChunkSource* source_ = nullptr;
  std::span<const uint8_t> chunk_;
  size_t at_ = 0;
  uint64_t past_end_ = 0;
  uint32_t flags_ = 0;
  unsigned flags_left_ = 0;
  uint32_t match_at_ = 0;
};

static_assert(kLhaMethodTable[7].dictionary_bits == Lz5Codes::kDictionaryBits);

}  // namespace

std::unique_ptr<LhaDecoder> MakeLz5Decoder() { return MakeLhaLzDecoder<Lz5Codes>(); }

}  // namespace kvarc
