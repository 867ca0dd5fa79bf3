// Buffered reading of text lines and buffered writing of blocks, over a
// host::File, in buffers the caller owns: a whole file passes through a few
// large reads and writes, and nothing is allocated per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "host/platform.h"

namespace kvarc {

// Lines of a text file. A line is everything before its line feed; a carriage
// return in it stays for the caller to cut. A line longer than the buffer is
// handed out cut to the buffer's size, with truncated() set, and the rest of it
// is skipped.
class TextLineReader {
 public:
  TextLineReader(host::File& file, std::span<uint8_t> buffer) : file_(file), buf_(buffer) {}

  // The next line, valid until the next call. nullopt at the end of the file
  // and after a failed read (failed() tells which).
  std::optional<std::string_view> Next();
  bool truncated() const { return truncated_; }
  bool failed() const { return failed_; }

 private:
  // Reads more after the bytes held; false at the end of the file or on failure.
  bool Fill();
  // Skips to just after the next line feed; false when a read failed.
  bool SkipRestOfLine();
  std::string_view Text(size_t from, size_t to) const;

  host::File& file_;
  std::span<uint8_t> buf_;
  size_t pos_ = 0;
  size_t size_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool truncated_ = false;
  bool skipping_ = false;
};

// Output gathered in the buffer and written when it is full. After a failed
// write nothing more is written and every answer is false (or no room).
class BlockWriter {
 public:
  BlockWriter(host::File& file, std::span<uint8_t> buffer) : file_(file), buf_(buffer) {}

  // Room for n bytes (n at most the buffer's size) at the end of what is held,
  // writing out what is held first when it does not fit; empty after a
  // failure. Commit then keeps the first bytes of it.
  std::span<uint8_t> Reserve(size_t n) {
    if (buf_.size() - fill_ < n && !Flush()) return {};
    return failed_ ? std::span<uint8_t>() : buf_.subspan(fill_, n);
  }
  void Commit(size_t n) { fill_ += n; }
  void Put(std::string_view text);
  // Writes out what is held; false when any write failed.
  bool Flush();

 private:
  host::File& file_;
  std::span<uint8_t> buf_;
  size_t fill_ = 0;
  bool failed_ = false;
};

}  // namespace kvarc
