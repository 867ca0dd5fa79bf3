// The prefix-code tables of the LHA methods (lh1, lh3, lh4, lh5), and the
// ready-made position codes of lh1 and lh3.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "codec/huffman_table.h"
#include "codec/msb_bit_reader.h"

namespace kvarc {

using LhaBitReader = MsbBitReader<MsbBitUnit::kByte>;

// Builds the table of a code read from an LHA stream: most significant bit
// first, a first level of exactly root_bits, canonical codes. Code space no
// code covers decodes as symbol 0, taking the bits of symbol 0's code, as the
// format's own decoders do with their zero-filled tables. False for lengths
// no table can be built for (more codes than the code space holds); the
// caller reports corrupt data.
bool LhaBuildTable(std::span<const uint8_t> lengths, unsigned root_bits, std::span<HuffmanEntry> storage,
                   HuffmanTableView& view);

// A table in fixed storage: enough entries for any code of kSymbols symbols.
template <size_t kSymbols, unsigned kRootBits>
struct LhaTable {
  std::array<uint8_t, kSymbols> lengths{};
  std::array<HuffmanEntry, HuffmanTableBound(kSymbols, kRootBits)> storage{};
  HuffmanTableView view = ConstantHuffmanTable(0);

  bool Build() { return LhaBuildTable(lengths, kRootBits, storage, view); }
  // Every input decodes as `symbol`, taking no bits (a code sent with a
  // count of zero); false when the symbol lies outside the alphabet.
  bool SetConstant(uint32_t symbol) {
    lengths.fill(0);
    if (symbol >= kSymbols) return false;
    view = ConstantHuffmanTable(static_cast<uint16_t>(symbol));
    return true;
  }
  uint32_t Decode(LhaBitReader& bits) const { return bits.Decode(view).value; }
};

// What the codes of the methods that read bit fields (all but lz5) share:
// the bit reader over the packed data. See LhaLzDecoder for the rest.
class LhaBitCodes {
 public:
  bool Init() { return true; }
  uint64_t bits_past_end() const { return bits_.bits_past_end(); }

 protected:
  void StartBits(ChunkSource& source) { bits_ = LhaBitReader(source); }
  LhaBitReader bits_{std::span<const uint8_t>()};
};

// The blocks of lh3 and lh5 streams: each starts with its number of codes (16
// bits; 0 stands for 65536) and a header that sends its codes.
class LhaBlockCount {
 public:
  void Reset() { left_ = 0; }
  // Counts the next code, reading the count and then the header (with
  // read_header) where a block starts; false when the header is corrupt.
  template <class ReadHeader>
  bool Count(LhaBitReader& bits, ReadHeader&& read_header) {
    if (left_ == 0) {
      left_ = static_cast<uint16_t>(bits.Read(16));
      if (!read_header()) return false;
    }
    left_ = static_cast<uint16_t>(left_ - 1);
    return true;
  }

 private:
  uint16_t left_ = 0;
};

// The ready-made position codes: lh1's 64 symbols (lengths 3 to 8) and the
// 128 of lh3 blocks that send none (lengths 2 to 9). Each is given by its
// first length and the symbols at which the length grows by one.
enum class LhaReadyPositions { kLh1, kLh3 };
// Fills lengths (64 or 128 entries) with the ready-made code.
void LhaReadyPositionLengths(LhaReadyPositions which, std::span<uint8_t> lengths);

// The position of an lh1 or lh3 match: a slot of the position code, then its
// low 6 bits as they are.
template <size_t kSymbols>
uint32_t LhaSlotPosition(const LhaTable<kSymbols, 8>& positions, LhaBitReader& bits) {
  const uint32_t slot = positions.Decode(bits);
  return slot << 6 | bits.Read(6);
}

}  // namespace kvarc
