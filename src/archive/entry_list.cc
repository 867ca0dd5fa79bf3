/*
 * Stores the names of a listing in the handle's host list and hands them back by index, counted
 * from 0.
 */
#include "archive/entry_list.h"

#include "host/host_list.h"
#include "util/strings.h"

namespace kvarc {

bool EntryListAppend(ArcHandle& h, std::string_view name, bool allow_duplicates) {
  // Without a list the answer is still true, so false can only mean a duplicate.
  if (!h.entry_list) return true;
  if (!allow_duplicates) {
    for (int32_t i = 0;; ++i) {
      const host::ListItem* item = host::ListGetAt(h.entry_list, i);
      if (!item) break;
      if (EqualsIgnoreCase(BufferText(item->text), name)) return false;
    }
  }
  host::ListItemPtr item = host::NewListItem(name, /*lower_case=*/true);
  if (item) host::ListAppend(h.entry_list, item);
  return true;
}

bool EntryListItemByIndex(ArcHandle& h, ArcFindData& find, int32_t index) {
  if (!h.entry_list || index < 0) return false;
  const host::ListItem* item = host::ListGetAt(h.entry_list, index);
  if (!item) return false;
  // Borrowed, not copied: the pointer is good only while the item exists.
  find.entry_name = item->text;
  return true;
}

}  // namespace kvarc
