#include "cab/cab_adapter.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include "archive/entry_list.h"
#include "archive/reading.h"
#include "cab/cab_archive.h"
#include "cab/cab_host_callbacks.h"
#include "cab/codec/cab_decoder.h"
#include "cab/common/cab_format.h"
#include "host/file_numbers.h"
#include "host/path.h"
#include "host/platform.h"
#include "util/bytes.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc {
namespace {

constexpr int32_t kProcessorType = 1;
constexpr int32_t kProbeFlags = kCabOpenBinary | kCabOpenSequential | kCabOpenReadOnly;
constexpr int32_t kOutputFlags =
    kCabOpenWriteOnly | kCabOpenBinary | kCabOpenSequential | kCabOpenCreate | kCabOpenTruncate;
constexpr int32_t kOutputMode = kCabPermissionRead | kCabPermissionWrite;
constexpr uint32_t kNotStarted = std::numeric_limits<uint32_t>::max();

// The cabinet's file name and its directory with a trailing separator, as
// the reader takes them: the path followed directly by the name.
struct CabinetPlace {
  std::string name;
  std::string path;
};

CabinetPlace PlaceOf(std::string_view archive_path) {
  CabinetPlace place{std::string(host::PathGetFileName(archive_path)), host::PathRemoveFileName(archive_path)};
  if (!place.path.empty() && place.path.back() != '/') place.path += '/';
  return place;
}

bool SameFile(const host::FileStatus& a, const host::FileStatus& b) {
  return a.id == b.id && a.size == b.size && a.modified == b.modified;
}

// ---- the extracted file ------------------------------------------------------
//
// The one place where an extraction's output file is made and where a
// partial one is removed again: created (or emptied) when the walk offers the
// wanted entry, kept only when the whole file was written and closed.

// The output is the library's output file (never written through a link at
// its name, never left partly written), reached by the reader through a
// number that borrows it: closing the number leaves the file to the adapter,
// which gives it its name only after the walk succeeded. A file given to
// extract into (output_override) belongs to the caller and is written as it
// stands.
int32_t CreateOutput(CabContext& c, const std::string& path) {
  const std::lock_guard lock(host::LibraryMutex());
  c.output_path = path;
  if (!c.output_override.empty()) {
    c.output_file = CabHostCallbacks().Open(path.c_str(), kOutputFlags, kOutputMode);
    return c.output_file;
  }
  c.output = host::TempFile::ForOutput(
      path, c.request ? c.request->placement() : host::TempFile::Placement::kAtTargetWhenFree);
  if (!c.output) return -1;
  const host::NativeHandle handle = c.output->file().Release();
  c.output->file() = host::File::Adopt(handle);
  auto entry = AllocateObject<host::NumberedFile>(host::NumberedFile::Kind::kPlain);
  if (!entry) {
    c.output.reset();
    return -1;
  }
  entry->file = host::File::Borrow(handle);
  c.output_file = host::AddNumberedFile(std::move(entry));
  if (c.output_file < 0) c.output.reset();
  return c.output_file;
}

void DiscardOutput(CabContext& c) {
  if (c.output_file >= 0) CabHostCallbacks().Close(c.output_file);  // unless the reader or the close event did
  c.output_file = -1;
  c.output.reset();  // removes the partial file
}

// ---- the notifications -------------------------------------------------------

// Whether the next cabinet a set names may be opened: a plain file name,
// never a path (no separator, no drive, not "." or ".."), so that it stands
// beside the cabinet that names it (in `directory`, the reader's path). Where
// no file has that name exactly, one whose name differs only in the case of
// its letters is taken (the set's own tools name cabinets in capitals that
// are copied in small letters), and its name is written over the set's.
bool TakeNextCabinetBeside(char* name, const char* directory) {
  if (!name || !directory) return false;
  const std::string_view n(name, strnlen(name, kCabTextSize));
  if (host::OutputNameOf(n) != n || !host::IsSafeOutputName(n)) return false;
  const std::string dir(directory, strnlen(directory, kCabTextSize));
  if (host::FileExists(dir + std::string(n))) return true;
  const auto names = host::ListDirectory(dir.empty() ? std::string(".") : dir);
  if (!names) return false;
  const std::string* found = nullptr;
  for (const std::string& other : *names) {
    // The first in byte order, whatever order the directory keeps.
    if (EqualsIgnoreCase(other, n) && (!found || other < *found)) found = &other;
  }
  if (!found) return false;
  std::memcpy(name, found->data(), n.size());  // as long as the set's name
  return true;
}

int32_t OnEnumerate(CabContext& c, CabNotification& n) {
  if (c.walk == CabContext::Walk::kExtracting) {
    // Straight to the wanted entry, and only that one.
    if (c.entries_left == kNotStarted) {
      c.entries_left = 0;
      n.size = c.entries[c.target].position;
      n.folder_index = 1;
    } else {
      n.folder_index = 0;
    }
    return 0;
  }
  // Listing: one entry at a time, so that each entry's position is known.
  if (c.entries_left == kNotStarted) c.entries_left = n.folder_index;
  if (c.entries_left == 0) {
    n.folder_index = 0;
    return 0;
  }
  --c.entries_left;
  c.next_position = n.size;
  n.folder_index = 1;
  return 0;
}

int32_t OnCopyFile(CabContext& c, const CabNotification& n) {
  const std::string_view name = n.name ? n.name : "";
  if (c.walk == CabContext::Walk::kIndexing) {
    c.entries.push_back({std::string(name), c.next_position, static_cast<uint32_t>(n.size), n.date, n.time});
    c.first_of.emplace(LowerAsciiCopy(name), c.entries.size() - 1);
    return 0;  // declined: listing decodes nothing
  }
  if (!EqualsIgnoreCase(name, c.requested)) return 0;
  if (!c.output_override.empty()) {
    if (CreateOutput(c, c.output_override) < 0) {
      c.output_refused = true;
      return -1;
    }
    return c.output_file;
  }
  // Into a directory, the output takes the entry's base name only, never a
  // directory part.
  const std::optional<std::string> path = c.request ? c.request->PathFor(name) : std::nullopt;
  if (!path || CreateOutput(c, *path) < 0) {
    c.output_refused = true;
    return -1;
  }
  return c.output_file;
}

int32_t Notify(CabContext& c, CabNotify event, CabNotification& n) {
  switch (event) {
    case CabNotify::kCabinetInfo:
      return 0;
    case CabNotify::kPartialFile:
      c.stopped_at_partial = true;
      return -1;
    case CabNotify::kCopyFile:
      return OnCopyFile(c, n);
    case CabNotify::kCloseFileInfo:
      // The date, time and attributes are not applied. Answering 0 ends the
      // walk right after the wanted file; an output that could not be closed
      // stops it as an output refused.
      c.output_file = -1;  // the number is closed here
      if (CabHostCallbacks().Close(n.handle) != 0) {
        c.output_refused = true;
        return -1;
      }
      c.stamp = {n.date, n.time,
                 static_cast<uint16_t>(n.attributes | (n.size != 0 ? kCabAttrRunAfterExtract : 0))};
      return 0;
    case CabNotify::kNextCabinet:
      // Followed once, to the name the cabinet gives, in its own directory
      // (the path is left as it is); a second attempt means that cabinet is
      // missing or is not the next of the set.
      if (c.follows_set && n.error == 0 && TakeNextCabinetBeside(n.name, n.text3)) return 0;
      (n.name && *n.name ? c.needs_next_cabinet : c.data_ended) = true;
      return -1;
    case CabNotify::kEnumerate:
      return OnEnumerate(c, n);
  }
  return 0;
}

// ---- walks -------------------------------------------------------------------

// The status a failed walk answers with.
ArcStatus StatusOfFailure(const CabContext& c) {
  switch (c.error.code) {
    case CabErr::kAborted:
      if (c.out_of_memory) return ArcStatus::kNoMemory;
      if (c.output_refused || c.needs_next_cabinet) return ArcStatus::kFileError;
      return c.stopped_at_partial ? ArcStatus::kNoEntry : ArcStatus::kCorrupt;
    case CabErr::kCabinetNotFound:
    case CabErr::kOutputWrite:
      return ArcStatus::kFileError;
    case CabErr::kCorrupt:
    case CabErr::kNotCabinet:
      return c.error.extra == kCabExtraIoFailure ? ArcStatus::kFileError : ArcStatus::kCorrupt;
    case CabErr::kNoMemory:
      return ArcStatus::kNoMemory;
    case CabErr::kBadMethod:
      return ArcStatus::kUnsupported;
    case CabErr::kDecoder:
      return c.error.extra == static_cast<int32_t>(CabDecodeResult::kUnsupported) ? ArcStatus::kUnsupported
                                                                                   : ArcStatus::kCorrupt;
    case CabErr::kNone:
    case CabErr::kTargetFile:  // a success, never asked about
    case CabErr::kUnknownVersion:
    case CabErr::kReserveMismatch:
    case CabErr::kWrongCabinet:
      break;
  }
  return ArcStatus::kCorrupt;
}

bool RunWalk(ArcHandle& h, CabContext& c, CabContext::Walk walk, uint32_t flags) {
  c.walk = walk;
  c.entries_left = kNotStarted;
  c.stopped_at_partial = c.output_refused = c.needs_next_cabinet = c.data_ended = false;
  c.out_of_memory = false;
  c.error = CabError();
  const CabinetPlace place = PlaceOf(BufferText(h.archive_path));
  c.callbacks.set_spill_directory(std::string(BufferText(h.work_dir)));
  return CabReaderCopy(*c.reader, place.name.c_str(), place.path.c_str(), flags, CabAdapterNotify, nullptr, &h);
}

// Brings the file list up to date: kept while the cabinet is unchanged,
// walked again otherwise. False when no reader can be had.
bool Refresh(ArcHandle& h, CabContext& c) {
  const auto now = host::StatusOf(std::string(BufferText(h.archive_path)));
  if (c.indexed && now && c.identity && SameFile(*now, *c.identity)) return true;
  // Nothing learned from another state of the file is kept.
  if (c.identity) c.reader.reset();
  c.identity = now;
  c.indexed = false;
  c.entries.clear();
  c.first_of.clear();
  if (!CabEnsureReader(c)) return false;
  const bool ran_to_end = RunWalk(h, c, CabContext::Walk::kIndexing, 0);
  // A list that stops at a file continued from a previous cabinet is
  // complete as far as this cabinet goes.
  c.index_end = ran_to_end || c.stopped_at_partial ? ArcStatus::kOk : StatusOfFailure(c);
  // What the cabinet's own bytes decide is kept; a failure to read or to
  // find memory is tried again by the next request.
  c.indexed = c.index_end != ArcStatus::kFileError && c.index_end != ArcStatus::kNoMemory;
  return true;
}

// Extracts the entry at target of the file list (which Refresh made current).
ArcStatus ExtractIndexed(ArcHandle& h, CabContext& c, size_t target) {
  c.target = target;
  c.requested = c.entries[target].name;
  c.output_file = -1;
  const uint32_t flags = c.identity ? kCabCopyResume : 0;
  const bool ran_to_end = RunWalk(h, c, CabContext::Walk::kExtracting, flags);
  // Success is the stop right after the wanted file was written and closed.
  if (!ran_to_end && c.error.code == CabErr::kTargetFile) {
    const bool placed = !c.output || c.output->CommitAsOutput(c.output_path);
    c.output.reset();
    return placed ? ArcStatus::kOk : ArcStatus::kFileError;
  }
  DiscardOutput(c);
  return ran_to_end ? ArcStatus::kNoEntry : StatusOfFailure(c);
}

}  // namespace

int32_t CabAdapterNotify(CabNotify event, CabNotification& notification) {
  auto* h = static_cast<ArcHandle*>(notification.context);
  CabContext* c = h ? ContextAs<CabContext>(*h) : nullptr;
  if (!c) return 0;
  try {
    return Notify(*c, event, notification);
  } catch (...) {
    c->out_of_memory = true;  // no memory for a name: nothing can go on
    return -1;
  }
}

bool CabEnsureReader(CabContext& context) {
  if (!context.reader) context.reader.reset(CabReaderCreate(context.callbacks, kProcessorType, context.error));
  return context.reader != nullptr;
}

ArcStatus CabAdapterOpen(ArcHandle& h, const std::string& archive_path) {
  CabContext* c = ContextAs<CabContext>(h);
  if (!c) return ArcStatus::kBadArgument;
  {
    // Read access is all a cabinet needs: the library never writes one, and
    // a cabinet that may not be written (a read-only file, a read-only
    // medium) must still be looked into.
    host::File file = host::File::Open(archive_path, host::Access::kRead, host::Share::kRead,
                                       host::Disposition::kOpenExisting);
    if (!file.IsOpen()) return ArcStatus::kFileError;
    const auto n = file.ReadFull(std::span<uint8_t>(c->header, CabContext::kHeaderBytes));
    if (!n || *n != CabContext::kHeaderBytes) return ArcStatus::kFileError;
    // A cabinet only wide detection found may have a length field that is
    // not its size.
    const auto size = file.Size();
    c->length_differs = FoundWide(h) && (!size || LoadLe32(c->header + 8) != *size);
  }
  // The reader's path buffers hold 255 characters: a cabinet it could not
  // open is refused now rather than at every walk.
  const CabinetPlace place = PlaceOf(archive_path);
  if (place.path.size() + place.name.size() >= kCabTextSize) return ArcStatus::kFileError;
  if (!CabEnsureReader(*c)) return ArcStatus::kExtractFailed;
  const int32_t file = CabHostCallbacks().Open(archive_path.c_str(), kProbeFlags, 0);
  const bool cabinet = file >= 0 && CabReaderIsCabinet(*c->reader, file, c->info);
  if (file >= 0) CabHostCallbacks().Close(file);
  return cabinet ? ArcStatus::kOk : ArcStatus::kUnsupported;
}

void CabAdapterList(ArcHandle& h) {
  CabContext* c = ContextAs<CabContext>(h);
  if (!c || !Refresh(h, *c)) return;
  for (const CabContext::Entry& e : c->entries) EntryListAppend(h, e.name, /*allow_duplicates=*/true);
}

ArcStatus CabAdapterExtract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) {
  CabContext* c = ContextAs<CabContext>(h);
  if (!c || !find.entry_name) return ArcStatus::kBadArgument;
  CopyBounded(h.requested_name, find.entry_name);
  CopyBounded(h.extract_dir, output.directory());
  // A directory the handle's buffer cannot hold is refused, not cut.
  if (output.directory().size() > kMaxNameChars) return ArcStatus::kFileError;
  if (!Refresh(h, *c)) return ArcStatus::kExtractFailed;
  const auto it = c->first_of.find(LowerAsciiCopy(BufferText(h.requested_name)));
  if (it == c->first_of.end()) return c->index_end == ArcStatus::kOk ? ArcStatus::kNoEntry : c->index_end;

  c->request = &output;
  const ArcStatus status = ExtractIndexed(h, *c, it->second);
  c->request = nullptr;
  return status;
}

bool CabAdapterRefresh(ArcHandle& h) {
  CabContext* c = ContextAs<CabContext>(h);
  return c && Refresh(h, *c);
}

ArcStatus CabAdapterExtractEntryTo(ArcHandle& h, size_t index, const std::string& path, CabEntryStamp* stamp) {
  CabContext* c = ContextAs<CabContext>(h);
  if (!c || index >= c->entries.size() || path.empty()) return ArcStatus::kBadArgument;
  c->output_override = path;
  const ArcStatus status = ExtractIndexed(h, *c, index);
  c->output_override.clear();
  if (status == ArcStatus::kOk && stamp) *stamp = c->stamp;
  return status;
}

ArcStatus CabAdapterClose(ArcHandle& h) {
  CabContext* c = ContextAs<CabContext>(h);
  if (!c) return ArcStatus::kBadArgument;
  // A writer lives only during a rebuild; one left by a rebuild that could
  // not finish holds nothing worth writing.
  c->writer.reset();
  c->writer_files.reset();
  c->reader.reset();
  return ArcStatus::kOk;
}

namespace {

class CabArchive final : public ArchiveFormat {
 public:
  // The open succeeds whatever the adapter answers; the status tells it.
  bool Open(ArcHandle& h, const std::string& path) const override {
    auto context = AllocateObject<CabContext>();
    if (!context) {
      SetStatus(h, ArcStatus::kNoMemory);
      return false;
    }
    context->follows_set = ReadsWide(h);
    StoreContext(h, context.release());
    // A cabinet that opened keeps the status detection gave it (18: opened
    // read-only), as a self-extracting ZIP does; only a failure replaces it.
    if (const ArcStatus status = CabAdapterOpen(h, path); status != ArcStatus::kOk) SetStatus(h, status);
    return true;
  }
  void Close(ArcHandle& h) const override { CabAdapterClose(h); }
  ArcStatus FindFirst(ArcHandle& h, ArcFindData&) const override {
    CabAdapterList(h);
    return ArcStatus::kOk;
  }
  // A cabinet whose length field is not its size was read as far as it
  // goes: the end of its listing says so.
  ArcStatus ListEndStatus(const ArcHandle& h) const override {
    const CabContext* c = ContextAs<CabContext>(h);
    return c && c->length_differs ? ArcStatus::kExtractFailed : ArcStatus::kNoEntry;
  }
  ArcStatus Extract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) const override {
    return CabAdapterExtract(h, find, output);
  }
  // The first file of that name, as its file entry records it (a folder's
  // packed size belongs to no one file).
  std::optional<Details> EntryDetails(ArcHandle& h, std::string_view name) const override {
    CabContext* c = ContextAs<CabContext>(h);
    if (!c || !Refresh(h, *c)) return std::nullopt;
    const auto it = c->first_of.find(LowerAsciiCopy(name.substr(0, kMaxNameChars)));
    if (it == c->first_of.end()) return std::nullopt;
    const CabContext::Entry& e = c->entries[it->second];
    return Details{e.size, std::nullopt, host::FromDosDateTime(e.date, e.time)};
  }
  // Cabinets are opened read-only, so the generic layer answers 16 before
  // these are reached; the rebuild serves handles whose flag is clear.
  ArcStatus Delete(ArcHandle& h, ArcFindData& find) const override { return CabAdapterDelete(h, find); }
  ArcStatus Replace(ArcHandle& h, ArcFindData& find, const std::string& source) const override {
    return CabAdapterRebuild(h, find, source.c_str());
  }
};

}  // namespace

const ArchiveFormat& CabFormat() {
  static const CabArchive format;
  return format;
}

}  // namespace kvarc
