// Texts stored once, end to end, in blocks that never move: a text added
// stays where it is until the arena is cleared, so a pointer to it can be
// handed out while more are added. A listing of n names costs the names'
// bytes and a few blocks, not n records of a fixed size.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kvarc {

class NameArena {
 public:
  // Room for a text of length bytes and its terminating zero, in a block that
  // never moves; the caller fills it. Throws std::bad_alloc when memory is short.
  char* Reserve(size_t length);
  // A zero-terminated copy of text.
  const char* Add(std::string_view text);
  // Forgets every text and releases every block.
  void Clear() noexcept;
  // Bytes held in blocks (for tests and benchmarks).
  size_t capacity() const { return capacity_; }

 private:
  // Most names are short: one block holds thousands. A text longer than a
  // block gets a block of its own.
  static constexpr size_t kBlockBytes = 64 * 1024;
  static constexpr size_t kFirstBlockBytes = 4 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused part of the current block
  size_t left_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kvarc
