// "-lh2-": adaptive Huffman codes for both the bytes and match lengths (286
// symbols, the last one followed by 8 more bits of length) and the upper
// seven bits of the 13-bit position, whose tree grows with the output.
#include "lha/lha_dynamic_huffman.h"
#include "lha/lha_lz_decoder.h"
#include "lha/lha_method.h"
#include "lha/lha_tables.h"

namespace kvarc {
namespace {

constexpr int kCharacters = 286;
// The last character symbol is followed by 8 bits added to it (lengths 32 to
// 287 and beyond the alphabet).
constexpr uint32_t kEscape = kCharacters - 1;

class Lh2Codes : public LhaBitCodes {
 public:
  static constexpr unsigned kDictionaryBits = 13;
  static constexpr uint32_t kMatchBase = 253;

  void Start(ChunkSource& source, std::span<uint8_t>) {
    StartBits(source);
    tree_.StartCharacters(kCharacters);
    tree_.StartPositions();
  }

  uint32_t NextCode() {
    const uint32_t c = tree_.DecodeCharacter(bits_);
    return c == kEscape ? c + bits_.Read(8) : c;
  }

  uint32_t NextPosition(uint64_t produced) {
    const uint32_t slot = tree_.DecodePositionSlot(bits_, produced);
    return slot << 6 | bits_.Read(6);
  }


 private:
  LhaDynamicHuffman tree_;
};

static_assert(kLhaMethodTable[2].dictionary_bits == Lh2Codes::kDictionaryBits);

}  // namespace

std::unique_ptr<LhaDecoder> MakeLh2Decoder() { return MakeLhaLzDecoder<Lh2Codes>(); }

}  // namespace kvarc
