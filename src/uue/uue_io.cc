/*
 * Finds lines in a caller's buffer and gathers output in another. Next looks for a line feed among
 * the bytes held; without one it moves the unfinished line to the front and Fill appends behind
 * it. Put copies through Reserve and Commit; the caller must end with Flush, or the last partial
 * block stays unwritten.
 */
#include "uue/uue_io.h"

#include <cstring>

namespace kvarc {

bool TextLineReader::Fill() {
  if (ended_ || failed_) return false;
  const auto n = file_.Read(buf_.subspan(size_));
  if (!n) {
    failed_ = true;
    return false;
  }
  if (*n == 0) {
    ended_ = true;
    return false;
  }
  size_ += *n;
  return true;
}

std::string_view TextLineReader::Text(size_t from, size_t to) const {
  return std::string_view(reinterpret_cast<const char*>(buf_.data()) + from, to - from);
}

bool TextLineReader::SkipRestOfLine() {
  for (;;) {
    if (const void* lf = std::memchr(buf_.data() + pos_, '\n', size_ - pos_)) {
      pos_ = static_cast<size_t>(static_cast<const uint8_t*>(lf) - buf_.data()) + 1;
      skipping_ = false;
      return true;
    }
    pos_ = size_ = 0;
    if (!Fill()) {
      skipping_ = false;
      // The end of the file counts as success here; Next then finds nothing held and answers
      // nullopt.
      return !failed_;
    }
  }
}

std::optional<std::string_view> TextLineReader::Next() {
  truncated_ = false;
  if (skipping_ && !SkipRestOfLine()) return std::nullopt;
  size_t searched = pos_;
  for (;;) {
    if (const void* lf = std::memchr(buf_.data() + searched, '\n', size_ - searched)) {
      const auto end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - buf_.data());
      const std::string_view line = Text(pos_, end);
      pos_ = end + 1;
      return line;
    }
    if (ended_) {
      if (pos_ == size_) return std::nullopt;
      const std::string_view line = Text(pos_, size_);  // the last line has no line feed
      pos_ = size_;
      return line;
    }
    // A line of exactly the buffer's size also counts as truncated, because its line feed is not
    // yet held. Skipping waits for the next call, since the returned view points into the buffer.
    if (pos_ == 0 && size_ == buf_.size()) {
      truncated_ = skipping_ = true;
      pos_ = size_;
      return Text(0, size_);
    }
    // Keep the start of the line and read on behind it.
    std::memmove(buf_.data(), buf_.data() + pos_, size_ - pos_);
    size_ -= pos_;
    pos_ = 0;
    // The bytes kept hold no line feed, so only new ones are searched.
    searched = size_;
    // At the end of the file the loop runs once more to hand out an unterminated last line; a
    // failed read drops it.
    if (!Fill() && failed_) return std::nullopt;
  }
}

void BlockWriter::Put(std::string_view text) {
  while (!text.empty()) {
    // Reserve can't give more than the buffer's size, so longer text goes in pieces.
    const size_t n = text.size() < buf_.size() ? text.size() : buf_.size();
    const std::span<uint8_t> room = Reserve(n);
    if (room.empty()) return;
    std::memcpy(room.data(), text.data(), n);
    Commit(n);
    text.remove_prefix(n);
  }
}

bool BlockWriter::Flush() {
  if (!failed_ && fill_ && !file_.Write(buf_.first(fill_))) failed_ = true;
  // The held bytes are dropped even when the write failed.
  fill_ = 0;
  return !failed_;
}

}  // namespace kvarc
