/*
 * Keeps a map from name key to header offset beside the offset where the walk resumes: Begin sets
 * that offset, Record files a key under it and moves it on, Finish empties it.
 */
#include "lha/lha_catalog.h"

#include "util/strings.h"

namespace kvarc {

std::string LhaNameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = (c == '/' || c == static_cast<char>(0xFF)) ? '\\' : LowerAscii(c);
  return key;
}

bool LhaCatalog::Describes(const host::FileIdentity& file) const { return valid_ && file == file_; }

void LhaCatalog::Clear() {
  valid_ = false;
  size_ = 0;
  first_by_key_.clear();
  next_.reset();
}

void LhaCatalog::Begin(const host::FileIdentity& file, std::optional<uint64_t> first) {
  Clear();
  valid_ = true;
  file_ = file;
  next_ = first;
}

void LhaCatalog::Record(std::string_view key, std::optional<uint64_t> next) {
  if (!next_) return;
  // try_emplace leaves an existing key alone, so a repeated name keeps its earlier offset, while
  // size_ still counts the repeat.
  first_by_key_.try_emplace(std::string(key), *next_);
  ++size_;
  next_ = next;
}

void LhaCatalog::Finish() { next_.reset(); }

std::optional<uint64_t> LhaCatalog::Find(std::string_view key) const {
  const auto it = first_by_key_.find(std::string(key));
  if (it == first_by_key_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kvarc
