#include "lha/lha_match_tree.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "util/fault.h"

namespace kvarc {

namespace {

// Bytes after the text buffer, so that a compare may load whole words.
constexpr uint32_t kTextSlack = 8;

// The highest hash slot for a dictionary of d bytes: roots and internal nodes
// below D + 256, plus a byte shifted into the upper bits, plus 2D.
constexpr uint32_t HighestHashSlot(uint32_t d) { return 3 * d + (d / 512 + 1) * 255; }
static_assert(HighestHashSlot(8192) == 28911 && HighestHashSlot(4096) == 14583);

}  // namespace

size_t LhaEncoderInput::Read(std::span<uint8_t> dest) {
  size_t done = 0;
  while (done < dest.size() && left_ != 0) {
    if (pending_.empty()) {
      if (ended_) break;
      pending_ = source_.NextChunk();
      if (pending_.empty()) {
        ended_ = true;
        break;
      }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>({dest.size() - done, pending_.size(), left_}));
    std::memcpy(dest.data() + done, pending_.data(), n);
    crc_.Update(pending_.first(n));
    pending_ = pending_.subspan(n);
    done += n;
    left_ -= n;
  }
  bytes_read_ += done;
  return done;
}

bool LhaMatchTree::Allocate(unsigned dict_bits) noexcept {
  Release();
  const uint32_t d = uint32_t{1} << dict_bits;
  text_ = AllocateArray<uint8_t>(2 * d + kLhaMaxMatch + kTextSlack);
  level_ = AllocateArray<uint8_t>(d + 256);
  children_ = AllocateArray<uint8_t>(d + 256);
  node_pos_ = AllocateArray<uint16_t>(d + 256);
  parent_ = AllocateArray<uint16_t>(2 * d);
  prev_ = AllocateArray<uint16_t>(2 * d);
  next_ = AllocateArray<uint16_t>(HighestHashSlot(d) + 1);
  if (!text_ || !level_ || !children_ || !node_pos_ || !parent_ || !prev_ || !next_) {
    Release();
    return false;
  }
  dict_bits_ = dict_bits;
  d_ = d;
  return true;
}

void LhaMatchTree::Release() noexcept {
  text_.reset();
  level_.reset();
  children_.reset();
  node_pos_.reset();
  parent_.reset();
  prev_.reset();
  next_.reset();
  dict_bits_ = 0;
  d_ = 0;
}

void LhaMatchTree::Start(LhaEncoderInput& in) noexcept {
  for (uint32_t i = d_; i < d_ + 256; ++i) {
    level_[i] = 1;
    node_pos_[i] = kNil;
  }
  std::fill_n(parent_.get() + d_, d_, kNil);
  avail_ = 1;
  for (uint32_t i = 1; i < d_ - 1; ++i) next_[i] = static_cast<uint16_t>(i + 1);
  next_[d_ - 1] = kNil;
  std::fill(next_.get() + 2 * d_, next_.get() + HighestHashSlot(d_) + 1, kNil);

  pos_ = d_ + kLhaMaxMatch;
  std::fill_n(text_.get() + pos_, d_, uint8_t{0});
  remainder_ = static_cast<uint32_t>(in.Read(std::span<uint8_t>(text_.get() + pos_, d_)));
  match_length_ = 0;
  Insert();
}

void LhaMatchTree::Advance(LhaEncoderInput& in) noexcept {
  --remainder_;
  if (++pos_ == 2 * d_) {
    std::memmove(text_.get(), text_.get() + d_, d_ + kLhaMaxMatch);
    remainder_ += static_cast<uint32_t>(in.Read(std::span<uint8_t>(text_.get() + d_ + kLhaMaxMatch, d_)));
    pos_ = d_;
  }
  Delete();
  Insert();
}

uint32_t LhaMatchTree::Child(uint32_t q, uint8_t c) noexcept {
  uint32_t r = next_[Hash(q, c)];
  parent_[kNil] = static_cast<uint16_t>(q);  // the sentinel ends the list
  while (parent_[r] != q) r = next_[r];
  return r;
}

void LhaMatchTree::MakeChild(uint32_t q, uint8_t c, uint32_t r) noexcept {
  const uint32_t h = Hash(q, c);
  const uint32_t t = next_[h];
  next_[h] = static_cast<uint16_t>(r);
  next_[r] = static_cast<uint16_t>(t);
  prev_[t] = static_cast<uint16_t>(r);
  prev_[r] = static_cast<uint16_t>(h);
  parent_[r] = static_cast<uint16_t>(q);
  ++children_[q];
}

void LhaMatchTree::TakePlace(uint32_t old, uint32_t r) noexcept {
  const uint32_t before = prev_[old];
  const uint32_t after = next_[old];
  prev_[r] = static_cast<uint16_t>(before);
  next_[before] = static_cast<uint16_t>(r);
  next_[r] = static_cast<uint16_t>(after);
  prev_[after] = static_cast<uint16_t>(r);
}

void LhaMatchTree::Split(uint32_t old) noexcept {
  const uint32_t node = avail_;
  assert(node != kNil);  // a tree of at most D - 1 leaves needs fewer internal nodes
  avail_ = next_[node];
  children_[node] = 0;
  TakePlace(old, node);
  parent_[node] = parent_[old];
  level_[node] = static_cast<uint8_t>(match_length_);
  node_pos_[node] = static_cast<uint16_t>(pos_);
  MakeChild(node, text_[match_pos_ + match_length_], old);
  MakeChild(node, text_[pos_ + match_length_], pos_);
}

void LhaMatchTree::Insert() noexcept {
  uint32_t q;
  uint32_t r;
  if (match_length_ >= 4) {
    // The string at pos is the previous match less its first byte: start
    // from the node above the leaf that follows the previous match's source.
    --match_length_;
    r = (match_pos_ + 1) | d_;
    while ((q = parent_[r]) == kNil) r = next_[r];  // a leaf that was replaced
    while (level_[q] >= match_length_) {
      r = q;
      q = parent_[q];
    }
    // The nodes skipped on the way down get pos through percolation.
    uint32_t t = q;
    while ((node_pos_[t] & kPercolate) != 0) {
      node_pos_[t] = static_cast<uint16_t>(pos_);
      t = parent_[t];
    }
    if (t < d_) node_pos_[t] = static_cast<uint16_t>(pos_ | kPercolate);
  } else {
    q = d_ + text_[pos_];
    const uint8_t c = text_[pos_ + 1];
    r = Child(q, c);
    if (r == kNil) {
      MakeChild(q, c, pos_);
      match_length_ = 1;
      return;
    }
    match_length_ = 2;
  }

  for (;;) {
    uint32_t j;
    if (r >= d_) {
      j = kLhaMaxMatch;
      match_pos_ = r;
    } else {
      j = level_[r];
      match_pos_ = node_pos_[r] & ~uint32_t{kPercolate};
    }
    if (match_pos_ >= pos_) match_pos_ -= d_;
    const uint8_t* const a = text_.get() + pos_;
    const uint8_t* const b = text_.get() + match_pos_;
    while (match_length_ < j) {
      if (a[match_length_] != b[match_length_]) {
        Split(r);
        return;
      }
      ++match_length_;
    }
    if (match_length_ >= kLhaMaxMatch) break;
    node_pos_[r] = static_cast<uint16_t>(pos_);
    q = r;
    const uint8_t c = a[match_length_];
    r = Child(q, c);
    if (r == kNil) {
      MakeChild(q, c, pos_);
      return;
    }
    ++match_length_;
  }

  // A whole 256-byte match: pos replaces the old leaf, which keeps a link to
  // it for a search that starts from the old one.
  TakePlace(r, pos_);
  parent_[pos_] = static_cast<uint16_t>(q);
  parent_[r] = kNil;
  next_[r] = static_cast<uint16_t>(pos_);
}

void LhaMatchTree::Delete() noexcept {
  if (parent_[pos_] == kNil) return;
  {
    const uint32_t before = prev_[pos_];
    const uint32_t after = next_[pos_];
    next_[before] = static_cast<uint16_t>(after);
    prev_[after] = static_cast<uint16_t>(before);
  }
  const uint32_t r = parent_[pos_];
  parent_[pos_] = kNil;
  if (r >= d_) return;  // a root
  children_[r] = static_cast<uint8_t>(children_[r] - 1);
  if (children_[r] > 1) return;

  // r is left with one child and goes; its position passes to the ancestors
  // that were waiting for one.
  const uint32_t t = TextIndex(node_pos_[r] & ~uint32_t{kPercolate});
  uint32_t s = t;
  uint32_t q = parent_[r];
  uint32_t u;
  while (((u = node_pos_[q]) & kPercolate) != 0) {
    s = std::max(s, TextIndex(u & ~uint32_t{kPercolate}));
    node_pos_[q] = static_cast<uint16_t>(s | d_);
    q = parent_[q];
  }
  if (q < d_) {
    s = std::max(s, TextIndex(u));
    node_pos_[q] = static_cast<uint16_t>(s | d_ | kPercolate);
  }

  // The remaining child takes r's place.
  const uint32_t child = Child(r, text_[t + level_[r]]);
  {
    const uint32_t before = prev_[child];
    const uint32_t after = next_[child];
    next_[before] = static_cast<uint16_t>(after);
    prev_[after] = static_cast<uint16_t>(before);
  }
  TakePlace(r, child);
  parent_[child] = parent_[r];
  parent_[r] = kNil;
  next_[r] = static_cast<uint16_t>(avail_);
  avail_ = r;
}

}  // namespace kvarc
