// Helpers for codec tests: a bit writer for hand-made streams, a chunked
// source that records how it was asked, and a sink that keeps what it got.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/byte_io.h"

namespace kvarc::testing {

// Writes bit fields least significant bit first, the order of deflate,
// implode and shrink streams.
class BitWriter {
 public:
  // The low `count` bits of value, lowest first.
  BitWriter& Bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
    return *this;
  }
  // A prefix code: its most significant bit first (RFC 1951 section 3.1.1).
  BitWriter& Code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Bit((code >> i) & 1);
    return *this;
  }
  BitWriter& Bit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    if (bit) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (1u << used_));
    used_ = (used_ + 1) & 7;
    return *this;
  }
  BitWriter& AlignToByte() {
    used_ = 0;
    return *this;
  }
  BitWriter& Byte(uint8_t b) { return Bits(b, 8); }
  size_t bit_size() const { return bytes_.size() * 8 - (used_ ? 8 - used_ : 0); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  unsigned used_ = 0;
};

// Canonical codes of RFC 1951 section 3.2.2 for a list of code lengths.
inline std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  unsigned max_len = 0;
  for (uint8_t l : lengths) max_len = std::max<unsigned>(max_len, l);
  std::vector<uint32_t> count(max_len + 2, 0), next(max_len + 2, 0);
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint32_t code = 0;
  for (unsigned bits = 1; bits <= max_len; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

// Hands out the data in chunks whose sizes repeat `pattern`; then end of data.
// Counts the chunks asked for after the data ended.
class ChunkedSource : public ChunkSource {
 public:
  explicit ChunkedSource(std::span<const uint8_t> data, std::vector<size_t> pattern = {})
      : data_(data), pattern_(std::move(pattern)) {
    if (pattern_.empty()) pattern_.push_back(data.size() == 0 ? 1 : data.size());
  }
  // The source keeps a view: a temporary would be gone before it is read.
  ChunkedSource(std::vector<uint8_t>&&, std::vector<size_t> = {}) = delete;
  std::span<const uint8_t> NextChunk() override {
    if (offset_ >= data_.size()) {
      ++asked_after_end_;
      return {};
    }
    size_t n = std::min(std::max<size_t>(pattern_[turn_++ % pattern_.size()], 1), data_.size() - offset_);
    // A private copy, so that reading past a chunk is caught by the sanitizer.
    chunk_ = std::make_unique<uint8_t[]>(n);
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(offset_), n, chunk_.get());
    offset_ += n;
    ends_.push_back(offset_);
    return {chunk_.get(), n};
  }
  int asked_after_end() const { return asked_after_end_; }
  size_t handed_out() const { return offset_; }
  // Where each chunk handed out ended, in bytes from the start.
  const std::vector<size_t>& chunk_ends() const { return ends_; }

 private:
  std::span<const uint8_t> data_;
  std::vector<size_t> pattern_;
  std::unique_ptr<uint8_t[]> chunk_;
  size_t offset_ = 0;
  size_t turn_ = 0;
  int asked_after_end_ = 0;
  std::vector<size_t> ends_;
};

class RecordingSink : public ByteSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    writes.push_back(bytes.size());
    if (fail_from >= 0 && static_cast<int>(writes.size()) > fail_from) return false;
    data.insert(data.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::vector<uint8_t> data;
  std::vector<size_t> writes;
  int fail_from = -1;  // writes after this many fail
};

// Keeps only the count, for outputs too large to keep; refuses hand-overs
// larger than `largest`.
class CountingSink : public ByteSink {
 public:
  explicit CountingSink(size_t largest) : largest_(largest) {}
  bool Write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > largest_) oversized = true;
    total += bytes.size();
    return true;
  }
  uint64_t total = 0;
  bool oversized = false;

 private:
  size_t largest_;
};

}  // namespace kvarc::testing
