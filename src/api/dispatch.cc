// Listing, and the dispatch of extraction, deletion and replacement to the
// format of the handle's archive type.
#include <string>

#include "archive/entry_list.h"
#include "archive/format.h"
#include "api/generic.h"
#include "api/queues.h"

namespace kvarc {
namespace {

uint32_t Answer(const ArcHandle& h) { return StatusOf(h) == ArcStatus::kOk ? 1 : 0; }

// Sets the activity for the duration of one operation.
class ActivityScope {
 public:
  ActivityScope(ArcHandle& h, ArcActivity a) : h_(h) { SetActivity(h_, a); }
  ~ActivityScope() { SetActivity(h_, ArcActivity::kIdle); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  ArcHandle& h_;
};

// Reports the EntryList item at the cursor and advances the cursor; past the
// last item, the format says how its listing ended.
uint32_t ReportAtCursor(ArcHandle& h, ArcFindData& find) {
  const int32_t at = h.find_cursor;
  if (h.find_cursor < INT32_MAX) ++h.find_cursor;
  const bool found = EntryListItemByIndex(h, find, at);
  const ArchiveFormat* format = FormatFor(TypeOf(h));
  if (found && format) format->DescribeListed(h, at, find);
  SetStatus(h, found ? ArcStatus::kOk : format ? format->ListEndStatus(h) : ArcStatus::kNoEntry);
  return h.status;
}

}  // namespace

uint32_t FindFirst(ArcHandle* h, ArcFindData* find) {
  if (!h || !find) return Raw(ArcStatus::kBadArgument);
  ActivityScope scope(*h, ArcActivity::kListing);
  h->find_cursor = 0;
  if (EntryList* list = EntryListOf(*h)) list->Clear();
  const ArcType type = TypeOf(*h);
  const ArchiveFormat* format = FormatFor(type);
  if (format && !UsesEntryList(type)) {
    SetStatus(*h, format->FindFirst(*h, *find));
    return h->status;
  }
  if (format) format->FindFirst(*h, *find);
  return ReportAtCursor(*h, *find);
}

uint32_t FindNext(ArcHandle* h, ArcFindData* find) {
  if (!h || !find) return Raw(ArcStatus::kBadArgument);
  ActivityScope scope(*h, ArcActivity::kListing);
  if (!UsesEntryList(TypeOf(*h))) {
    SetStatus(*h, ArcStatus::kNoEntry);
    return h->status;
  }
  return ReportAtCursor(*h, *find);
}

namespace {

ArcStatus ExtractTo(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) {
  ActivityScope scope(h, ArcActivity::kExtracting);
  const ArchiveFormat* format = FormatFor(TypeOf(h));
  return format ? format->Extract(h, find, output) : ArcStatus::kUnsupported;
}

}  // namespace

uint32_t Extract(ArcHandle* h, ArcFindData* find, const char* directory) {
  if (!h) return 0;
  if (!find || !directory) {
    SetStatus(*h, ArcStatus::kBadArgument);
    return 0;
  }
  SetStatus(*h, ExtractTo(*h, *find, ExtractOutput::IntoDirectory(directory)));
  return Answer(*h);
}

uint32_t ExtractToFile(ArcHandle* h, ArcFindData* find, const char* path) {
  if (!h) return 0;
  if (!find || !path) {
    SetStatus(*h, ArcStatus::kBadArgument);
    return 0;
  }
  // The entry is written to path itself, never under its own name beside it.
  SetStatus(*h, ExtractTo(*h, *find, ExtractOutput::ToFile(path)));
  return Answer(*h);
}

namespace {

// What every change is checked for before any format code runs: missing
// arguments, then a handle opened read-only.
bool MayChange(ArcHandle& h, bool arguments_present) {
  if (!arguments_present) {
    SetStatus(h, ArcStatus::kBadArgument);
  } else if (h.read_only) {
    SetStatus(h, ArcStatus::kReadOnly);
  } else {
    return true;
  }
  return false;
}

}  // namespace

uint32_t DeleteEntry(ArcHandle* h, ArcFindData* find) {
  if (!h || !MayChange(*h, find != nullptr)) return 0;
  ActivityScope scope(*h, ArcActivity::kDeleting);
  const ArchiveFormat* format = FormatFor(TypeOf(*h));
  SetStatus(*h, QueuesDeletion(*h) ? QueueDeletion(*h, *find)
                : format          ? format->Delete(*h, *find)
                                  : ArcStatus::kUnsupported);
  return Answer(*h);
}

uint32_t ReplaceEntry(ArcHandle* h, ArcFindData* find, const char* source) {
  if (!h || !MayChange(*h, find && source)) return 0;
  ActivityScope scope(*h, ArcActivity::kReplacing);
  const ArchiveFormat* format = FormatFor(TypeOf(*h));
  SetStatus(*h, QueuesReplacement(*h) ? QueueReplacement(*h, *find, source)
                : format             ? format->Replace(*h, *find, source)
                                     : ArcStatus::kUnsupported);
  return Answer(*h);
}

}  // namespace kvarc
