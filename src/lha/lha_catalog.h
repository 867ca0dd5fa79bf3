// What walks over an archive's headers learned, kept while the archive file
// is unchanged, so that a host that lists an archive and then extracts every
// entry does not walk the headers again for each one.
//
// The catalog holds what a walk from the first header met: the offset of the
// first header of each name, and where the walk goes on. A walk that
// reached the archive's end makes it complete; one that stopped early (a
// name found) leaves it ready to go on from the next header. Anything a
// fresh walk would answer the catalog answers the same: the first header of a
// name, or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/file_identity.h"

namespace kvarc {

// The form in which names are compared: ASCII letters in lower case, and
// "\", "/" and 0xFF as one separator, "\".
std::string LhaNameKey(std::string_view name);

class LhaCatalog {
 public:
  // True when the catalog describes this file: it was learned from a file of
  // the same identity (host::FileIdentity: size, modification and change
  // times), and was not dropped.
  bool Describes(const host::FileIdentity& file) const;
  // Forgets everything (the archive was changed through this handle).
  void Clear();

  // Starts again for a walk over `file` whose first header is at `first`
  // (none: the archive has no header).
  void Begin(const host::FileIdentity& file, std::optional<uint64_t> first);
  // The header the walk read at the offset where it was to go on, and where
  // it goes on after it (none: the walk ends there).
  void Record(std::string_view key, std::optional<uint64_t> next);
  // The walk ended at the header it was to read next (an end marker, the end
  // of the file or a rejected header).
  void Finish();

  // The offset of the first header of that name among those recorded.
  std::optional<uint64_t> Find(std::string_view key) const;
  bool complete() const { return !next_.has_value(); }
  // Where a walk goes on (when not complete).
  uint64_t next() const { return next_.value_or(0); }
  size_t size() const { return size_; }

 private:
  bool valid_ = false;
  host::FileIdentity file_;
  size_t size_ = 0;  // headers recorded
  std::unordered_map<std::string, uint64_t> first_by_key_;
  std::optional<uint64_t> next_;
};

}  // namespace kvarc
