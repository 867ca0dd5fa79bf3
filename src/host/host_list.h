// Host lists: ordered lists of item pointers kept in a pointer-sized field of
// a host-visible record (0 = no list). The library allocates every item, hands
// it to a list and frees it again after taking it out; the list never frees an
// item. ListGetAt is O(1), so walking a list with a growing index is O(n).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace kvarc::host {

// An item: bytes 0 to 7 belong to the list, a zero-terminated text follows.
struct ListItem {
  static constexpr size_t kTextBytes = 260;
  uint8_t list_use[8];
  char text[kTextBytes];
};
static_assert(sizeof(ListItem) == 268);

using ListItemPtr = std::unique_ptr<ListItem>;

// A new item holding text: at most 258 characters, lower-cased when asked.
// nullptr when memory is short.
ListItemPtr NewListItem(std::string_view text, bool lower_case);

void ListCreate(void** field);          // the field holds a new, empty list (or 0 when memory is short)
void ListDestroy(void** field) noexcept;  // releases the list; the caller clears the field
bool ListAppend(void* list, ListItemPtr& item);  // on success the list holds the item and item is empty
ListItemPtr ListRemoveHead(void* list) noexcept;  // nullptr when empty
ListItemPtr ListRemoveTail(void* list) noexcept;  // the last item; nullptr when empty
int32_t ListCount(const void* list);
ListItem* ListGetAt(const void* list, int32_t index);  // nullptr at or past the end

// Empties the list, freeing every item.
void ListClear(void* list) noexcept;
// Empties and destroys the list in *field and clears the field.
void ListRelease(void** field) noexcept;

}  // namespace kvarc::host
