// Hand-made LZX streams for decoder tests: a writer of frames, block headers,
// pretree-coded code lengths and symbols, which also keeps the bytes the
// stream stands for (a byte-at-a-time model of the window, the repeated
// offsets and the call translation, written from the format's description
// independently of the decoder).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/codec_io.h"
#include "support/msb_bit_writer.h"

namespace kvarc::testing {

// The format's position slots, as published: the first position of each
// slot and its extra bits.
inline constexpr std::array<uint32_t, 51> kLzxPositionBase = {
    0,       1,       2,       3,       4,       6,       8,       12,      16,      24,      32,
    48,      64,      96,      128,     192,     256,     384,     512,     768,     1024,    1536,
    2048,    3072,    4096,    6144,    8192,    12288,   16384,   24576,   32768,   49152,   65536,
    98304,   131072,  196608,  262144,  393216,  524288,  655360,  786432,  917504,  1048576, 1179648,
    1310720, 1441792, 1572864, 1703936, 1835008, 1966080, 2097152};
inline constexpr std::array<uint8_t, 51> kLzxExtraBits = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,
                                                          5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11,
                                                          12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 17,
                                                          17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17};
inline constexpr std::array<uint32_t, 7> kLzxSlotsByWindow = {30, 32, 34, 36, 38, 42, 50};  // bits 15..21

inline uint32_t LzxSlots(uint32_t window_bits) { return kLzxSlotsByWindow[window_bits - 15]; }
inline size_t LzxMainSymbols(uint32_t window_bits) { return 256 + 8 * LzxSlots(window_bits); }

// A complete code in which every one of n symbols has a code: the first
// 2^k - n symbols (rotated by `rotate`) one bit shorter than the others.
inline std::vector<uint8_t> LzxFlatLengths(size_t n, size_t rotate = 0) {
  unsigned k = 0;
  while ((size_t{1} << k) < n) ++k;
  std::vector<uint8_t> lengths(n, static_cast<uint8_t>(k));
  const size_t shorter = (size_t{1} << k) - n;
  for (size_t i = 0; i < shorter; ++i) lengths[(i + rotate) % n] = static_cast<uint8_t>(k - 1);
  return lengths;
}

// Translation of x86 CALL operands, byte by byte: what a decoder's output
// must be for an untranslated frame at stream position pos.
inline void LzxTranslateModel(std::vector<uint8_t>& frame, uint32_t pos, uint32_t size) {
  if (frame.size() <= 10) return;
  for (size_t k = 0; k + 10 < frame.size(); ++k) {
    if (frame[k] != 0xE8) continue;
    const int32_t abs_value =
        static_cast<int32_t>(uint32_t{frame[k + 1]} | uint32_t{frame[k + 2]} << 8 | uint32_t{frame[k + 3]} << 16 |
                             uint32_t{frame[k + 4]} << 24);
    const int64_t c = int64_t{pos} + static_cast<int64_t>(k);
    if (abs_value >= -c && abs_value < static_cast<int64_t>(size)) {
      const int64_t rel = abs_value >= 0 ? abs_value - c : abs_value + static_cast<int64_t>(size);
      const auto v = static_cast<uint32_t>(rel);
      for (int j = 0; j < 4; ++j) frame[k + 1 + static_cast<size_t>(j)] = static_cast<uint8_t>(v >> (8 * j));
    }
    k += 4;
  }
}

enum class LzxBlock : uint32_t { kVerbatim = 1, kAligned = 2, kUncompressed = 3 };

class LzxWriter {
 public:
  explicit LzxWriter(uint32_t window_bits)
      : window_bits_(window_bits), window_(size_t{1} << window_bits, 0),
        main_prev_(LzxMainSymbols(window_bits), 0), length_prev_(249, 0) {}

  // ---- Bits of the current frame ----
  LzxWriter& Bits(uint32_t value, unsigned count) {
    bits_.Bits(value, count);
    return *this;
  }
  size_t bit_size() const { return bits_.bit_size(); }

  // The first block header of a folder is preceded by this.
  LzxWriter& Translation(bool on, uint32_t size = 0) {
    translation_ = on ? size : 0;
    Bits(on ? 1 : 0, 1);
    if (on) Bits(size, 32);
    return *this;
  }

  // A verbatim or aligned-offset block header and its codes (lengths sent as
  // deltas against the previous block's, with zero and same-value runs when
  // `runs` is set).
  LzxWriter& CompressedBlock(LzxBlock type, uint32_t size, std::vector<uint8_t> main, std::vector<uint8_t> length,
                             std::vector<uint8_t> aligned = std::vector<uint8_t>(8, 3), bool runs = false) {
    Bits(static_cast<uint32_t>(type), 3).Bits(size, 24);
    type_ = type;
    if (type == LzxBlock::kAligned) {
      for (uint8_t len : aligned) Bits(len, 3);
      aligned_codes_ = CanonicalCodes(aligned);
      aligned_lengths_ = aligned;
    }
    Lengths(std::vector<uint8_t>(main_prev_.begin(), main_prev_.begin() + 256),
            std::vector<uint8_t>(main.begin(), main.begin() + 256), runs);
    Lengths(std::vector<uint8_t>(main_prev_.begin() + 256, main_prev_.end()),
            std::vector<uint8_t>(main.begin() + 256, main.end()), runs);
    Lengths(length_prev_, length, runs);
    main_prev_ = main;
    length_prev_ = length;
    main_codes_ = CanonicalCodes(main);
    main_lengths_ = main;
    length_codes_ = CanonicalCodes(length);
    length_lengths_ = length;
    return *this;
  }
  // Flat complete codes (rotated by `rotate`, so that consecutive blocks
  // send non-zero deltas).
  LzxWriter& CompressedBlock(LzxBlock type, uint32_t size, size_t rotate = 0) {
    return CompressedBlock(type, size, LzxFlatLengths(LzxMainSymbols(window_bits_), rotate),
                           LzxFlatLengths(249, rotate));
  }

  // Code lengths through a pretree in which all 20 symbols have codes.
  LzxWriter& Lengths(const std::vector<uint8_t>& prev, const std::vector<uint8_t>& next, bool runs) {
    const std::vector<uint8_t> pre = LzxFlatLengths(20);
    const std::vector<uint32_t> codes = CanonicalCodes(pre);
    for (uint8_t len : pre) Bits(len, 4);
    auto sym = [&](uint32_t s) { Bits(codes[s], pre[s]); };
    auto delta = [](uint8_t p, uint8_t n) { return static_cast<uint32_t>((p + 17 - n) % 17); };
    for (size_t i = 0; i < next.size();) {
      size_t same = 1;
      while (i + same < next.size() && next[i + same] == next[i]) ++same;
      if (runs && next[i] == 0 && same >= 20) {
        const size_t run = std::min<size_t>(same, 51);
        sym(18);
        Bits(static_cast<uint32_t>(run - 20), 5);
        i += run;
      } else if (runs && next[i] == 0 && same >= 4) {
        const size_t run = std::min<size_t>(same, 19);
        sym(17);
        Bits(static_cast<uint32_t>(run - 4), 4);
        i += run;
      } else if (runs && same >= 4) {
        const size_t run = std::min<size_t>(same, 5);
        sym(19);
        Bits(static_cast<uint32_t>(run - 4), 1);
        sym(delta(prev[i], next[i]));
        i += run;
      } else {
        sym(delta(prev[i], next[i]));
        ++i;
      }
    }
    return *this;
  }

  // An uncompressed block header: padding to a 16-bit boundary (a whole
  // word when already on one), then R0 to R2.
  LzxWriter& UncompressedBlock(uint32_t size, uint32_t r0, uint32_t r1, uint32_t r2) {
    Bits(3, 3).Bits(size, 24);
    type_ = LzxBlock::kUncompressed;
    last_pad_bits_ = 16 - bits_.bit_size() % 16;
    Bits(0, last_pad_bits_);
    FlushBits();
    for (uint32_t r : {r0, r1, r2}) {
      for (int j = 0; j < 4; ++j) frame_.push_back(static_cast<uint8_t>(r >> (8 * j)));
    }
    r_ = {r0, r1, r2};
    return *this;
  }
  unsigned last_pad_bits() const { return last_pad_bits_; }
  // Bytes of an uncompressed block.
  LzxWriter& Raw(const std::vector<uint8_t>& bytes) {
    frame_.insert(frame_.end(), bytes.begin(), bytes.end());
    for (uint8_t b : bytes) Put(b);
    return *this;
  }
  // The pad byte after an uncompressed block of odd size.
  LzxWriter& Pad(uint8_t value = 0) {
    frame_.push_back(value);
    return *this;
  }

  // ---- Symbols of a verbatim or aligned-offset block ----
  LzxWriter& Literal(uint8_t b) {
    MainSymbol(b);
    Put(b);
    return *this;
  }
  LzxWriter& Literals(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) Literal(b);
    return *this;
  }
  // A match with a new offset (position slot 3 or above).
  LzxWriter& Match(uint32_t length, uint32_t offset) {
    if (offset < 1 || offset > window_.size() - 3) throw std::out_of_range("no such match offset");
    uint32_t slot = 3;
    while (slot + 1 < LzxSlots(window_bits_) && kLzxPositionBase[slot + 1] - 2 <= offset) ++slot;
    return MatchInSlot(length, slot, offset - (kLzxPositionBase[slot] - 2));
  }
  // A match of slot 0 (R0), 1 (R1, swapped with R0) or 2 (R2, swapped).
  LzxWriter& Repeat(uint32_t length, uint32_t slot) { return MatchInSlot(length, slot, 0); }
  LzxWriter& MatchInSlot(uint32_t length, uint32_t slot, uint32_t extra_value) {
    if (length < 2 || length > 257 || slot >= LzxSlots(window_bits_) || extra_value >> kLzxExtraBits[slot] != 0) {
      throw std::out_of_range("no such match");
    }
    const uint32_t header = std::min<uint32_t>(length - 2, 7);
    MainSymbol(256 + 8 * slot + header);
    if (header == 7) Bits(length_codes_.at(length - 9), length_lengths_.at(length - 9));
    uint32_t offset;
    if (slot < 3) {
      std::swap(r_[0], r_[slot]);
      offset = r_[0];
    } else {
      const unsigned extra = kLzxExtraBits[slot];
      if (type_ == LzxBlock::kAligned && extra >= 3) {
        Bits(extra_value >> 3, extra - 3);
        Bits(aligned_codes_.at(extra_value & 7), aligned_lengths_.at(extra_value & 7));
      } else {
        Bits(extra_value, extra);
      }
      offset = kLzxPositionBase[slot] - 2 + extra_value;
      r_ = {offset, r_[0], r_[1]};
    }
    for (uint32_t i = 0; i < length; ++i) Put(window_[(pos_ - offset) & (window_.size() - 1)]);
    return *this;
  }

  // ---- Frames ----
  // Ends the frame: the bits padded to a 16-bit word. Returns its bytes; the
  // bytes it stands for are added to expected().
  std::vector<uint8_t> EndFrame() {
    FlushBits();
    std::vector<uint8_t> out;
    out.swap(frame_);
    if (translation_ != 0 && frames_ < 32768) LzxTranslateModel(pending_, stream_pos_, translation_);
    stream_pos_ += static_cast<uint32_t>(pending_.size());
    ++frames_;
    expected_.insert(expected_.end(), pending_.begin(), pending_.end());
    frame_sizes_.push_back(pending_.size());
    pending_.clear();
    return out;
  }
  const std::vector<uint8_t>& expected() const { return expected_; }
  const std::vector<size_t>& frame_sizes() const { return frame_sizes_; }
  size_t pending_size() const { return pending_.size(); }

 private:
  void MainSymbol(uint32_t s) { Bits(main_codes_.at(s), main_lengths_.at(s)); }
  void Put(uint8_t b) {
    window_[pos_] = b;
    pos_ = (pos_ + 1) & static_cast<uint32_t>(window_.size() - 1);
    pending_.push_back(b);
  }
  void FlushBits() {
    const std::vector<uint8_t> words = bits_.le16_words();
    frame_.insert(frame_.end(), words.begin(), words.end());
    bits_ = MsbBitWriter();
  }

  uint32_t window_bits_;
  std::vector<uint8_t> window_;
  uint32_t pos_ = 0;
  std::array<uint32_t, 3> r_{1, 1, 1};
  uint32_t translation_ = 0;
  uint32_t stream_pos_ = 0;
  uint32_t frames_ = 0;
  LzxBlock type_ = LzxBlock::kVerbatim;
  std::vector<uint8_t> main_prev_, length_prev_;
  std::vector<uint8_t> main_lengths_, length_lengths_, aligned_lengths_;
  std::vector<uint32_t> main_codes_, length_codes_, aligned_codes_;
  unsigned last_pad_bits_ = 0;
  MsbBitWriter bits_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> expected_;
  std::vector<size_t> frame_sizes_;
};

}  // namespace kvarc::testing
