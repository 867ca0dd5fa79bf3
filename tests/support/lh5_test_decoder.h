// A small, strict lh4/lh5 decoder for checking the encoder: written from the
// block format alone, slow and plain (codes decoded bit by bit), and stricter
// than any real decoder: every code must be complete and at most 16 bits, no
// match may reach before the start or past the end, and the stream must end
// within its last byte. Header-only, shared with the fuzz targets.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvarc::testing {

// What the decoder saw of one block.
struct Lh5TestBlock {
  uint32_t items = 0;
  bool one_character = false;  // the character code was sent as a single symbol
  bool one_position = false;   // the position code was sent as a single symbol
  int longest_character_code = 0;
};

class Lh5TestDecoder {
 public:
  // Decodes `size` bytes from `packed`; nothing on any fault.
  std::optional<std::vector<uint8_t>> Decode(std::span<const uint8_t> packed, size_t size, unsigned dict_bits) {
    in_ = packed;
    bit_ = 0;
    blocks.clear();
    std::vector<uint8_t> out;
    if (size == 0) return out;  // an empty member's data is never read
    out.reserve(size);
    uint32_t left = 0;
    const size_t dict = size_t{1} << dict_bits;
    while (out.size() < size) {
      if (left == 0) {
        left = Read(16);
        if (left == 0 || !ReadBlockHeader()) return std::nullopt;
        blocks.back().items = left;
      }
      --left;
      const int c = c_.Decode(*this);
      if (c < 0) return std::nullopt;
      if (c < 256) {
        out.push_back(static_cast<uint8_t>(c));
        continue;
      }
      const size_t length = static_cast<size_t>(c) - 253;
      const int slot = p_.Decode(*this);
      if (slot < 0) return std::nullopt;
      size_t d = static_cast<size_t>(slot);
      if (slot > 1) d = (size_t{1} << (slot - 1)) + Read(static_cast<unsigned>(slot - 1));
      const size_t distance = d + 1;
      if (distance > out.size() || distance > dict || out.size() + length > size) return std::nullopt;
      for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
    // Everything sent was used, and the stream ends in its last byte.
    if (left != 0 || bit_ > 8 * in_.size() || 8 * in_.size() - bit_ >= 8) return std::nullopt;
    return out;
  }

  std::vector<Lh5TestBlock> blocks;

 private:
  struct Code {
    std::array<uint8_t, 512> len{};
    int symbols = 0;
    int constant = -1;  // a code of one symbol, no bits

    // Complete and at most 16 bits, or a constant.
    bool Valid() const {
      uint64_t kraft = 0;
      for (int s = 0; s < symbols; ++s) {
        if (len[static_cast<size_t>(s)] > 16) return false;
        if (len[static_cast<size_t>(s)] != 0) kraft += uint64_t{1} << (16 - len[static_cast<size_t>(s)]);
      }
      return kraft == (uint64_t{1} << 16);
    }
    // Symbols by code: ordered by length, then by value.
    void Order() {
      count.fill(0);
      sorted.clear();
      for (int l = 1; l <= 16; ++l) {
        for (int s = 0; s < symbols; ++s) {
          if (len[static_cast<size_t>(s)] == l) {
            ++count[static_cast<size_t>(l)];
            sorted.push_back(s);
          }
        }
      }
    }
    // Canonical decoding, a bit at a time (RFC 1951 section 3.2.2 order).
    int Decode(Lh5TestDecoder& d) const {
      if (constant >= 0) return constant;
      uint32_t code = 0;
      uint32_t first = 0;
      uint32_t index = 0;
      for (size_t l = 1; l <= 16; ++l) {
        code |= d.Read(1);
        if (code - first < count[l]) return sorted[index + code - first];
        index += count[l];
        first = (first + count[l]) << 1;
        code <<= 1;
      }
      return -1;
    }
    std::array<uint32_t, 17> count{};
    std::vector<int> sorted;
  };

  uint32_t Read(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit_) {
      const size_t byte = bit_ >> 3;
      const uint32_t b = byte < in_.size() ? (in_[byte] >> (7 - (bit_ & 7))) & 1u : 0u;
      v = (v << 1) | b;
    }
    return v;
  }

  bool ReadLengths(Code& code, int n_max, unsigned count_bits, int special) {
    code = Code{};
    code.symbols = n_max;
    const int n = static_cast<int>(Read(count_bits));
    if (n == 0) {
      code.constant = static_cast<int>(Read(count_bits));
      return code.constant < n_max;
    }
    if (n > n_max) return false;
    int i = 0;
    while (i < n) {
      uint32_t c = Read(3);
      if (c == 7) {
        while (Read(1) == 1) {
          if (++c > 16) return false;
        }
      }
      code.len[static_cast<size_t>(i++)] = static_cast<uint8_t>(c);
      if (i == special) {
        const int zeros = static_cast<int>(Read(2));
        if (i + zeros > n_max) return false;
        i += zeros;
      }
    }
    code.Order();
    return code.Valid();
  }

  bool ReadCharacterLengths() {
    c_ = Code{};
    c_.symbols = 510;
    const int n = static_cast<int>(Read(9));
    if (n == 0) {
      c_.constant = static_cast<int>(Read(9));
      return c_.constant < 510;
    }
    if (n > 510) return false;
    int i = 0;
    while (i < n) {
      const int c = t_.Decode(*this);
      if (c < 0) return false;
      if (c <= 2) {
        const int run = c == 0 ? 1 : c == 1 ? static_cast<int>(Read(4)) + 3 : static_cast<int>(Read(9)) + 20;
        if (i + run > n) return false;
        i += run;
      } else {
        c_.len[static_cast<size_t>(i++)] = static_cast<uint8_t>(c - 2);
      }
    }
    c_.Order();
    return c_.Valid();
  }

  bool ReadBlockHeader() {
    blocks.emplace_back();
    if (!ReadLengths(t_, 19, 5, 3)) return false;
    if (!ReadCharacterLengths()) return false;
    if (!ReadLengths(p_, 14, 4, -1)) return false;
    blocks.back().one_character = c_.constant >= 0;
    blocks.back().one_position = p_.constant >= 0;
    for (int s = 0; s < 510; ++s) {
      blocks.back().longest_character_code = std::max<int>(blocks.back().longest_character_code, c_.len[static_cast<size_t>(s)]);
    }
    return true;
  }

  std::span<const uint8_t> in_;
  size_t bit_ = 0;
  Code t_, c_, p_;
};

}  // namespace kvarc::testing
