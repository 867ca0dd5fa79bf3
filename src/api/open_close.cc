// Opening an archive into the host's handle, and closing it again.
#include <cstring>
#include <string>

#include "archive/entry_list.h"
#include "archive/format.h"
#include "archive/reading.h"
#include "api/generic.h"
#include "api/queues.h"
#include "api/type_detect.h"
#include "host/host_list.h"
#include "host/platform.h"
#include "util/strings.h"

namespace kvarc {
namespace {

// The archive file kept open between calls for ZIP and LHA archives. First a
// probe for exclusive read and write access tells whether the archive may be
// changed; then the kept handle, for reading only, shares reading with
// others. Nothing is ever written through it (a change writes a new archive
// beside the old one), and write access would refuse every other reader that
// does not share writing: detection and a second handle among them.
void OpenArchiveFile(ArcHandle& h, ArcType type, const std::string& path) {
  if (!KeepsArchiveFile(type)) {
    const bool keeps_none = type == ArcType::kSzdd || type == ArcType::kCab || IsUueType(type);
    if (keeps_none) h.archive_file = 0;
    return;
  }
  host::FileError error = host::FileError::kNone;
  host::File probe = host::File::Open(path, host::Access::kReadWrite, host::Share::kNone,
                                      host::Disposition::kOpenExisting, &error);
  const bool writable = probe.IsOpen();
  probe.Close();
  if (!writable) {
    if (error == host::FileError::kFileNotFound || error == host::FileError::kTooManyOpenFiles) return;
    const bool denied =
        error == host::FileError::kAccessDenied || error == host::FileError::kInvalidAccess;
    SetStatus(h, denied ? ArcStatus::kAccessDenied : ArcStatus::kNotWritable);
    h.read_only = 1;
  }
  host::File kept =
      host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting);
  if (kept.IsOpen()) h.archive_file = kept.Release();
}

// A handle holds something of an open archive: its lists, its context or its
// archive file.
bool HoldsAnArchive(const ArcHandle& h) {
  return h.entry_list || h.context || h.delete_queue || h.replace_queue ||
         (h.archive_file != 0 && h.archive_file != host::kInvalidHandle);
}

// Runs one part of a close or of a failed open: whatever it meets (an
// allocation failure included) ends that part only.
template <class F>
void CloseStep(F&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// Releases what an open built: the format's context, the lists and the
// archive file. Nothing after the format's own close allocates.
void ReleaseArchive(ArcHandle& h) noexcept {
  CloseStep([&] {
    if (const ArchiveFormat* format = FormatFor(TypeOf(h))) format->Close(h);
  });
  // Whatever context is left is released through its own destructor.
  delete static_cast<FormatContext*>(h.context);
  h.context = nullptr;
  EntryListRelease(h);
  ReleaseQueues(h);
  if (h.archive_file != host::kInvalidHandle && h.archive_file != 0) {
    host::File::Adopt(h.archive_file).Close();
    h.archive_file = host::kInvalidHandle;
  }
}

// The open proper; on failure the caller releases what it built.
bool OpenInto(ArcHandle& h, const std::string& archive_path) {
  h.read_only = 0;
  h.archive_file = host::kInvalidHandle;

  const Reading reading = ReadingOf(h);
  const Detection detection = DetectArchiveType(archive_path, reading);
  if (reading == Reading::kWide) NoteFoundWide(h, detection.found_wide);
  SetType(h, detection.type);
  SetStatus(h, detection.status);
  if (detection.status != ArcStatus::kOk && detection.status != ArcStatus::kNotWritable &&
      detection.status != ArcStatus::kReadOnlyType) {
    return false;
  }
  if (detection.status != ArcStatus::kOk) h.read_only = 1;
  CopyBounded(h.archive_path, archive_path);

  OpenArchiveFile(h, detection.type, archive_path);
  if (h.archive_file == host::kInvalidHandle) {
    SetStatus(h, ArcStatus::kOpenFailed);
    return false;
  }

  const ArchiveFormat* format = FormatFor(detection.type);
  if (!format) {
    SetStatus(h, ArcStatus::kUnsupported);
    return false;
  }
  if (!format->Open(h, archive_path)) return false;

  EntryListCreate(h);
  if (h.queued_mode == 1) {
    host::ListCreate(&h.replace_queue);
    host::ListCreate(&h.delete_queue);
  } else {
    h.replace_queue = nullptr;
    h.delete_queue = nullptr;
  }
  if (!h.entry_list || (h.queued_mode == 1 && (!h.replace_queue || !h.delete_queue))) {
    SetStatus(h, ArcStatus::kNoMemory);
    return false;
  }
  return true;
}

}  // namespace

uint32_t OpenArchive(ArcHandle* h, uint32_t nonzero, const char* path) {
  if (!h || !path || !nonzero) return 0;
  // An open handle stays as it is: a second open would lose the first one's
  // context and file.
  if (HoldsAnArchive(*h)) {
    SetStatus(*h, ArcStatus::kBadArgument);
    return 0;
  }
  // A failed open releases what it built; the type and status stay for the host.
  try {
    if (OpenInto(*h, path)) return 1;
  } catch (...) {
    ReleaseArchive(*h);
    throw;
  }
  ReleaseArchive(*h);
  return 0;
}

// Every step runs whatever the one before met: the close always releases
// everything and zero-fills the handle, even when memory runs out in the
// flush of the queues or in the clean-up of the work directory.
void CloseArchive(ArcHandle* h) {
  if (!h) return;
  CloseStep([&] { FlushQueues(h); });
  ReleaseArchive(*h);
  CloseStep([&] { CleanUpWorkSpace(*h); });
  ForgetReading(*h);
  std::memset(h, 0, sizeof(ArcHandle));
}

}  // namespace kvarc
