// A bit reader for streams whose fields and codes start at the most
// significant bit: LHA (bytes), Quantum (bytes), LZX (16-bit little-endian
// words). Deflate and implode, which start at the least significant bit, keep
// their own readers.
//
// The reader keeps up to 63 bits in a 64-bit buffer, the next bit at the top,
// and refills it a whole word at a time while at least 8 bytes of the current
// input are left, a byte (or a 16-bit word) at a time near the end. Every call
// is inline; a decoder's hot loop does Ensure once and then PeekHeld and
// DropHeld, or Decode, without further checks.
//
// Past the end of the input every bit reads as zero, for ever: the reader
// never reads outside its input, and never fails. It counts the bits taken
// from beyond the end (bits_past_end), and the decoder decides what that
// means: LHA supplies zero bytes after the compressed size and goes on,
// Quantum sets its end-of-input flag, LZX allows four bytes of look-ahead.
//
//   MsbBitReader<MsbBitUnit::kByte> bits(chunk_source);    // LHA
//   const uint32_t count = bits.Read(16);
//   const HuffmanEntry e = bits.Decode(c_table);            // e.value: the symbol
//
//   MsbBitReader<MsbBitUnit::kLe16> bits(frame_bytes);     // LZX
//   const uint32_t block_type = bits.Read(3);
//   // an uncompressed block: raw bytes from frame_bytes at NextUnitOffset()
//   // (the LZX decoder works out its padding), then Restart(offset after them)
//
// The reader is a small value: a decoder may copy it into a local for a hot
// loop (so that stores into its window cannot alias the buffer) and copy it
// back after.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/huffman_table.h"
#include "util/byte_io.h"
#include "util/bytes.h"

namespace kvarc {

// How the input's bytes carry the bits.
enum class MsbBitUnit : uint8_t {
  // Each byte from its most significant bit down, bytes in order (LHA, Quantum).
  kByte = 0,
  // 16-bit little-endian words, each from its most significant bit down: the
  // bytes b0 b1 b2 b3 give the bits of b1, b0, b3, b2 (LZX). A last odd byte
  // is the low half of a word whose high half reads as zero.
  kLe16 = 1,
};

template <MsbBitUnit kUnit>
class MsbBitReader {
 public:
  static constexpr unsigned kUnitBits = kUnit == MsbBitUnit::kByte ? 8 : 16;
  // After Ensure(n) with n at most this, at least n bits are held.
  static constexpr unsigned kMaxEnsureBits = 64 - kUnitBits;
  // The widest field Peek, Read and PeekHeld return.
  static constexpr unsigned kMaxFieldBits = 32;

  // All the input in memory (an LZX or Quantum frame).
  explicit MsbBitReader(std::span<const uint8_t> input) noexcept
      : input_(input.data()), input_size_(input.size()), next_(input.data()),
        end_(input.data() + input.size()), run_begin_(input.data()) {}
  // Input handed out in chunks (an LHA member's compressed bytes, bounded by
  // the source); chunks are asked for only when their bytes are needed.
  explicit MsbBitReader(ChunkSource& source) noexcept : source_(&source), chunked_(true) {}

  // Holds at least n bits (n <= kMaxEnsureBits), zeros past the end.
  void Ensure(unsigned n) {
    if (count_ < n) Refill(n);
  }
  // Input bytes of the span (or of the current chunk) not yet loaded into
  // the buffer.
  size_t unfetched_bytes() const { return static_cast<size_t>(end_ - next_); }
  // Ensure for the same hot loops: at least n bits (n <= kMaxEnsureBits),
  // with RefillWhole when fewer are held.
  void EnsureWhole(unsigned n) {
    if (count_ < n) RefillWhole();
  }
  // Holds at least kMaxEnsureBits bits after one whole-word load, whatever
  // it held before, for a hot loop that has made sure that at least 8 bytes
  // are unfetched (unfetched_bytes() >= 8): no check of the end, no call
  // that could make the reader's address escape.
  void RefillWhole() {
    // The whole units that fit below the bits held: count_ grows by a
    // multiple of the unit to between kMaxEnsureBits and 63.
    if constexpr (kUnit == MsbBitUnit::kByte) {
      buf_ |= LoadBe64(next_) >> count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
    } else {
      buf_ |= LoadWords(next_) >> count_;
      next_ += ((63 - count_) >> 3) & ~1u;
      count_ |= 48;
    }
    // The bits below count_ (of a unit loaded only in part, or of whole ones
    // that did not fit) are the input's next bits in their places: the next
    // load puts the same bits there, so they need no clearing.
  }
  // The next n bits held (n <= kMaxFieldBits and n <= what Ensure made sure
  // of), first bit highest; n = 0 gives 0.
  uint32_t PeekHeld(unsigned n) const { return static_cast<uint32_t>((buf_ >> 1) >> (63 - n)); }
  // Takes n bits held.
  void DropHeld(unsigned n) {
    buf_ <<= n;
    count_ -= n;
  }

  // The next n bits (n <= kMaxFieldBits) without taking them.
  uint32_t Peek(unsigned n) {
    Ensure(n);
    return PeekHeld(n);
  }
  // Takes n bits, any number.
  void Skip(uint64_t n) {
    for (; n > kMaxFieldBits; n -= kMaxFieldBits) {
      Ensure(kMaxFieldBits);
      DropHeld(kMaxFieldBits);
    }
    Ensure(static_cast<unsigned>(n));
    DropHeld(static_cast<unsigned>(n));
  }
  // The next n bits (n <= kMaxFieldBits), first bit highest.
  uint32_t Read(unsigned n) {
    Ensure(n);
    const uint32_t v = PeekHeld(n);
    DropHeld(n);
    return v;
  }

  // One code of a built table of HuffmanBitOrder::kMsbFirst (any root
  // width; a lookup looks at 16 bits at most). Takes the code's bits and
  // returns its entry: a symbol, the fill of uncovered code space, or
  // whatever the code set gave the symbol.
  HuffmanEntry Decode(const HuffmanTableView& table) {
    Ensure(kMaxHuffmanCodeBits);
    HuffmanEntry e = table.entries[PeekHeld(table.root_bits)];
    while (HuffmanOp::IsSubTable(e.op)) {
      DropHeld(e.bits);
      e = table.entries[e.value + PeekHeld(HuffmanOp::SubTableBits(e.op))];
    }
    DropHeld(e.bits);
    return e;
  }

  // Bits taken since the start (or the last Restart), zeros past the end
  // included.
  uint64_t bits_consumed() const {
    return 8 * (fetched_before_ + RunFetched()) + pad_bits_ + zero_bits_ - count_;
  }
  // Bits taken from beyond the end of the input (they read as zero).
  uint64_t bits_past_end() const { return zero_bits_ > count_ ? zero_bits_ - count_ : 0; }
  bool past_end() const { return zero_bits_ > count_; }

  // Byte offset in the input of the first unit (byte or word) none of whose
  // bits has been taken: where raw bytes would start after the bits taken so
  // far, rounded up to a whole unit. It is counted from the span's start
  // (with a ChunkSource, from the first chunk's), and may lie beyond the
  // input's end after bits past the end.
  size_t NextUnitOffset() const {
    const uint64_t units = (bits_consumed() + kUnitBits - 1) / kUnitBits;
    return base_offset_ + static_cast<size_t>(units * (kUnitBits / 8));
  }

  // Span input: drops the bits held and goes on at byte `offset` of the span
  // (at its end, all bits then read as zero, when offset is beyond it);
  // bits_consumed starts again from 0. With a ChunkSource there is no going
  // back: the held bits are dropped and reading goes on with the first byte
  // not yet fetched.
  void Restart(size_t offset) {
    if (!chunked_) {
      base_offset_ = offset < input_size_ ? offset : input_size_;
      next_ = input_ + base_offset_;
    }
    run_begin_ = next_;
    fetched_before_ = 0;
    buf_ = 0;
    count_ = 0;
    pad_bits_ = 0;
    zero_bits_ = 0;
  }

 private:
  static uint64_t LoadBe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = ByteSwap64(v);
    return v;
  }
  // Four little-endian words, the first one on top.
  static uint64_t LoadWords(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
      // Each half's two words swapped by a rotation.
      uint32_t first;
      uint32_t second;
      std::memcpy(&first, p, sizeof first);
      std::memcpy(&second, p + 4, sizeof second);
      return uint64_t{std::rotl(first, 16)} << 32 | std::rotl(second, 16);
    } else {
      uint64_t v;
      std::memcpy(&v, p, sizeof v);
      v = ByteSwap64(v);
      v = (v >> 32) | (v << 32);
      return ((v >> 16) & 0x0000FFFF0000FFFFu) | ((v & 0x0000FFFF0000FFFFu) << 16);
    }
  }

  size_t RunFetched() const { return static_cast<size_t>(next_ - run_begin_); }

  void Refill(unsigned n) {
    if (end_ - next_ >= 8) {
      RefillWhole();
      return;
    }
    RefillSlow(n);
  }

  // A byte of input, or -1 past the end.
  int NextByte() {
    while (next_ == end_) {
      if (source_ == nullptr) return -1;
      const std::span<const uint8_t> chunk = source_->NextChunk();
      if (chunk.empty()) {
        source_ = nullptr;  // the end stays the end
        return -1;
      }
      fetched_before_ += RunFetched();
      next_ = chunk.data();
      end_ = chunk.data() + chunk.size();
      run_begin_ = next_;
    }
    return *next_++;
  }

  void RefillSlow(unsigned n) {
    while (count_ < n) {
      uint32_t unit;
      if constexpr (kUnit == MsbBitUnit::kByte) {
        const int b = NextByte();
        if (b < 0) {
          zero_bits_ += 8;
          unit = 0;
        } else {
          unit = static_cast<uint32_t>(b);
        }
      } else {
        const int lo = NextByte();
        if (lo < 0) {
          zero_bits_ += 16;
          unit = 0;
        } else {
          const int hi = NextByte();
          if (hi < 0) pad_bits_ += 8;
          unit = (hi < 0 ? 0u : static_cast<uint32_t>(hi) << 8) | static_cast<uint32_t>(lo);
        }
      }
      buf_ |= uint64_t{unit} << (64 - kUnitBits - count_);
      count_ += kUnitBits;
    }
  }

  ChunkSource* source_ = nullptr;  // null once it has ended
  bool chunked_ = false;
  const uint8_t* input_ = nullptr;  // span input
  size_t input_size_ = 0;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* run_begin_ = nullptr;  // where counting in the current run began
  uint64_t fetched_before_ = 0;         // bytes fetched from earlier chunks
  size_t base_offset_ = 0;              // span input: the offset of the last Restart
  uint64_t buf_ = 0;                    // bits held at the top; below them zeros or the next input bits
  unsigned count_ = 0;
  uint64_t pad_bits_ = 0;   // the zero high half of a last odd byte's word
  uint64_t zero_bits_ = 0;  // zero bits appended past the end
};

}  // namespace kvarc
