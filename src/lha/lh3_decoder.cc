// "-lh3-": blocks of static Huffman codes with a simpler header than lh5's.
// A block: its number of codes (16 bits); for each of the 286 character
// symbols a bit and, when it is 1, a 4-bit length minus one; then a bit that
// says whether 128 4-bit position lengths follow or the ready-made position
// code serves. Three lengths of 1 at the start of either list stand for a
// code of one symbol, sent next (9 or 7 bits).
#include "lha/lha_lz_decoder.h"
#include "lha/lha_method.h"
#include "lha/lha_tables.h"

namespace kvarc {
namespace {

constexpr size_t kCharacters = 286;
constexpr uint32_t kEscape = kCharacters - 1;  // followed by 8 bits added to it
constexpr size_t kPositionSlots = 128;

class Lh3Codes : public LhaBitCodes {
 public:
  static constexpr unsigned kDictionaryBits = 13;
  static constexpr uint32_t kMatchBase = 253;

  void Start(ChunkSource& source, std::span<uint8_t>) {
    StartBits(source);
    // Every member starts with a block of its own, whatever the last one
    // left of its block.
    block_.Reset();
  }

  uint32_t NextCode() {
    if (!block_.Count(bits_, [this] { return ReadCharacterLengths() && ReadPositionLengths(); })) {
      return kLhaCorruptCode;
    }
    const uint32_t c = characters_.Decode(bits_);
    return c == kEscape ? c + bits_.Read(8) : c;
  }

  uint32_t NextPosition(uint64_t) { return LhaSlotPosition(positions_, bits_); }

 private:
  // Three lengths of 1 first: the one symbol follows in `symbol_bits`.
  template <size_t kSymbols, unsigned kRootBits>
  bool IsSingleSymbol(LhaTable<kSymbols, kRootBits>& table, size_t read, unsigned symbol_bits, bool* ok) {
    if (read != 3 || table.lengths[0] != 1 || table.lengths[1] != 1 || table.lengths[2] != 1) return false;
    *ok = table.SetConstant(bits_.Read(symbol_bits));
    return true;
  }

  bool ReadCharacterLengths() {
    characters_.lengths.fill(0);
    bool ok = true;
    for (size_t i = 0; i < kCharacters; ++i) {
      characters_.lengths[i] = static_cast<uint8_t>(bits_.Read(1) != 0 ? bits_.Read(4) + 1 : 0);
      if (IsSingleSymbol(characters_, i + 1, 9, &ok)) return ok;
    }
    return characters_.Build();
  }

  bool ReadPositionLengths() {
    if (bits_.Read(1) == 0) {
      LhaReadyPositionLengths(LhaReadyPositions::kLh3, positions_.lengths);
      return positions_.Build();
    }
    bool ok = true;
    for (size_t i = 0; i < kPositionSlots; ++i) {
      positions_.lengths[i] = static_cast<uint8_t>(bits_.Read(4));
      if (IsSingleSymbol(positions_, i + 1, 7, &ok)) return ok;
    }
    return positions_.Build();
  }

  LhaBlockCount block_;
  LhaTable<kCharacters, 12> characters_;
  LhaTable<kPositionSlots, 8> positions_;
};

static_assert(kLhaMethodTable[3].dictionary_bits == Lh3Codes::kDictionaryBits);

}  // namespace

std::unique_ptr<LhaDecoder> MakeLh3Decoder() { return MakeLhaLzDecoder<Lh3Codes>(); }

}  // namespace kvarc
