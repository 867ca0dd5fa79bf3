// A small LZX encoder for the cabinet benchmark (no tool on this system makes
// LZX cabinets): greedy matches from hash chains, the repeated offsets where
// they match, Huffman codes from each block's counts, verbatim or
// aligned-offset blocks (whichever is smaller) or uncompressed ones, one
// block per 32768-byte frame, x86 call translation as the format defines it.
//
//   lzx_encode WINDOW_BITS TRANSLATION_SIZE FILE... > frames
//
// The files are one folder, one after another. The output is a byte (the
// window bits minus 15), then per frame its uncompressed size, its
// compressed size (16 bits each, little-endian) and its compressed bytes:
// the input of lzx_fuzzer, and of the benchmark's cabinet builder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <queue>
#include <vector>

#include "cab/lzx_test_stream.h"

namespace {

using kvarc::testing::kLzxExtraBits;
using kvarc::testing::kLzxPositionBase;
using kvarc::testing::LzxBlock;
using kvarc::testing::LzxMainSymbols;
using kvarc::testing::LzxSlots;
using kvarc::testing::LzxWriter;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFrame = 32768;
constexpr uint32_t kMaxMatch = 257;
constexpr int kChainDepth = 24;

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The encoder's side of call translation: relative operands of 0xE8 become
// absolute, so that the decoder's translation gives them back.
void TranslateForward(uint8_t* p, uint32_t n, uint32_t pos, uint32_t size) {
  if (n <= 10) return;
  for (uint32_t k = 0; k < n - 10; ++k) {
    if (p[k] != 0xE8) continue;
    const int64_t rel = static_cast<int32_t>(Load32(p + k + 1));
    const int64_t c = int64_t{pos} + k;
    int64_t abs_value = rel;
    if (rel >= -c && rel < int64_t{size} - c) {
      abs_value = rel + c;
    } else if (rel >= int64_t{size} - c && rel < size) {
      abs_value = rel - size;
    }
    const auto v = static_cast<uint32_t>(abs_value);
    for (uint32_t j = 0; j < 4; ++j) p[k + 1 + j] = static_cast<uint8_t>(v >> (8 * j));
    k += 4;
  }
}

// Code lengths of at most `limit` bits from counts: complete (a lone symbol
// gets a partner) or all zero.
std::vector<uint8_t> HuffmanLengths(std::vector<uint64_t> freq, unsigned limit) {
  const size_t n = freq.size();
  std::vector<uint8_t> lengths(n, 0);
  std::vector<size_t> used;
  for (size_t i = 0; i < n; ++i) {
    if (freq[i] != 0) used.push_back(i);
  }
  if (used.empty()) return lengths;
  if (used.size() == 1) {
    lengths[used[0]] = 1;
    lengths[used[0] == 0 ? 1 : 0] = 1;
    return lengths;
  }
  for (;;) {
    struct Node {
      uint64_t weight;
      int left, right;
    };
    std::vector<Node> nodes;
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    for (size_t s : used) {
      nodes.push_back({freq[s], -1, static_cast<int>(s)});
      heap.push({freq[s], static_cast<int>(nodes.size() - 1)});
    }
    while (heap.size() > 1) {
      const Item a = heap.top();
      heap.pop();
      const Item b = heap.top();
      heap.pop();
      nodes.push_back({a.first + b.first, a.second, b.second});
      heap.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
    }
    unsigned deepest = 0;
    std::vector<std::pair<int, unsigned>> stack = {{heap.top().second, 0}};
    while (!stack.empty()) {
      const auto [i, depth] = stack.back();
      stack.pop_back();
      if (nodes[static_cast<size_t>(i)].left < 0) {
        lengths[static_cast<size_t>(nodes[static_cast<size_t>(i)].right)] = static_cast<uint8_t>(depth);
        deepest = std::max(deepest, depth);
      } else {
        stack.push_back({nodes[static_cast<size_t>(i)].left, depth + 1});
        stack.push_back({nodes[static_cast<size_t>(i)].right, depth + 1});
      }
    }
    if (deepest <= limit) return lengths;
    for (size_t s : used) freq[s] = (freq[s] >> 1) | 1;
  }
}

struct Token {
  uint32_t length;  // 0: a literal
  uint32_t value;   // the literal, or the offset
};

uint32_t SlotOf(uint32_t offset) {
  uint32_t slot = 3;
  while (slot + 1 < kLzxPositionBase.size() && kLzxPositionBase[slot + 1] - 2 <= offset) ++slot;
  return slot;
}

class Encoder {
 public:
  Encoder(uint32_t bits, Bytes data) : bits_(bits), data_(std::move(data)), writer_(bits) {
    head_.assign(1u << 16, -1);
    prev_.assign(data_.size(), -1);
  }

  Bytes Run(uint32_t translation) {
    writer_.Translation(translation != 0, translation);
    Bytes out = {static_cast<uint8_t>(bits_ - 15)};
    for (uint32_t start = 0, frame = 0; start < data_.size(); start += kFrame, ++frame) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(kFrame, data_.size() - start));
      if (translation != 0 && frame < 32768) TranslateForward(data_.data() + start, n, start, translation);
      const Bytes frame_bytes = Block(start, n);
      const uint32_t header[2] = {n, static_cast<uint32_t>(frame_bytes.size())};
      for (uint32_t v : header) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
      }
      out.insert(out.end(), frame_bytes.begin(), frame_bytes.end());
    }
    return out;
  }

 private:
  uint32_t Hash(size_t i) const { return (Load32(&data_[i]) & 0xFFFFFF) * 2654435761u >> 16; }
  void Insert(size_t i) {
    if (i + 4 > data_.size()) return;
    const uint32_t h = Hash(i);
    prev_[i] = head_[h];
    head_[h] = static_cast<int64_t>(i);
  }
  uint32_t MatchLength(size_t at, size_t from, uint32_t limit) const {
    uint32_t n = 0;
    while (n < limit && data_[at + n] == data_[from + n]) ++n;
    return n;
  }

  std::vector<Token> Tokens(uint32_t start, uint32_t n) {
    std::vector<Token> tokens;
    // Offsets stop a longest match short of the window's size (the format
    // allows up to the size minus 3): 7z mis-copies a match whose source runs
    // around the window into the bytes the match itself writes.
    const uint32_t max_offset = (1u << bits_) - 3 - kMaxMatch;
    std::array<uint32_t, 3> r = r_;
    for (uint32_t i = start; i < start + n;) {
      const uint32_t limit = std::min(kMaxMatch, start + n - i);
      uint32_t best = 0, best_offset = 0;
      for (uint32_t k = 0; k < 3 && limit >= 2; ++k) {
        if (r[k] <= i && r[k] <= max_offset) {
          const uint32_t len = MatchLength(i, i - r[k], limit);
          if (len > best + (k == 0 ? 0 : 1)) best = len, best_offset = r[k];
        }
      }
      if (best < 16 && limit >= 3 && i + 4 <= data_.size()) {
        int64_t cand = head_[Hash(i)];
        for (int depth = 0; cand >= 0 && depth < kChainDepth; ++depth, cand = prev_[static_cast<size_t>(cand)]) {
          const uint32_t offset = i - static_cast<uint32_t>(cand);
          if (offset > max_offset) break;
          const uint32_t len = MatchLength(i, static_cast<size_t>(cand), limit);
          if (len > best + 1) best = len, best_offset = offset;
          if (best == limit) break;
        }
      }
      if (best >= 3) {
        tokens.push_back({best, best_offset});
        // The repeated offsets as the decoder will keep them.
        if (best_offset == r[0]) {
        } else if (best_offset == r[1]) {
          std::swap(r[0], r[1]);
        } else if (best_offset == r[2]) {
          std::swap(r[0], r[2]);
        } else {
          r = {best_offset, r[0], r[1]};
        }
        for (uint32_t j = 0; j < best; ++j) Insert(i + j);
        i += best;
      } else {
        tokens.push_back({0, data_[i]});
        Insert(i);
        ++i;
      }
    }
    return tokens;
  }

  Bytes Block(uint32_t start, uint32_t n) {
    const std::vector<Token> tokens = Tokens(start, n);
    const size_t main_symbols = LzxMainSymbols(bits_);
    std::vector<uint64_t> main(main_symbols, 0), length(249, 0), aligned(8, 0);
    uint64_t verbatim_extra = 0, aligned_direct = 0;
    std::array<uint32_t, 3> r = r_;
    for (const Token& t : tokens) {
      if (t.length == 0) {
        ++main[t.value];
        continue;
      }
      uint32_t slot;
      if (t.value == r[0]) {
        slot = 0;
      } else if (t.value == r[1]) {
        slot = 1;
        std::swap(r[0], r[1]);
      } else if (t.value == r[2]) {
        slot = 2;
        std::swap(r[0], r[2]);
      } else {
        slot = SlotOf(t.value);
        const unsigned extra = kLzxExtraBits[slot];
        verbatim_extra += extra;
        if (extra >= 3) {
          aligned_direct += extra - 3;
          ++aligned[(t.value - (kLzxPositionBase[slot] - 2)) & 7];
        } else {
          aligned_direct += extra;
        }
        r = {t.value, r[0], r[1]};
      }
      const uint32_t header = std::min<uint32_t>(t.length - 2, 7);
      ++main[256 + 8 * slot + header];
      if (header == 7) ++length[t.length - 9];
    }
    const std::vector<uint8_t> main_len = HuffmanLengths(main, 16);
    const std::vector<uint8_t> length_len = HuffmanLengths(length, 16);
    std::vector<uint8_t> aligned_len = HuffmanLengths(aligned, 7);
    if (std::all_of(aligned_len.begin(), aligned_len.end(), [](uint8_t l) { return l == 0; })) {
      aligned_len.assign(8, 3);
    }
    uint64_t code_bits = 0, aligned_bits = 0;
    for (size_t s = 0; s < main_symbols; ++s) code_bits += main[s] * main_len[s];
    for (size_t s = 0; s < 249; ++s) code_bits += length[s] * length_len[s];
    for (size_t s = 0; s < 8; ++s) aligned_bits += aligned[s] * aligned_len[s];
    const uint64_t verbatim = code_bits + verbatim_extra;
    const uint64_t aligned_total = code_bits + aligned_direct + aligned_bits + 24;
    const uint64_t trees = 5 * (main_symbols + 249 + 60);
    if (std::min(verbatim, aligned_total) + trees >= 8ull * n) {
      // Incompressible: the bytes as they are (R0 to R2 stay what they were).
      writer_.UncompressedBlock(n, r_[0], r_[1], r_[2]);
      // Only a folder's last frame can be odd: no pad byte is needed after it.
      writer_.Raw(Bytes(data_.begin() + start, data_.begin() + start + n));
      for (uint32_t i = start; i < start + n; ++i) Insert(i);
      return writer_.EndFrame();
    }
    const LzxBlock type = aligned_total < verbatim ? LzxBlock::kAligned : LzxBlock::kVerbatim;
    writer_.CompressedBlock(type, n, main_len, length_len, aligned_len);
    for (const Token& t : tokens) {
      if (t.length == 0) {
        writer_.Literal(static_cast<uint8_t>(t.value));
      } else if (t.value == r_[0]) {
        writer_.Repeat(t.length, 0);
      } else if (t.value == r_[1]) {
        writer_.Repeat(t.length, 1);
        std::swap(r_[0], r_[1]);
      } else if (t.value == r_[2]) {
        writer_.Repeat(t.length, 2);
        std::swap(r_[0], r_[2]);
      } else {
        writer_.Match(t.length, t.value);
        r_ = {t.value, r_[0], r_[1]};
      }
    }
    return writer_.EndFrame();
  }

  uint32_t bits_;
  Bytes data_;
  LzxWriter writer_;
  std::vector<int64_t> head_, prev_;
  std::array<uint32_t, 3> r_{1, 1, 1};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lzx_encode WINDOW_BITS TRANSLATION_SIZE FILE...\n");
    return 2;
  }
  const auto bits = static_cast<uint32_t>(std::atoi(argv[1]));
  const auto translation = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  if (bits < 15 || bits > 21) return 2;
  Bytes data;
  for (int i = 3; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    data.insert(data.end(), std::istreambuf_iterator<char>(f), {});
  }
  Encoder encoder(bits, std::move(data));
  const Bytes out = encoder.Run(translation);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
