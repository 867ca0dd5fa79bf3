// A member's compressed bytes as ZipByteSource, for the older ZIP decoders.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zip/zip_member_source.h"

namespace kvarc::testing {

class MemberSource : public ZipByteSource {
 public:
  explicit MemberSource(std::span<const uint8_t> data) : data_(data) {}
  MemberSource(std::vector<uint8_t>&&) = delete;  // keeps only a view

  int NextByte() override {
    if (offset_ < data_.size()) return data_[offset_++];
    ++past_end_;
    return kZipEndOfData;
  }
  int64_t Unconsumed() const override {
    return static_cast<int64_t>(data_.size() - offset_) - past_end_;
  }
  int64_t past_end() const { return past_end_; }

 private:
  std::span<const uint8_t> data_;
  size_t offset_ = 0;
  int64_t past_end_ = 0;
};

}  // namespace kvarc::testing
