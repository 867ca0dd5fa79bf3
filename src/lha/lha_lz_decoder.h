// The decode loop every LHA method shares: codes below 256 are bytes, the
// others matches whose position the method reads next, copied within a
// history window. A method supplies its codes (the Codes parameter):
//
//   struct Codes {
//     static constexpr unsigned kDictionaryBits;  // 11 to 13
//     static constexpr uint32_t kMatchBase;       // match length = code - kMatchBase
//     bool Init();                                // allocates its tables
//     // A new member; `dictionary` is the history before the first byte,
//     // all spaces, which the method may overwrite (lz5 fills its own).
//     void Start(ChunkSource& source, std::span<uint8_t> dictionary);
//     uint32_t NextCode();  // a byte, a match code, or kLhaCorruptCode
//     // d of the match just read: it copies from (window position - d - 1)
//     // modulo the dictionary. `produced` counts the bytes before the match.
//     uint32_t NextPosition(uint64_t produced);
//     uint64_t bits_past_end() const;
//   };
//
// The window is larger than any dictionary (a power of two that they all
// divide), so that it is handed over in large pieces; a position taken
// modulo the dictionary is the same byte in it. Its last dictionary-size
// bytes start as the history before the first byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/window_copy.h"
#include "lha/lha_decoder.h"
#include "util/fault.h"

namespace kvarc {

// What NextCode answers for corrupt data.
inline constexpr uint32_t kLhaCorruptCode = 0xFFFFFFFF;

template <class Codes>
class LhaLzDecoder final : public LhaDecoder {
 public:
  static constexpr uint32_t kDictionarySize = uint32_t{1} << Codes::kDictionaryBits;
  static constexpr uint32_t kWindowSize = 65536;
  static_assert(IsHistoryWindowSize(kWindowSize) && kWindowSize % kDictionarySize == 0);

  bool Init() override {
    window_ = AllocateArray<uint8_t>(kWindowSize);
    return window_ != nullptr && codes_.Init();
  }

  void Start(ChunkSource& source) override {
    const std::span<uint8_t> dictionary(window_.get() + kWindowSize - kDictionarySize, kDictionarySize);
    std::fill(dictionary.begin(), dictionary.end(), uint8_t{' '});
    codes_.Start(source, dictionary);
    pos_ = 0;
    produced_ = 0;
    pending_ = 0;
    failed_ = false;
  }

  std::span<const uint8_t> Decode(uint64_t wanted) override {
    if (failed_) return {};
    if (pos_ == kWindowSize) pos_ = 0;
    const uint32_t start = pos_;
    uint8_t* const window = window_.get();
    uint32_t pos = pos_;
    if (pending_ > 0) pos = Copy(pos);
    while (pos < kWindowSize && pending_ == 0 && produced_ < wanted) {
      const uint32_t c = codes_.NextCode();
      if (c < 256) {
        window[pos++] = static_cast<uint8_t>(c);
        ++produced_;
        continue;
      }
      if (c == kLhaCorruptCode) {
        failed_ = true;
        return {};
      }
      const uint32_t length = c - Codes::kMatchBase;
      distance_ = (codes_.NextPosition(produced_) & (kDictionarySize - 1)) + 1;
      produced_ += length;
      pending_ = length;
      pos = Copy(pos);
    }
    pos_ = pos;
    return {window + start, pos - start};
  }

  bool failed() const override { return failed_; }
  uint64_t bits_past_end() const override { return codes_.bits_past_end(); }

 private:
  // Copies the pending match, piece by piece, until it is done or the window
  // is full (the rest waits for the next Decode).
  uint32_t Copy(uint32_t pos) {
    const std::span<uint8_t> window(window_.get(), kWindowSize);
    while (pending_ > 0 && pos < kWindowSize) {
      const uint32_t piece = CopyWindowPiece(window, pos, distance_, pending_, kWindowSize, false);
      pos += piece;
      pending_ -= piece;
    }
    return pos;
  }

  Codes codes_;
  std::unique_ptr<uint8_t[]> window_;
  uint32_t pos_ = 0;
  uint64_t produced_ = 0;
  uint32_t pending_ = 0;   // bytes of the last match not yet copied
  uint32_t distance_ = 0;  // its distance, 1 to the dictionary size
  bool failed_ = false;
};

template <class Codes>
std::unique_ptr<LhaDecoder> MakeLhaLzDecoder() {
  return AllocateObject<LhaLzDecoder<Codes>>();
}

}  // namespace kvarc
