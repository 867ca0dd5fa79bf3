/*
 * Feeds an encoder one text position at a time, with the longest match found there. Source chunks
 * are gathered into the text buffer, where the match finder compares the current position with
 * earlier ones. Allocate must succeed before Start, and Start must precede Advance, which moves
 * the text and finder together.
 */
#include "lha/lha_encoder_window.h"

#include <algorithm>
#include <cstring>

#include "util/fault.h"

namespace kvarc {

namespace {

// Bytes after the text buffer, so that a compare may load whole words.
constexpr uint32_t kTextSlack = 8;

// Candidates one search visits: the dictionary is small, so the search goes
// deep enough to find nearly every longest match.
constexpr uint32_t kSearchDepth = 256;

}  // namespace

size_t LhaEncoderInput::Read(std::span<uint8_t> dest) {
  size_t done = 0;
  while (done < dest.size() && left_ != 0) {
    if (pending_.empty()) {
      if (ended_) break;
      // An empty chunk ends the input for good; the source is not asked again.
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

bool LhaEncoderWindow::Allocate(unsigned dict_bits) noexcept {
  Release();
  const uint32_t d = uint32_t{1} << dict_bits;
  text_ = AllocateArray<uint8_t>(2 * d + kLhaMaxMatch + kTextSlack);
  if (!text_ || !finder_.Allocate(dict_bits)) {
    Release();
    return false;
  }
  d_ = d;
  return true;
}

void LhaEncoderWindow::Release() noexcept {
  text_.reset();
  finder_.Release();
  d_ = 0;
}

void LhaEncoderWindow::Start(LhaEncoderInput& in) noexcept {
  finder_.Reset();
  pos_ = d_ + kLhaMaxMatch;
  std::fill_n(text_.get() + pos_, d_, uint8_t{0});
  remainder_ = static_cast<uint32_t>(in.Read(std::span<uint8_t>(text_.get() + pos_, d_)));
  Insert(true);
}

void LhaEncoderWindow::Advance(LhaEncoderInput& in, bool search) noexcept {
  // Needs at least one byte left, or the unsigned count wraps.
  --remainder_;
  if (++pos_ == 2 * d_) {
    // With D = 4096, position 8192 becomes 4096, its 256 bytes of look-ahead land at 4096 to 4351,
    // and new input follows from 4352.
    std::memmove(text_.get(), text_.get() + d_, d_ + kLhaMaxMatch);
    finder_.Slide(d_);
    remainder_ += static_cast<uint32_t>(in.Read(std::span<uint8_t>(text_.get() + d_ + kLhaMaxMatch, d_)));
    pos_ = d_;
  }
  Insert(search);
}

void LhaEncoderWindow::Insert(bool search) noexcept {
  // With 10 bytes left the first limit is 10, since bytes past the input may be old text.
  const MatchFinder::Limits limits{std::min(kLhaMaxMatch, remainder_), kLhaMaxMatch, kSearchDepth, d_ - 1};
  if (!search) {
    finder_.Insert(text_.get(), pos_, limits);
    return;
  }
  const MatchFinder::Match m = finder_.FindAndInsert(text_.get(), pos_, limits);
  match_length_ = m.length;
  match_pos_ = pos_ - m.distance;
}

}  // namespace kvarc
