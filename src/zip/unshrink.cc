#include "zip/unshrink.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kvarc {
namespace {

constexpr uint16_t kFree = kUnshrinkCodes;  // parent of a free code
constexpr uint16_t kOneByte = 256;          // parent of a one-byte string
constexpr uint32_t kEscape = 256;
constexpr uint32_t kGrowWidth = 1;          // escape 256, 1
constexpr uint32_t kPartialClear = 2;       // escape 256, 2
constexpr uint32_t kFirstCode = 257;
constexpr unsigned kFirstWidth = 9;
constexpr unsigned kMaxWidth = 13;
static_assert(kUnshrinkCodes == 1u << kMaxWidth);

// Codes least significant bit first. When fewer bits than a code are held,
// bytes are appended while at most 24 bits are held; the end-of-data flag
// stays set only when not one byte arrived. Bits that did not arrive read
// as zero.
class ShrunkBits {
 public:
  explicit ShrunkBits(ZipByteSource& in) : in_(in) {}

  uint32_t Read(unsigned width) {
    if (count_ < width) {
      end_of_data_ = true;
      while (count_ <= 24) {
        const int byte = in_.NextByte();
        if (byte < 0 || byte > 0xFF) break;
        buf_ |= static_cast<uint32_t>(byte) << count_;
        count_ += 8;
        end_of_data_ = false;
      }
    }
    const uint32_t code = buf_ & ((1u << width) - 1);
    if (count_ >= width) {
      buf_ >>= width;
      count_ -= width;
    } else {
      buf_ = 0;
      count_ = 0;
    }
    return code;
  }
  bool end_of_data() const { return end_of_data_; }

 private:
  ZipByteSource& in_;
  uint32_t buf_ = 0;
  unsigned count_ = 0;
  bool end_of_data_ = false;
};

class BitSet {
 public:
  static bool Test(const std::array<uint64_t, kUnshrinkCodes / 64>& s, uint32_t i) {
    return (s[i / 64] >> (i % 64)) & 1;
  }
  static void Set(std::array<uint64_t, kUnshrinkCodes / 64>& s, uint32_t i) { s[i / 64] |= uint64_t{1} << (i % 64); }
  static void Clear(std::array<uint64_t, kUnshrinkCodes / 64>& s, uint32_t i) {
    s[i / 64] &= ~(uint64_t{1} << (i % 64));
  }
  // The first member at or above `from`, or kUnshrinkCodes.
  static uint32_t Next(const std::array<uint64_t, kUnshrinkCodes / 64>& s, uint32_t from) {
    if (from >= kUnshrinkCodes) return kUnshrinkCodes;
    size_t word = from / 64;
    uint64_t bits = s[word] & (~uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++word == s.size()) return kUnshrinkCodes;
      bits = s[word];
    }
    return static_cast<uint32_t>(word * 64 + static_cast<unsigned>(std::countr_zero(bits)));
  }
};

// The code table. Besides each code's parent and value it keeps how many codes
// in use have it as parent, and the set of codes in use without any, so that
// a partial clearing frees exactly those codes without walking the table.
class CodeTable {
 public:
  explicit CodeTable(UnshrinkWorkArea& w) : w_(w) {
    for (uint32_t c = 0; c < 256; ++c) {
      w_.parent[c] = kOneByte;
      w_.value[c] = static_cast<uint8_t>(c);
    }
    // The escape code never appears in a string; should a stream make it a
    // parent, it stands for no bytes beyond the one-byte string 0.
    w_.parent[kEscape] = kOneByte;
    w_.value[kEscape] = 0;
    std::fill(w_.parent.begin() + kFirstCode, w_.parent.end(), kFree);
    std::fill(w_.children.begin(), w_.children.end(), uint16_t{0});
    w_.free_codes.fill(~uint64_t{0});
    for (uint32_t c = 0; c < kFirstCode; ++c) BitSet::Clear(w_.free_codes, c);
    w_.leaves.fill(0);
  }

  bool IsFree(uint32_t code) const { return w_.parent[code] == kFree; }
  uint32_t NextFree(uint32_t from) const { return BitSet::Next(w_.free_codes, from); }

  void Give(uint32_t code, uint8_t value, uint32_t parent) {
    w_.parent[code] = static_cast<uint16_t>(parent);
    w_.value[code] = value;
    BitSet::Clear(w_.free_codes, code);
    if (parent >= kFirstCode) {
      ++w_.children[parent];
      BitSet::Clear(w_.leaves, parent);
    }
    if (w_.children[code] == 0) BitSet::Set(w_.leaves, code);
  }

  // Frees every code in use that no code in use has as its parent. Their
  // parents may become childless; they stay until the next clearing.
  void PartialClear() {
    const std::array<uint64_t, kUnshrinkCodes / 64> doomed = w_.leaves;
    for (uint32_t c = BitSet::Next(doomed, 0); c < kUnshrinkCodes; c = BitSet::Next(doomed, c + 1)) {
      const uint32_t parent = w_.parent[c];
      w_.parent[c] = kFree;
      BitSet::Set(w_.free_codes, c);
      BitSet::Clear(w_.leaves, c);
      if (parent >= kFirstCode && parent < kUnshrinkCodes && --w_.children[parent] == 0 && !IsFree(parent)) {
        BitSet::Set(w_.leaves, parent);
      }
    }
  }

  // Puts the code's string on the stack, last byte first; returns where it
  // begins, or -1 when the chain leads to a free code or outgrows the stack.
  int Unwind(uint32_t code) {
    size_t top = w_.stack.size();
    for (;;) {
      if (IsFree(code) || top == 0) return -1;
      w_.stack[--top] = w_.value[code];
      if (w_.parent[code] == kOneByte) return static_cast<int>(top);
      code = w_.parent[code];
    }
  }

 private:
  UnshrinkWorkArea& w_;
};

class Output {
 public:
  Output(UnshrinkWorkArea& w, ByteSink& sink) : buffer_(w.output), sink_(sink) {}

  void Put(const uint8_t* bytes, size_t n) {
    total_ += n;
    while (n > 0) {
      const size_t piece = std::min(n, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes, piece);
      used_ += piece;
      bytes += piece;
      n -= piece;
      if (used_ == buffer_.size()) Flush();
    }
  }
  void Flush() {
    if (!sink_.Write(std::span<const uint8_t>(buffer_.data(), used_))) failed_ = true;
    used_ = 0;
  }
  uint64_t total() const { return total_; }
  bool failed() const { return failed_; }

 private:
  std::array<uint8_t, kUnshrinkOutputSize>& buffer_;
  ByteSink& sink_;
  size_t used_ = 0;
  uint64_t total_ = 0;
  bool failed_ = false;
};

bool Decode(uint32_t uncompressed_size, ShrunkBits& bits, CodeTable& table, Output& out, UnshrinkWorkArea& w) {
  unsigned width = kFirstWidth;
  uint32_t search_from = kFirstCode;  // the next code is given at or above it

  uint32_t previous = bits.Read(width);
  if (bits.end_of_data()) return true;
  const auto first = static_cast<uint8_t>(previous);
  out.Put(&first, 1);

  do {
    const uint32_t code = bits.Read(width);
    if (bits.end_of_data()) break;
    if (code == kEscape) {
      const uint32_t what = bits.Read(width);
      if (bits.end_of_data()) break;
      if (what == kGrowWidth) {
        if (width == kMaxWidth) return false;
        ++width;
      } else if (what == kPartialClear) {
        table.PartialClear();
        search_from = kFirstCode;
      }
      continue;
    }
    // A free code can only be the one about to be given: the previous
    // string followed by its own first byte.
    const uint32_t next = table.NextFree(search_from);
    const bool is_free = table.IsFree(code);
    if (is_free && code != next) return false;
    const int top = table.Unwind(is_free ? previous : code);
    if (top < 0) return false;
    const uint8_t first_byte = w.stack[static_cast<size_t>(top)];
    out.Put(w.stack.data() + top, w.stack.size() - static_cast<size_t>(top));
    if (is_free) out.Put(&first_byte, 1);
    if (next < kUnshrinkCodes) {
      table.Give(next, first_byte, previous);
      search_from = next + 1;
    }
    previous = code;
  } while (!bits.end_of_data() && out.total() < uncompressed_size);
  return true;
}

}  // namespace

UnshrinkResult Unshrink(uint32_t uncompressed_size, ZipByteSource& in, ByteSink& out,
                        UnshrinkWorkArea& work) noexcept {
  ShrunkBits bits(in);
  CodeTable table(work);
  Output output(work, out);
  const bool sound = Decode(uncompressed_size, bits, table, output, work);
  output.Flush();
  if (output.failed()) return UnshrinkResult::kOutputFailed;
  return sound ? UnshrinkResult::kOk : UnshrinkResult::kCorrupt;
}

}  // namespace kvarc
