// The shared prefix-code tables and the most-significant-bit-first reader:
// the input's first bytes choose a code set (bit order, first level, fill,
// up to 656 lengths, some of them out of range), the rest is a stream to
// decode with it. A table that builds must decode every code to its own
// symbol with its own length; exact first levels of 8 bits or more fit in
// HuffmanTableBound entries; nothing reads outside the table or the input.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "codec/huffman_table.h"
#include "codec/msb_bit_reader.h"
#include "support/codec_io.h"

namespace {

using kvarc::HuffmanBuildResult;
using kvarc::HuffmanEntry;
using kvarc::HuffmanOp;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr kvarc::HuffmanSymbol kFillMark{HuffmanOp::kEndOfBlock, 0xFFFF};

// Decodes with the given reader until the stream is used up, checking each
// code taken against its length.
template <class Reader>
void DecodeAll(Reader& bits, const kvarc::HuffmanTableView& table, const std::vector<uint8_t>& lengths) {
  for (int i = 0; i < 4096 && !bits.past_end(); ++i) {
    const uint64_t before = bits.bits_consumed();
    const HuffmanEntry e = bits.Decode(table);
    const uint64_t taken = bits.bits_consumed() - before;
    Check(taken <= kvarc::kMaxHuffmanCodeBits);
    if (e.op == kFillMark.op) {
      Check(e.value == kFillMark.value);
    } else {
      Check(e.op == HuffmanOp::kSymbol && e.value < lengths.size() && taken == lengths[e.value]);
    }
  }
}

// The same for a least-significant-bit-first table, with a plain loop.
void DecodeAllLsb(std::span<const uint8_t> in, const kvarc::HuffmanTableView& table,
                  const std::vector<uint8_t>& lengths) {
  uint64_t buf = 0;
  unsigned count = 0;
  size_t next = 0;
  auto need = [&](unsigned n) {
    while (count < n) {
      buf |= uint64_t{next < in.size() ? in[next] : uint8_t{0}} << count;
      ++next;
      count += 8;
    }
  };
  for (int i = 0; i < 4096 && next <= in.size(); ++i) {
    need(16);
    unsigned taken = 0;
    HuffmanEntry e = table.entries[buf & ((1u << table.root_bits) - 1)];
    while (HuffmanOp::IsSubTable(e.op)) {
      buf >>= e.bits;
      count -= e.bits;
      taken += e.bits;
      e = table.entries[e.value + (buf & ((1u << HuffmanOp::SubTableBits(e.op)) - 1))];
    }
    buf >>= e.bits;
    count -= e.bits;
    taken += e.bits;
    Check(taken <= 16);
    if (e.op != kFillMark.op) {
      Check(e.op == HuffmanOp::kSymbol && e.value < lengths.size() && taken == lengths[e.value]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool msb = (data[0] & 1) != 0;
  const bool exact = (data[0] & 2) != 0;
  const bool words = (data[0] & 4) != 0;
  const bool chunked = (data[0] & 8) != 0;
  const unsigned lookup = data[1] % 18;
  const uint8_t fill_length = data[2] % 18;
  const size_t n = (size_t{data[3]} << 8 | data[4]) % (kvarc::kMaxHuffmanSymbols + 2);
  size_t at = 5;
  // Lengths as nibbles, 15 meaning "the next nibble plus 15" (up to 30).
  std::vector<uint8_t> lengths(n, 0);
  size_t nibble = 0;
  auto next_nibble = [&]() -> uint8_t {
    if (at >= size) return 0;
    return static_cast<uint8_t>((nibble++ % 2 == 0) ? data[at] & 0x0F : data[at++] >> 4);
  };
  for (uint8_t& l : lengths) {
    l = next_nibble();
    if (l == 15) l = static_cast<uint8_t>(15 + next_nibble());
  }
  if (nibble % 2 == 1) ++at;
  const std::span<const uint8_t> stream(data + std::min(at, size), size - std::min(at, size));

  kvarc::HuffmanCodeSet set = msb ? kvarc::MsbFirstCodeSet(lengths, kvarc::PlainHuffmanSymbols(n), lookup,
                                                           {kFillMark, fill_length})
                                  : kvarc::LsbFirstCodeSet(lengths, kvarc::PlainHuffmanSymbols(n), lookup);
  set.root = exact ? kvarc::HuffmanRootWidth::kExact : kvarc::HuffmanRootWidth::kFitToCodes;
  set.uncovered = {kFillMark, fill_length};

  // Fixed storage of the promised size where there is a promise.
  const size_t bound = exact && lookup >= 8 ? kvarc::HuffmanTableBound(n, lookup) : kvarc::kMaxHuffmanEntries;
  const auto storage = std::make_unique<HuffmanEntry[]>(bound);
  kvarc::HuffmanTableView table;
  const HuffmanBuildResult r =
      kvarc::BuildHuffmanTableInto(set, std::span<HuffmanEntry>(storage.get(), bound), table);
  Check(r != HuffmanBuildResult::kNoMemory);
  if (r != HuffmanBuildResult::kOk && r != HuffmanBuildResult::kIncomplete) return 0;
  if (!msb) {
    DecodeAllLsb(stream, table, lengths);
    return 0;
  }
  if (words) {
    if (chunked) {
      kvarc::testing::ChunkedSource source(stream, {3, 1, 8});
      kvarc::MsbBitReader<kvarc::MsbBitUnit::kLe16> bits(source);
      DecodeAll(bits, table, lengths);
    } else {
      kvarc::MsbBitReader<kvarc::MsbBitUnit::kLe16> bits(stream);
      DecodeAll(bits, table, lengths);
    }
  } else if (chunked) {
    kvarc::testing::ChunkedSource source(stream, {3, 1, 8});
    kvarc::MsbBitReader<kvarc::MsbBitUnit::kByte> bits(source);
    DecodeAll(bits, table, lengths);
  } else {
    kvarc::MsbBitReader<kvarc::MsbBitUnit::kByte> bits(stream);
    DecodeAll(bits, table, lengths);
  }
  return 0;
}
