// "-lh4-", "-lh5-", "-lh6-" and "-lh7-": blocks of static Huffman codes, each
// block sending its codes' lengths first. The methods differ only in their
// dictionary (4, 8, 32 and 64 KiB) and in the size of the position alphabet
// (14, 14, 16 and 17 slots) with the width of its count field (4, 4, 5 and 5
// bits). lh4 and lh5 share the position alphabet, so an lh4 stream may name
// distances the dictionary cannot hold, which wrap round it.
//
// A block: its number of codes (16 bits); the lengths of the code-length
// code; the lengths of the character-and-length code, coded with it; the
// lengths of the position code; then the codes.
#include "lha/lha_lz_decoder.h"
#include "lha/lha_method.h"
#include "lha/lha_tables.h"

namespace kvarc {
namespace {

constexpr unsigned kNC = 510;  // 256 bytes, then match lengths 3 to 256
constexpr unsigned kCBit = 9;  // bits of the c_len count and of a long zero run
constexpr unsigned kNT = 19;   // the code-length code
constexpr unsigned kTBit = 5;
// After this many lengths of the code-length code, a 2-bit run of zeros.
constexpr unsigned kSpecialIndex = 3;
// The first level of the character table. Every block builds the table
// anew, small members have one block of a few hundred codes, and building
// costs with the first level's size: 10 bits build four times faster than 12
// and still decode most codes in one step.
constexpr unsigned kCharacterRootBits = 10;
constexpr unsigned kNoSpecialIndex = 0;

// kPositions position slots, their count sent in kPositionBits bits. Slot 0
// is position 0; slot s > 0 a position of s bits: its top bit, then the s - 1
// bits below as they stand.
template <unsigned kBits, unsigned kPositions, unsigned kPositionBits>
class BlockCodes : public LhaBitCodes {
 public:
  static constexpr unsigned kDictionaryBits = kBits;
  static_assert(kPositions < (1u << kPositionBits));
  static constexpr uint32_t kMatchBase = 253;

  void Start(ChunkSource& source, std::span<uint8_t>) {
    StartBits(source);
    block_.Reset();
  }

  uint32_t NextCode() {
    const bool ok = block_.Count(bits_, [this] {
      return ReadLengths(kTBit, kSpecialIndex, lengths_code_) && ReadCharacterLengths() &&
             ReadLengths(kPositionBits, kNoSpecialIndex, positions_);
    });
    return ok ? characters_.Decode(bits_) : kLhaCorruptCode;
  }

  uint32_t NextPosition(uint64_t) {
    const uint32_t slot = positions_.Decode(bits_);
    if (slot == 0) return 0;
    return (uint32_t{1} << (slot - 1)) + bits_.Read(slot - 1);
  }

 private:
  // The lengths of the code-length code or of the position code: a count,
  // then each length in 3 bits, or for 7 and more as that many minus 4 one
  // bits and a zero. A count of 0 sends one symbol for every code.
  template <size_t kSymbols>
  bool ReadLengths(unsigned count_bits, unsigned special, LhaTable<kSymbols, 8>& table) {
    constexpr uint32_t n = kSymbols;
    const uint32_t count = bits_.Read(count_bits);
    if (count == 0) return table.SetConstant(bits_.Read(count_bits));
    if (count > n) return false;
    table.lengths.fill(0);
    for (unsigned i = 0; i < count;) {
      const uint32_t peek = bits_.Peek(16);
      uint32_t length = peek >> 13;
      if (length == 7) {
        for (uint32_t mask = 1u << 12; (peek & mask) != 0; mask >>= 1) ++length;
        if (length > kMaxHuffmanCodeBits) return false;
      }
      bits_.Skip(length < 7 ? 3 : length - 3);
      table.lengths[i++] = static_cast<uint8_t>(length);
      if (i == special) {
        const uint32_t zeros = bits_.Read(2);
        if (zeros > n - i) return false;
        i += zeros;  // their lengths are 0 already
      }
    }
    return table.Build();
  }

  // The character-and-length lengths, coded with the code-length code:
  // 0 one zero length, 1 and 4 bits: 3 to 18 zeros, 2 and 9 bits: 20 to 531
  // zeros, 3 to 18: lengths 1 to 16.
  bool ReadCharacterLengths() {
    const uint32_t count = bits_.Read(kCBit);
    if (count == 0) return characters_.SetConstant(bits_.Read(kCBit));
    if (count > kNC) return false;
    characters_.lengths.fill(0);
    for (uint32_t i = 0; i < count;) {
      const uint32_t c = lengths_code_.Decode(bits_);
      if (c > 2) {
        characters_.lengths[i++] = static_cast<uint8_t>(c - 2);
        continue;
      }
      const uint32_t zeros = c == 0 ? 1 : c == 1 ? 3 + bits_.Read(4) : 20 + bits_.Read(kCBit);
      if (zeros > kNC - i) return false;
      i += zeros;
    }
    return characters_.Build();
  }

  LhaBlockCount block_;
  LhaTable<kNT, 8> lengths_code_;
  LhaTable<kNC, kCharacterRootBits> characters_;
  LhaTable<kPositions, 8> positions_;
};

using Lh4Codes = BlockCodes<12, 14, 4>;
using Lh5Codes = BlockCodes<13, 14, 4>;
using Lh6Codes = BlockCodes<15, 16, 5>;
using Lh7Codes = BlockCodes<16, 17, 5>;
static_assert(kLhaMethodTable[4].dictionary_bits == Lh4Codes::kDictionaryBits);
static_assert(kLhaMethodTable[5].dictionary_bits == Lh5Codes::kDictionaryBits);
static_assert(kLhaMethodTable[*LhaFindMethod("-lh6-", true)].dictionary_bits == Lh6Codes::kDictionaryBits);
static_assert(kLhaMethodTable[*LhaFindMethod("-lh7-", true)].dictionary_bits == Lh7Codes::kDictionaryBits);

}  // namespace

std::unique_ptr<LhaDecoder> MakeLh4Decoder() { return MakeLhaLzDecoder<Lh4Codes>(); }
std::unique_ptr<LhaDecoder> MakeLh5Decoder() { return MakeLhaLzDecoder<Lh5Codes>(); }
std::unique_ptr<LhaDecoder> MakeLh6Decoder() { return MakeLhaLzDecoder<Lh6Codes>(); }
std::unique_ptr<LhaDecoder> MakeLh7Decoder() { return MakeLhaLzDecoder<Lh7Codes>(); }

}  // namespace kvarc
