// The handle's EntryList: the names a find-first listed, lower-cased, in the
// archive's own order.
#pragma once

#include <string_view>

#include "kvarc.h"

namespace kvarc {

// Appends a copy of name (at most 258 characters, lower-cased). When
// duplicates are not allowed and the list already holds the name (compared
// without regard to case), nothing is added and the answer is false; an item
// that cannot be allocated is skipped (answer true).
bool EntryListAppend(ArcHandle& h, std::string_view name, bool allow_duplicates);

// Points find.entry_name at the item at index; false when there is none.
bool EntryListItemByIndex(ArcHandle& h, ArcFindData& find, int32_t index);

}  // namespace kvarc
