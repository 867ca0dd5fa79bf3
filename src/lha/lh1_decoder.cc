// "-lh1-": adaptive Huffman codes for bytes and match lengths 3 to 60 (314
// symbols), and a ready-made code for the upper six bits of the 12-bit
// position.
#include "lha/lha_dynamic_huffman.h"
#include "lha/lha_lz_decoder.h"
#include "lha/lha_method.h"
#include "lha/lha_tables.h"

namespace kvarc {
namespace {

constexpr int kCharacters = 314;  // 256 bytes, then lengths 3 to 60
constexpr size_t kPositionSlots = 64;

class Lh1Codes : public LhaBitCodes {
 public:
  static constexpr unsigned kDictionaryBits = 12;
  static constexpr uint32_t kMatchBase = 253;

  bool Init() {
    LhaReadyPositionLengths(LhaReadyPositions::kLh1, positions_.lengths);
    return positions_.Build();
  }

  void Start(ChunkSource& source, std::span<uint8_t>) {
    StartBits(source);
    tree_.StartCharacters(kCharacters);
  }

  uint32_t NextCode() { return tree_.DecodeCharacter(bits_); }
  uint32_t NextPosition(uint64_t) { return LhaSlotPosition(positions_, bits_); }

 private:
  LhaDynamicHuffman tree_;
  LhaTable<kPositionSlots, 8> positions_;
};

static_assert(kLhaMethodTable[1].dictionary_bits == Lh1Codes::kDictionaryBits);

}  // namespace

std::unique_ptr<LhaDecoder> MakeLh1Decoder() { return MakeLhaLzDecoder<Lh1Codes>(); }

}  // namespace kvarc
