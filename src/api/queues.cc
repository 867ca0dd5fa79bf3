// Queued ZIP deletions and replacements: recorded as they arrive, carried out
// together in one rewrite of the archive when the host flushes the queues or
// closes the handle.
#include "api/queues.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/format.h"
#include "api/generic.h"
#include "host/host_list.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc {
namespace {

// The items of the two queues. Both begin with a host list item whose text
// shows what was queued; the parts themselves are kept whole beside it.
struct DeleteItem {
  host::ListItem item;  // the entry name, lower-cased
  std::string name;
  uint32_t replacement = 0;  // the replacement this deletion belongs to, 0 for none
};

struct ReplaceItem {
  host::ListItem item;  // "source,entry" as shown to whoever looks
  uint32_t serial = 0;
  std::string source;  // the path the update engine reads the new data from
  std::string entry;   // the entry's name, lower-cased
  // The library's copy of the caller's file, or the caller's file itself moved
  // into the work directory: removed once the archive holds its data, else
  // removed (a copy) or put back (a moved file) when the item goes. Empty when
  // the caller's file is queued where it is.
  std::optional<host::TempFile> held;
};

static_assert(offsetof(DeleteItem, item) == 0 && offsetof(ReplaceItem, item) == 0);

// The longest part a queued text may hold whole.
constexpr size_t kMaxPartChars = 259;

template <class T>
T* ItemAt(void* list, int32_t index) {
  return reinterpret_cast<T*>(host::ListGetAt(list, index));
}

// Items are owned as their own type: by the list once appended, else by the
// caller still.
template <class T>
bool Append(void* list, std::unique_ptr<T>& item) {
  host::ListItemPtr raw(&item->item);
  const bool ok = host::ListAppend(list, raw);
  raw.release();
  if (ok) item.release();
  return ok;
}

template <class T>
std::unique_ptr<T> Owned(host::ListItemPtr raw) {
  return std::unique_ptr<T>(reinterpret_cast<T*>(raw.release()));
}

template <class T>
void Clear(void* list) {
  while (host::ListItemPtr raw = host::ListRemoveHead(list)) Owned<T>(std::move(raw));
}

// Serials grow along the queue: the next is one above the last one's.
uint32_t NextSerial(void* replace_queue) {
  const auto* last = ItemAt<ReplaceItem>(replace_queue, host::ListCount(replace_queue) - 1);
  return last ? last->serial + 1 : 1;
}

ArcStatus QueueDeletionItem(std::string_view name, uint32_t replacement,
                            std::unique_ptr<DeleteItem>* out) {
  auto item = AllocateObject<DeleteItem>();
  if (!item) return ArcStatus::kNoMemory;
  CopyBounded(item->item.text, name);
  LowerAsciiInPlace(item->item.text);
  item->name = LowerAsciiCopy(name);
  item->replacement = replacement;
  *out = std::move(item);
  return ArcStatus::kOk;
}

}  // namespace

bool QueuesDeletion(const ArcHandle& h) {
  return IsZipType(TypeOf(h)) && h.queued_mode != 0 && h.delete_queue;
}

bool QueuesReplacement(const ArcHandle& h) {
  return IsZipType(TypeOf(h)) && h.queued_mode == 1 && h.delete_queue && h.replace_queue;
}

ArcStatus QueueDeletion(ArcHandle& h, const ArcFindData& find) {
  if (!find.entry_name || !*find.entry_name) return ArcStatus::kBadArgument;
  std::unique_ptr<DeleteItem> item;
  const ArcStatus s = QueueDeletionItem(find.entry_name, 0, &item);
  if (s != ArcStatus::kOk) return s;
  return Append(h.delete_queue, item) ? ArcStatus::kOk : ArcStatus::kNoMemory;
}

ArcStatus QueueReplacement(ArcHandle& h, const ArcFindData& find, const std::string& source) {
  if (!find.entry_name || !*find.entry_name) return ArcStatus::kBadArgument;
  const std::string entry(find.entry_name);
  if (entry.size() > kMaxPartChars || source.size() > kMaxPartChars) return ArcStatus::kFileError;
  if (!host::FileExists(source)) return ArcStatus::kFileError;

  auto replace = AllocateObject<ReplaceItem>();
  std::unique_ptr<DeleteItem> deletion;
  if (!replace) return ArcStatus::kNoMemory;
  replace->serial = NextSerial(h.replace_queue);
  const ArcStatus s = QueueDeletionItem(entry, replace->serial, &deletion);
  if (s != ArcStatus::kOk) return s;
  replace->entry = LowerAsciiCopy(entry);

  // The new data is kept in the work directory: moved there (the caller's
  // file is then gone) or copied (privately: owner read and write only).
  // Without a place for a copy the caller's file itself is queued.
  const std::string work_dir(BufferText(h.work_dir));
  if (h.queued_source_handling == 1) {
    replace->held = host::TempFile::TakeOver(source, work_dir, "HPX");
    if (!replace->held) return ArcStatus::kFileError;
  } else if ((replace->held = host::TempFile::InDirectory(work_dir, "HPX"))) {
    host::File in = host::File::Open(source, host::Access::kRead, host::Share::kReadWrite,
                                     host::Disposition::kOpenExisting);
    const auto size = in.Size();
    if (!size || !replace->held->file().CopyRangeFrom(in, 0, *size)) return ArcStatus::kFileError;
  }
  replace->source = replace->held ? replace->held->AccessPath() : source;
  if (replace->source.size() > kMaxPartChars) return ArcStatus::kFileError;
  const auto shown = host::FormatText("%s,%s", replace->source.c_str(), replace->entry.c_str());
  if (!shown) return ArcStatus::kFileError;
  CopyBounded(replace->item.text, *shown);

  // Should queueing fail now, the item's destructor undoes the move or the copy.
  if (!Append(h.delete_queue, deletion)) return ArcStatus::kNoMemory;
  if (!Append(h.replace_queue, replace)) {
    Owned<DeleteItem>(host::ListRemoveTail(h.delete_queue));  // the deletion just queued
    return ArcStatus::kNoMemory;
  }
  return ArcStatus::kOk;
}

uint32_t UseQueues(ArcHandle* h, uint32_t mode, uint32_t source_handling) {
  if (!h) return 0;
  if (mode == 0) return h->queued_mode;
  h->queued_mode = mode;
  h->queued_source_handling = source_handling;
  return 1;
}

void FlushQueues(ArcHandle* h) {
  if (!h || h->queued_mode == 0) return;
  const int32_t deletions = host::ListCount(h->delete_queue);
  const int32_t replacements = host::ListCount(h->replace_queue);
  if (deletions <= 0 && replacements <= 0) return;

  // A replacement whose source has gone is dropped, and the entry it would
  // have replaced is kept.
  ArchiveBatch batch;
  std::vector<ReplaceItem*> used;
  std::vector<uint32_t> dropped;
  for (int32_t i = 0; auto* r = ItemAt<ReplaceItem>(h->replace_queue, i); ++i) {
    if (host::FileExists(r->source)) {
      batch.additions.push_back({r->source, r->entry});
      used.push_back(r);
    } else {
      dropped.push_back(r->serial);
    }
  }
  // Which deletions were asked for as such: a replacement's may name nothing.
  std::vector<bool> requested;
  for (int32_t i = 0; auto* d = ItemAt<DeleteItem>(h->delete_queue, i); ++i) {
    if (d->replacement == 0 || std::find(dropped.begin(), dropped.end(), d->replacement) == dropped.end()) {
      batch.deletions.push_back(d->name);
      requested.push_back(d->replacement == 0);
    }
  }

  SetActivity(*h, batch.additions.empty() ? ArcActivity::kQueuedDeleting : ArcActivity::kQueuedReplacing);
  ArcStatus status = ArcStatus::kOk;
  std::vector<size_t> unmatched;
  if (!batch.deletions.empty() || !batch.additions.empty()) {
    const ArchiveFormat* format = FormatFor(TypeOf(*h));
    status = format ? format->ApplyBatch(*h, batch, &unmatched) : ArcStatus::kBadArgument;
  }
  // The rest was carried out; a deletion that named nothing is reported as
  // the immediate deletion reports it.
  const bool missing = std::any_of(unmatched.begin(), unmatched.end(), [&](size_t i) { return requested[i]; });
  const bool rewritten = status == ArcStatus::kOk;
  if (missing && rewritten) status = ArcStatus::kNoEntry;
  // Nothing from here on allocates, so what the archive now holds and what
  // happens to the queued files cannot part. The files the archive holds go;
  // after a failure the items' destructors remove the copies and put moved
  // files back where they came from.
  if (rewritten) {
    for (ReplaceItem* r : used) {
      if (r->held) r->held->Remove();
    }
  }
  Clear<DeleteItem>(h->delete_queue);
  Clear<ReplaceItem>(h->replace_queue);
  SetActivity(*h, ArcActivity::kIdle);
  SetStatus(*h, status);
}

void ReleaseQueues(ArcHandle& h) noexcept {
  if (h.delete_queue) {
    Clear<DeleteItem>(h.delete_queue);
    host::ListDestroy(&h.delete_queue);
    h.delete_queue = nullptr;
  }
  if (h.replace_queue) {
    Clear<ReplaceItem>(h.replace_queue);
    host::ListDestroy(&h.replace_queue);
    h.replace_queue = nullptr;
  }
}

}  // namespace kvarc
