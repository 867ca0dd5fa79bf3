// Makes Quantum frames for tests: the format's adaptive models and
// arithmetic coder from the encoding side, written apart from the decoder,
// and a plain greedy match finder on top.
//
//   QuantumEncoder enc(16);                  // window bits
//   enc.Literal('a'); enc.Match(5, 1);       // items of one frame
//   Bytes frame = enc.EndFrame();            // the coder starts afresh
//   enc.Reset();                             // a new folder: models reset
//
//   std::vector<Bytes> frames = QuantumCompress(data, 16);  // 32768 bytes a frame
//
// The coder keeps low and high as 16-bit values, shifts out equal top bits
// and defers the bits of the near-underflow state (low 01..., high 10...).
// A frame ends with 16 bits of a value inside the final range, so a decoder
// that keeps 16 bits of the stream in its code register reads every bit of
// the frame and none beyond; two zero bits follow, which other decoders read
// before they take the frame as ended. Plain bits (the low bits of lengths
// and positions) go where the decoder reads them: after the code bits it has
// taken so far, which the coder may not have settled yet, so they are kept
// apart and placed when the frame ends.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/msb_bit_writer.h"

namespace kvarc::testing {

class QuantumEncoder {
 public:
  enum Model : unsigned {
    kSelector = 0,
    kLiteral0 = 1,  // to kLiteral0 + 3
    kLength = 5,
    kShortPosition = 6,   // 3-byte matches
    kMediumPosition = 7,  // 4-byte matches
    kLongPosition = 8,    // longer matches
  };

  explicit QuantumEncoder(unsigned window_bits) : window_bits_(window_bits) { Reset(); }

  unsigned window_bits() const { return window_bits_; }

  // The models as a folder starts.
  void Reset() {
    const unsigned b = window_bits_;
    const unsigned sizes[kModels] = {7, 64, 64, 64, 64, 27, 2 * std::min(12u, b), 2 * std::min(18u, b), 2 * b};
    for (unsigned m = 0; m < kModels; ++m) {
      ModelState& s = models_[m];
      s.cumulative.clear();
      s.symbol.clear();
      for (unsigned i = 0; i <= sizes[m]; ++i) {
        s.cumulative.push_back(sizes[m] - i);
        s.symbol.push_back(i);
      }
      s.rescales_left = 4;
    }
  }

  // ---- items -----------------------------------------------------------------

  void Literal(uint8_t byte) {
    Symbol(kSelector, byte / 64u);
    Symbol(static_cast<Model>(kLiteral0 + byte / 64u), byte % 64u);
  }

  // A match of 3, 4 or 5 to 259 bytes from distance back (1 to what the
  // match kind's model reaches: 4096, 262144 or the window's size).
  void Match(uint32_t length, uint32_t distance) {
    if (length == 3) {
      Symbol(kSelector, 4);
      Position(kShortPosition, distance);
    } else if (length == 4) {
      Symbol(kSelector, 5);
      Position(kMediumPosition, distance);
    } else if (length >= 5 && length <= 259) {
      Symbol(kSelector, 6);
      const auto [slot, extra] = SlotOf(LengthSlots(), length - 5, 27);
      Symbol(kLength, slot);
      Plain(length - 5 - LengthSlots()[slot].first, extra);
      Position(kLongPosition, distance);
    } else {
      throw std::invalid_argument("Quantum match length");
    }
  }

  // The farthest distance a match of this length can state.
  uint32_t Reach(uint32_t length) const {
    const unsigned bits = length == 3 ? std::min(12u, window_bits_)
                          : length == 4 ? std::min(18u, window_bits_)
                                        : window_bits_;
    return uint32_t{1} << bits;
  }

  // ---- symbols and bits as they stand --------------------------------------------

  // Codes symbol (its value, not its place in the model) with the model.
  void Symbol(unsigned model, unsigned symbol) {
    ModelState& m = models_.at(model);
    const size_t n = m.symbol.size() - 1;
    size_t i = 0;
    while (i < n && m.symbol[i] != symbol) ++i;
    if (i == n) throw std::invalid_argument("Quantum symbol outside its model");
    const uint32_t total = m.cumulative[0];
    const uint32_t range = high_ - low_ + 1;
    high_ = low_ + m.cumulative[i] * range / total - 1;
    low_ = low_ + m.cumulative[i + 1] * range / total;
    for (;;) {
      if (((low_ ^ high_) & 0x8000) == 0) {
        const uint32_t bit = high_ >> 15;
        code_bits_.push_back(bit);
        for (; pending_ > 0; --pending_) code_bits_.push_back(bit ^ 1);
      } else if ((low_ & 0x4000) && !(high_ & 0x4000)) {
        ++pending_;
        low_ &= 0x3FFF;
        high_ |= 0x4000;
      } else {
        break;
      }
      low_ = (low_ << 1) & 0xFFFF;
      high_ = ((high_ << 1) | 1) & 0xFFFF;
      ++shifts_;
    }
    for (size_t j = 0; j <= i; ++j) m.cumulative[j] += 8;
    if (m.cumulative[0] > 3800) Rescale(m);
  }

  // count plain bits of value, highest first, where the decoder reads them next.
  void Plain(uint32_t value, unsigned count) {
    for (unsigned k = count; k-- > 0;) plain_.push_back({16 + shifts_, (value >> k) & 1});
  }

  // Ends the frame: its bytes, padded with zero bits. The coder starts
  // afresh; the models go on.
  std::vector<uint8_t> EndFrame() {
    // 16 bits of low, the deferred bits behind its first; then two zero
    // bits, which some decoders read before they take a frame as ended.
    const uint32_t first = low_ >> 15;
    code_bits_.push_back(first);
    for (; pending_ > 0; --pending_) code_bits_.push_back(first ^ 1);
    for (unsigned k = 15; k-- > 0;) code_bits_.push_back((low_ >> k) & 1);
    code_bits_.insert(code_bits_.end(), kTrailingBits, 0);
    MsbBitWriter w;
    size_t p = 0;
    for (size_t j = 0; j <= code_bits_.size(); ++j) {
      for (; p < plain_.size() && plain_[p].first == j; ++p) w.Bit(plain_[p].second);
      if (j < code_bits_.size()) w.Bit(code_bits_[j]);
    }
    code_bits_.clear();
    plain_.clear();
    low_ = 0;
    high_ = 0xFFFF;
    shifts_ = 0;
    return w.bytes();
  }

 private:
  static constexpr unsigned kModels = 9;
  static constexpr unsigned kTrailingBits = 2;

  struct ModelState {
    std::vector<uint32_t> cumulative;  // n + 1 entries, the last 0
    std::vector<uint32_t> symbol;
    unsigned rescales_left = 4;
  };

  static void Rescale(ModelState& m) {
    const size_t n = m.symbol.size() - 1;
    std::vector<uint32_t>& c = m.cumulative;
    if (--m.rescales_left > 0) {
      for (size_t i = n; i-- > 0;) c[i] = std::max(c[i] / 2, c[i + 1] + 1);
      return;
    }
    m.rescales_left = 50;
    std::vector<uint32_t> freq(n);
    for (size_t i = 0; i < n; ++i) freq[i] = (c[i] - c[i + 1] + 1) / 2;
    for (size_t i = 0; i + 1 < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (freq[j] > freq[i]) {
          std::swap(freq[i], freq[j]);
          std::swap(m.symbol[i], m.symbol[j]);
        }
      }
    }
    c[n] = 0;
    for (size_t i = n; i-- > 0;) c[i] = c[i + 1] + freq[i];
  }

  // (base, extra bits) of each length and position slot.
  static const std::vector<std::pair<uint32_t, unsigned>>& LengthSlots() {
    static const std::vector<std::pair<uint32_t, unsigned>> slots = [] {
      std::vector<std::pair<uint32_t, unsigned>> s;
      const unsigned extra[27] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                  4, 4, 4, 4, 5, 5, 5, 5, 0};
      uint32_t base = 0;
      for (unsigned e : extra) {
        s.push_back({base, e});
        base += 1u << e;
      }
      return s;
    }();
    return slots;
  }
  static const std::vector<std::pair<uint32_t, unsigned>>& PositionSlots() {
    static const std::vector<std::pair<uint32_t, unsigned>> slots = [] {
      std::vector<std::pair<uint32_t, unsigned>> s;
      uint32_t base = 0;
      for (unsigned i = 0; i < 42; ++i) {
        const unsigned e = i < 4 ? 0 : i / 2 - 1;
        s.push_back({base, e});
        base += 1u << e;
      }
      return s;
    }();
    return slots;
  }

  // The last of the first `count` slots whose base is at most value, and its
  // extra bits.
  static std::pair<unsigned, unsigned> SlotOf(const std::vector<std::pair<uint32_t, unsigned>>& slots,
                                              uint32_t value, unsigned count) {
    unsigned s = 0;
    while (s + 1 < count && slots[s + 1].first <= value) ++s;
    if (value - slots[s].first >= (1u << slots[s].second)) throw std::invalid_argument("Quantum value past its slots");
    return {s, slots[s].second};
  }

  void Position(Model model, uint32_t distance) {
    const unsigned count = static_cast<unsigned>(models_[model].symbol.size() - 1);
    if (distance == 0) throw std::invalid_argument("Quantum distance 0");
    const auto [slot, extra] = SlotOf(PositionSlots(), distance - 1, count);
    Symbol(model, slot);
    Plain(distance - 1 - PositionSlots()[slot].first, extra);
  }

  unsigned window_bits_;
  std::array<ModelState, kModels> models_;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFF;
  unsigned pending_ = 0;
  size_t shifts_ = 0;
  std::vector<uint32_t> code_bits_;
  std::vector<std::pair<size_t, uint32_t>> plain_;  // (code bits before it, bit)
};

// A folder's data as Quantum frames of frame_size bytes (the last one
// shorter), with greedy matches found through a hash of 3 bytes. Matches stay
// inside their frame and reach only bytes of the folder.
inline std::vector<std::vector<uint8_t>> QuantumCompress(std::span<const uint8_t> data, unsigned window_bits,
                                                         size_t frame_size = 32768) {
  QuantumEncoder enc(window_bits);
  std::vector<std::vector<uint8_t>> frames;
  constexpr size_t kHashSize = 1 << 16;
  constexpr unsigned kChain = 24;
  std::vector<int64_t> head(kHashSize, -1);
  std::vector<int64_t> prev(data.size(), -1);
  auto hash = [&](size_t i) {
    return ((data[i] * 2654435761u) ^ (data[i + 1] * 40503u) ^ (data[i + 2] * 97u)) & (kHashSize - 1);
  };
  size_t i = 0;
  auto insert = [&](size_t at) {
    if (at + 2 >= data.size()) return;
    const size_t h = hash(at);
    prev[at] = head[h];
    head[h] = static_cast<int64_t>(at);
  };
  while (i < data.size()) {
    const size_t frame_end = std::min(data.size(), i + frame_size);
    while (i < frame_end) {
      uint32_t best_length = 0;
      uint32_t best_distance = 0;
      if (i + 2 < frame_end) {
        int64_t c = head[hash(i)];
        for (unsigned k = 0; k < kChain && c >= 0; ++k, c = prev[static_cast<size_t>(c)]) {
          const uint32_t distance = static_cast<uint32_t>(i - static_cast<size_t>(c));
          if (distance > (uint32_t{1} << window_bits)) break;
          const size_t limit = std::min<size_t>(259, frame_end - i);
          uint32_t length = 0;
          while (length < limit && data[static_cast<size_t>(c) + length] == data[i + length]) ++length;
          if (length < 3 || distance > enc.Reach(length)) continue;
          if (length > best_length) {
            best_length = length;
            best_distance = distance;
          }
        }
      }
      if (best_length >= 3) {
        enc.Match(best_length, best_distance);
        for (uint32_t k = 0; k < best_length; ++k) insert(i + k);
        i += best_length;
      } else {
        enc.Literal(data[i]);
        insert(i);
        ++i;
      }
    }
    frames.push_back(enc.EndFrame());
  }
  return frames;
}

}  // namespace kvarc::testing
