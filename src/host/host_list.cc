/*
 * Keeps an ordered list of item pointers behind an opaque pointer that sits in a caller's field.
 * Appending moves an item's ownership into the list, and removing from either end moves it back
 * out as a ListItemPtr. Reading by index only lends the item. Apart from ListCreate and
 * ListDestroy, which need a valid field, the calls treat a null list as empty or refuse it.
 */
#include "host/host_list.h"

#include <cstring>
#include <new>
#include <vector>

#include "util/fault.h"
#include "util/strings.h"

namespace kvarc::host {
namespace {

// Items in insertion order; removing the head advances an index, so every
// operation is O(1) amortised.
struct HostList {
  std::vector<ListItem*> items;
  // The live items are items[head] onwards; slots before head were already handed out and must not
  // be touched.
  size_t head = 0;
};

HostList* AsList(const void* list) { return static_cast<HostList*>(const_cast<void*>(list)); }

}  // namespace

ListItemPtr NewListItem(std::string_view text, bool lower_case) {
  ListItemPtr item = AllocateObject<ListItem>();
  if (!item) return nullptr;
  CopyBounded(item->text, text);
  if (lower_case) LowerAsciiInPlace(item->text);
  return item;
}

void ListCreate(void** field) {
  if (!field) return;
  *field = AllocateObject<HostList>().release();
}

void ListDestroy(void** field) noexcept {
  if (field) delete AsList(*field);
}

bool ListAppend(void* list, ListItemPtr& item) {
  if (!list || !item) return false;
  HostList* l = AsList(list);
  try {
    // The pointer is stored before item lets go of it, so after bad_alloc the caller still owns
    // the item.
    l->items.push_back(item.get());
  } catch (const std::bad_alloc&) {
    return false;
  }
  item.release();
  return true;
}

ListItemPtr ListRemoveHead(void* list) noexcept {
  HostList* l = AsList(list);
  if (!l || l->head >= l->items.size()) return nullptr;
  ListItemPtr item(l->items[l->head++]);
  // Once the last live item is gone, the used slots are dropped. Until then they stay: three items
  // less one give head 1, count 2, and index 0 means items[1].
  if (l->head == l->items.size()) {
    l->items.clear();
    l->head = 0;
  }
  return item;
}

ListItemPtr ListRemoveTail(void* list) noexcept {
  HostList* l = AsList(list);
  if (!l || l->head >= l->items.size()) return nullptr;
  ListItemPtr item(l->items.back());
  l->items.pop_back();
  if (l->head == l->items.size()) {
    l->items.clear();
    l->head = 0;
  }
  return item;
}

int32_t ListCount(const void* list) {
  const HostList* l = AsList(list);
  return l ? static_cast<int32_t>(l->items.size() - l->head) : 0;
}

ListItem* ListGetAt(const void* list, int32_t index) {
  const HostList* l = AsList(list);
  if (!l || index < 0) return nullptr;
  const size_t at = l->head + static_cast<size_t>(index);
  return at < l->items.size() ? l->items[at] : nullptr;
}

void ListClear(void* list) noexcept {
  while (ListRemoveHead(list)) {
  }
}

void ListRelease(void** field) noexcept {
  if (!field || !*field) return;
  // ListDestroy frees only the list itself, so the items have to be freed first.
  ListClear(*field);
  ListDestroy(field);
  *field = nullptr;
}

}  // namespace kvarc::host
