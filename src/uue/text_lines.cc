/*
 * Builds lines from bytes read a block at a time, with ReadLine calling Next, Next calling Raw,
 * and Fill reloading the buffer; end of file and failure both stick, so neither is followed by
 * another read.
 */
#include "uue/text_lines.h"

namespace kvarc {

bool TextLineReader::Fill() {
  if (ended_ || failed_) return false;
  const auto n = file_.Read(buf_);
  if (!n) {
    failed_ = true;
    return false;
  }
  if (*n == 0) {
    ended_ = true;
    return false;
  }
  pos_ = 0;
  size_ = *n;
  return true;
}

int TextLineReader::Raw() {
  if (pos_ == size_ && !Fill()) return -1;
  return buf_[pos_++];
}

int TextLineReader::Next() {
  const int c = Raw();
  if (c != '\r') return c;
  // The line feed may open the next block, so refill before looking; a carriage return ending the
  // file is kept.
  if (pos_ == size_ && !Fill()) return c;
  if (buf_[pos_] == '\n') {
    ++pos_;
    return '\n';
  }
  return c;
}

bool TextLineReader::ReadLine(size_t max_chars, std::string& line) {
  line.clear();
  while (line.size() < max_chars) {
    const int c = Next();
    if (c < 0) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !failed_ && !line.empty();
}

}  // namespace kvarc
