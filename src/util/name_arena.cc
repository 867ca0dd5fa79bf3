#include "util/name_arena.h"

#include <algorithm>
#include <cstring>

namespace kvarc {

char* NameArena::Reserve(size_t length) {
  const size_t need = length + 1;
  if (need > left_) {
    // Blocks grow from 4 KiB, so that an archive of a few names costs a few
    // kilobytes.
    const size_t usual = std::min(kBlockBytes, kFirstBlockBytes << std::min<size_t>(blocks_.size(), 4));
    const bool own = need > usual / 4;
    const size_t size = own ? need : usual;
    std::unique_ptr<char[]> block(new char[size]);
    char* start = block.get();
    blocks_.push_back(std::move(block));  // on failure, block still owns its bytes
    capacity_ += size;
    if (own) return start;  // a text of its own: the current block goes on
    free_ = start;
    left_ = size;
  }
  char* at = free_;
  free_ += need;
  left_ -= need;
  return at;
}

const char* NameArena::Add(std::string_view text) {
  char* at = Reserve(text.size());
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  return at;
}

void NameArena::Clear() noexcept {
  blocks_.clear();
  blocks_.shrink_to_fit();
  free_ = nullptr;
  left_ = 0;
  capacity_ = 0;
}

}  // namespace kvarc
