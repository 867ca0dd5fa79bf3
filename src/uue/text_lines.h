// Lines of a text file, read the way a text-mode stream hands them out:
// "\r\n" arrives as "\n", and a line longer than the reader's limit arrives
// in pieces of at most that many characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/platform.h"

namespace kvarc {

class TextLineReader {
 public:
  explicit TextLineReader(host::File& file) : file_(file) {}

  // Up to max_chars characters, or through the next line feed (kept).
  // false when the file ended before any character, or a read failed.
  bool ReadLine(size_t max_chars, std::string& line);
  bool failed() const { return failed_; }

 private:
  // The next character with "\r\n" folded into "\n", or -1 at the end.
  int Next();
  int Raw();
  bool Fill();

  host::File& file_;
  std::array<uint8_t, 1 << 16> buf_{};
  size_t pos_ = 0;
  size_t size_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace kvarc
