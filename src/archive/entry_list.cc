/*
 * Keeps the names of a listing behind the handle's untyped entry_list pointer, which owns the list
 * from create to release. Appending copies a name into the arena and records its address in a
 * vector, so an index finds it directly. The handle functions accept a handle without a list: an
 * append then does nothing and a lookup finds nothing.
 */
#include "archive/entry_list.h"

#include <cstring>
#include <new>

#include "util/fault.h"
#include "util/strings.h"

namespace kvarc {

void EntryList::Append(std::string_view name) {
  name = name.substr(0, kMaxNameChars);
  name = name.substr(0, strnlen(name.data(), name.size()));
  // The slot comes first because growing the vector may throw; once the text is reserved nothing
  // can fail. If Reserve throws, the empty slot is taken back, since a null left inside would look
  // like the list's end.
  names_.push_back(nullptr);
  char* text = nullptr;
  try {
    text = text_.Reserve(name.size());
  } catch (...) {
    names_.pop_back();
    throw;
  }
  for (size_t i = 0; i < name.size(); ++i) text[i] = LowerAscii(name[i]);
  text[name.size()] = '\0';
  names_.back() = text;
}

const char* EntryList::At(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < names_.size() ? names_[static_cast<size_t>(index)] : nullptr;
}

void EntryList::Clear() noexcept {
  names_.clear();
  names_.shrink_to_fit();
  text_.Clear();
}

void EntryListCreate(ArcHandle& h) { h.entry_list = AllocateObject<EntryList>().release(); }

void EntryListRelease(ArcHandle& h) noexcept {
  delete EntryListOf(h);
  h.entry_list = nullptr;
}

EntryList* EntryListOf(const ArcHandle& h) { return static_cast<EntryList*>(h.entry_list); }

bool EntryListAppend(ArcHandle& h, std::string_view name, bool allow_duplicates) {
  EntryList* list = EntryListOf(h);
  if (!list) return true;
  if (!allow_duplicates) {
    // At answers nullptr past the last index, which ends this linear scan.
    for (int32_t i = 0; const char* item = list->At(i); ++i) {
      if (EqualsIgnoreCase(item, name)) return false;
    }
  }
  // Through the fault seam, as every record the library allocates.
  if (fault::ShouldFail(fault::Op::kAlloc)) return true;
  try {
    list->Append(name);
  } catch (const std::bad_alloc&) {
  }
  return true;
}

bool EntryListItemByIndex(ArcHandle& h, ArcFindData& find, int32_t index) {
  const EntryList* list = EntryListOf(h);
  const char* name = list ? list->At(index) : nullptr;
  if (!name) return false;
  find.entry_name = name;
  return true;
}

}  // namespace kvarc
