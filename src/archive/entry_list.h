// The handle's EntryList: the names a find-first listed, lower-cased, in the
// archive's own order. The handle holds only a pointer to it; the names are
// stored once, end to end (NameArena), and each stays where it is until the
// list is emptied, so the names handed out through find records stay valid
// until the next find-first or the close.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kvarc.h"
#include "util/name_arena.h"

namespace kvarc {

class EntryList {
 public:
  // Appends a copy of name: at most 258 characters, up to a zero byte,
  // lower-cased. Throws std::bad_alloc when memory is short.
  void Append(std::string_view name);
  // The name at index, or nullptr at or past the end.
  const char* At(int32_t index) const;
  int32_t size() const { return static_cast<int32_t>(names_.size()); }
  void Clear() noexcept;

 private:
  NameArena text_;
  std::vector<const char*> names_;
};

// The handle's list: created at open, released at close.
void EntryListCreate(ArcHandle& h);
void EntryListRelease(ArcHandle& h) noexcept;
EntryList* EntryListOf(const ArcHandle& h);
// The names the handle's list holds (0 without a list).
inline int32_t EntryListCount(const ArcHandle& h) { return EntryListOf(h) ? EntryListOf(h)->size() : 0; }

// Appends name to the handle's list. When duplicates are not allowed and the
// list already holds the name (compared without regard to case), nothing is
// added and the answer is false; a name that cannot be stored is skipped
// (answer true).
bool EntryListAppend(ArcHandle& h, std::string_view name, bool allow_duplicates);

// Points find.entry_name at the name at index; false when there is none.
bool EntryListItemByIndex(ArcHandle& h, ArcFindData& find, int32_t index);

}  // namespace kvarc
