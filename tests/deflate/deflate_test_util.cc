/*
 * Runs a deflate encoder against in-memory ends and takes the resulting bit stream apart again,
 * independently of zlib. On the encoding side, bytes flow from a span through the encoder into a
 * growing vector. On the parsing side, one bit reader is passed down through the block header, the
 * code tables and the symbol loop, so each step must consume exactly its own bits or everything
 * after it is misread. Decoded bytes gather in one buffer for the whole stream, because a match
 * may reach back into an earlier block.
 */
#include "deflate_test_util.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

namespace kvarc::testing {

size_t MemoryInput::Read(std::span<uint8_t> dest) {
  ++reads_;
  size_t n = std::min(dest.size(), bytes_.size() - pos_);
  if (chunk_ != 0) n = std::min(n, chunk_);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes. Once the input is used up, n is 0 and that is what the caller gets.
  if (n != 0) std::memcpy(dest.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool MemoryOutput::Write(std::span<const uint8_t> data) {
  ++writes;
  if (failed_) {
    ++writes_after_failure;
    return false;
  }
  // The count was raised above, so it is at least 1 here and a fail_at_ of 0 never matches. The
  // failing write stores nothing and is not counted in writes_after_failure; failed_ then makes
  // every later write fail too.
  if (writes == fail_at_) {
    failed_ = true;
    return false;
  }
  largest_write = std::max(largest_write, data.size());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return true;
}

DeflateOutcome EncodeInto(DeflateEncoder& encoder, std::span<const uint8_t> input,
                          DeflateOutput& out, int level, size_t chunk) {
  // This input lives on the stack, so the encoder must not read from it after this function
  // returns.
  MemoryInput in(input, chunk);
  encoder.OpenOutput(out);
  encoder.ResetTrees();
  encoder.StartInput(level, 0, in);
  return encoder.Compress();
}

Encoded Encode(std::span<const uint8_t> input, int level, bool can_reposition, size_t chunk,
               DeflateEncoder* encoder) {
  DeflateEncoder local;
  DeflateEncoder& e = encoder != nullptr ? *encoder : local;
  Encoded result;
  // A passed-in encoder is initialised again on each call. If that fails, the result has no bytes
  // and a default outcome.
  if (!e.Init()) return result;
  MemoryOutput out(can_reposition);
  result.outcome = EncodeInto(e, input, out, level, chunk);
  result.bytes = std::move(out.bytes);
  return result;
}

std::optional<Bytes> Decode(const Encoded& encoded, size_t expected_size) {
  if (encoded.outcome.failed) return std::nullopt;
  if (encoded.outcome.raw) return encoded.bytes;
  return ZlibInflateRaw(encoded.bytes, expected_size);
}

namespace {

// Reads bits from the low end of each byte upwards, and the first bit read becomes bit 0 of the
// value: from the byte 0x05, Bits(3) gives 5. A read that runs out of data keeps the bits it had
// already consumed.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  // nullopt past the end.
  std::optional<uint32_t> Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= data_.size() * 8) return std::nullopt;
      v |= uint32_t{(data_[pos_ / 8] >> (pos_ % 8)) & 1u} << i;
      ++pos_;
    }
    return v;
  }
  void Align() { pos_ = (pos_ + 7) / 8 * 8; }
  size_t byte_pos() const { return pos_ / 8; }
  void Skip(size_t bytes) { pos_ += bytes * 8; }
  size_t size() const { return data_.size(); }
  // Rounds up to whole bytes, so unused bits in the last byte are accepted, but a whole byte left
  // over is not.
  bool at_end() const { return (pos_ + 7) / 8 >= data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Canonical decoding table (RFC 1951 section 3.2.2): counts per length and
// symbols in code order.
struct Decoder {
  std::array<int, 16> count{};
  std::vector<int> symbol;
  // Every length must be below 16, as it indexes count. Returns false for too many codes, while an
  // incomplete set is accepted, such as the 30 five-bit distance codes of a fixed block.
  bool Build(std::span<const uint8_t> lengths) {
    count.fill(0);
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    int left = 1;
    for (int len = 1; len < 16; ++len) {
      // Codes still free at this length: for lengths 2, 1, 2 it goes from 2 - 1 = 1 to 2 - 2 = 0,
      // a complete code.
      left = (left << 1) - count[static_cast<size_t>(len)];
      if (left < 0) return false;  // over-subscribed
    }
    std::array<int, 16> offs{};
    // Where each length's symbols start in the table. Lengths 2, 1, 2 give starts 0 and 1 for
    // lengths 1 and 2, so symbol becomes 1, 0, 2.
    for (int len = 1; len < 15; ++len) offs[static_cast<size_t>(len + 1)] = offs[static_cast<size_t>(len)] + count[static_cast<size_t>(len)];
    symbol.assign(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != 0) symbol[static_cast<size_t>(offs[lengths[s]]++)] = static_cast<int>(s);
    }
    return true;
  }
  // Adds one bit at a time, most significant first, while first tracks the lowest code of the
  // current length and index its place in symbol. With lengths 2, 1, 2 and bits 1, 1: at length 2,
  // code is 3, first is 2 and index is 1, giving symbol[2] = 2. Returns nullopt when the data ends
  // or no code matches in 15 bits.
  std::optional<int> Decode(BitReader& br) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      auto bit = br.Bits(1);
      if (!bit) return std::nullopt;
      code |= static_cast<int>(*bit);
      const int c = count[static_cast<size_t>(len)];
      if (code - c < first) return symbol[static_cast<size_t>(index + (code - first))];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return std::nullopt;
  }
};

constexpr std::array<uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                               15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

bool ParseSymbols(BitReader& br, const Decoder& lit, const Decoder& dist, ParsedBlock& block,
                  Bytes& out) {
  for (;;) {
    auto sym = lit.Decode(br);
    if (!sym) return false;
    // The fixed code can also yield 286 and 287, which have no counter and are rejected below. End
    // of block is counted here although it gets no token.
    if (*sym < 286) ++block.litlen_counts[static_cast<size_t>(*sym)];
    if (*sym < 256) {
      block.tokens.push_back(Token{false, static_cast<uint8_t>(*sym), 0, 0});
      out.push_back(static_cast<uint8_t>(*sym));
      continue;
    }
    if (*sym == 256) return true;
    const int lc = *sym - 257;
    if (lc >= 29) return false;
    auto extra = br.Bits(kLenExtra[static_cast<size_t>(lc)]);
    auto dsym = dist.Decode(br);
    // A dynamic header can describe up to 32 distance symbols, but the tables hold 30.
    if (!extra || !dsym || *dsym >= 30) return false;
    auto dextra = br.Bits(kDistExtra[static_cast<size_t>(*dsym)]);
    if (!dextra) return false;
    const uint32_t length = kLenBase[static_cast<size_t>(lc)] + *extra;
    const uint32_t distance = kDistBase[static_cast<size_t>(*dsym)] + *dextra;
    if (distance > out.size()) return false;
    block.tokens.push_back(
        Token{true, 0, static_cast<uint16_t>(length), static_cast<uint16_t>(distance)});
    ++block.distance_counts[static_cast<size_t>(*dsym)];
    // Copies byte by byte because source and destination may overlap: distance 1 and length 4
    // repeat the last byte four times. The index moves forward because out grows with each push.
    for (uint32_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
  }
}

bool ParseDynamicHeader(BitReader& br, ParsedBlock& block, Decoder& lit, Decoder& dist) {
  auto hlit = br.Bits(5), hdist = br.Bits(5), hclen = br.Bits(4);
  if (!hlit || !hdist || !hclen) return false;
  // Lengths not sent stay 0, meaning unused. The 4-bit count plus 4 is at most 19, the size of
  // kOrder.
  for (uint32_t i = 0; i < *hclen + 4; ++i) {
    auto l = br.Bits(3);
    if (!l) return false;
    block.code_length_lengths[kOrder[i]] = static_cast<uint8_t>(*l);
  }
  Decoder cl;
  if (!cl.Build(block.code_length_lengths)) return false;
  // Literal/length and distance lengths are read as one sequence, so a repeat may run across the
  // border between them; they are split only after the loop.
  const size_t total = *hlit + 257 + *hdist + 1;
  std::vector<uint8_t> lengths;
  while (lengths.size() < total) {
    auto sym = cl.Decode(br);
    if (!sym) return false;
    ++block.code_length_counts[static_cast<size_t>(*sym)];
    if (*sym < 16) {
      lengths.push_back(static_cast<uint8_t>(*sym));
      continue;
    }
    uint8_t value = 0;
    size_t repeat = 0;
    if (*sym == 16) {
      if (lengths.empty()) return false;
      value = lengths.back();
      auto e = br.Bits(2);
      if (!e) return false;
      repeat = 3 + *e;
    } else if (*sym == 17) {
      auto e = br.Bits(3);
      if (!e) return false;
      repeat = 3 + *e;
    } else {
      auto e = br.Bits(7);
      if (!e) return false;
      repeat = 11 + *e;
    }
    if (lengths.size() + repeat > total) return false;
    lengths.insert(lengths.end(), repeat, value);
  }
  block.litlen_lengths.assign(lengths.begin(), lengths.begin() + static_cast<long>(*hlit + 257));
  block.distance_lengths.assign(lengths.begin() + static_cast<long>(*hlit + 257), lengths.end());
  return lit.Build(block.litlen_lengths) && dist.Build(block.distance_lengths);
}

}  // namespace

// ok stays false on every early return. The blocks finished before the error are kept, the broken
// one is not listed, but output may already hold some of its bytes.
ParsedStream ParseDeflate(std::span<const uint8_t> stream) {
  ParsedStream result;
  BitReader br(stream);
  for (;;) {
    ParsedBlock block;
    auto final = br.Bits(1), type = br.Bits(2);
    if (!final || !type) return result;
    block.final = *final != 0;
    block.type = static_cast<int>(*type);
    if (*type == 0) {
      br.Align();
      auto len = br.Bits(16), nlen = br.Bits(16);
      // The second field must be the complement of the first: length 5 needs 0xFFFA.
      if (!len || !nlen || (*len ^ 0xFFFF) != *nlen) return result;
      if (br.byte_pos() + *len > br.size()) return result;
      block.stored_length = *len;
      const size_t at = br.byte_pos();
      result.output.insert(result.output.end(), stream.begin() + static_cast<long>(at),
                           stream.begin() + static_cast<long>(at + *len));
      br.Skip(*len);
    } else if (*type == 1) {
      std::array<uint8_t, 288> l{};
      for (size_t i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      std::array<uint8_t, 30> d{};
      d.fill(5);
      Decoder lit, dist;
      lit.Build(l);
      dist.Build(d);
      if (!ParseSymbols(br, lit, dist, block, result.output)) return result;
    } else if (*type == 2) {
      Decoder lit, dist;
      if (!ParseDynamicHeader(br, block, lit, dist)) return result;
      if (!ParseSymbols(br, lit, dist, block, result.output)) return result;
    } else {
      return result;
    }
    const bool last = block.final;
    result.blocks.push_back(std::move(block));
    if (last) break;
  }
  result.ok = br.at_end();
  return result;
}

// Merges the two smallest nodes until one is left. Sorting pairs puts the shallower of equal
// frequencies first: 1, 1, 2, 2 becomes (2,0), (2,0), (2,1), then (2,1), (4,1), and ends at depth
// 2. Sums are 64-bit so that adding 32-bit frequencies does not wrap.
int UnlimitedHuffmanDepth(std::span<const uint32_t> freq) {
  std::vector<std::pair<uint64_t, int>> nodes;  // (frequency, depth)
  for (uint32_t f : freq) {
    if (f != 0) nodes.emplace_back(f, 0);
  }
  // A lone symbol still needs a one-bit code, so its depth is 1, not 0.
  if (nodes.size() < 2) return nodes.empty() ? 0 : 1;
  while (nodes.size() > 1) {
    std::sort(nodes.begin(), nodes.end());
    const auto a = nodes[0], b = nodes[1];
    nodes.erase(nodes.begin(), nodes.begin() + 2);
    nodes.emplace_back(a.first + b.first, std::max(a.second, b.second) + 1);
  }
  return nodes[0].second;
}

}  // namespace kvarc::testing
