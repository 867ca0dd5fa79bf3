// The exported interface of include/kvarc_cab.h: the cabinet writer engine
// over the library's files, and the rebuild of a cabinet through the
// dispatch layer.
#include <cstring>
#include <memory>
#include <string>

#include "api/generic.h"
#include "api/guarded.h"
#include "archive/arc_codes.h"
#include "cab/cab_writer_files.h"
#include "cab/engine/cab_writer.h"
#include "kvarc_cab.h"
#include "util/fault.h"

namespace kvarc {
namespace {

// Wraps the C++ cabinet engine in C functions that convert parameter and error records in both
// directions. A KvCabWriter joins the engine with the file layer beneath it; each add or flush
// builds a short-lived CallerProgress that carries that call's callbacks into the engine. Finished
// cabinets wait in the file layer: a successful flush places them under their names, while a
// failed add or flush drops them. Deleting or replacing an entry uses no writer, but opens the
// cabinet through an ordinary archive handle and answers with that handle's status.
static_assert(KV_CAB_TEXT_CHARS == kCabTextSize);
// Codes and kinds cross the interface by plain casts, so the numbering on both sides must agree;
// the last value of each enum is compared here.
static_assert(static_cast<int32_t>(CabWriterErr::kCompressor) == KV_CAB_ERR_COMPRESSOR);
static_assert(static_cast<int32_t>(CabStatusKind::kCabinet) == KV_CAB_STATUS_CABINET);

// Both arrays must have the same size N. The last byte is forced to zero, so a 256-byte field the
// caller left unterminated becomes a string of at most 255 characters.
template <size_t N>
void CopyTextField(char (&to)[N], const char (&from)[N]) {
  std::memcpy(to, from, N);
  to[N - 1] = '\0';
}

CabSetParams FromC(const KvCabSetParams& c) {
  CabSetParams p;
  p.max_cabinet_size = c.max_cabinet_size;
  p.folder_threshold = c.folder_threshold;
  p.header_reserve = c.header_reserve;
  p.folder_reserve = c.folder_reserve;
  p.data_reserve = c.data_reserve;
  p.cabinet_number = c.cabinet_number;
  p.disk_number = c.disk_number;
  p.set_id = c.set_id;
  CopyTextField(p.disk_name, c.disk_name);
  CopyTextField(p.cabinet_name, c.cabinet_name);
  CopyTextField(p.cabinet_path, c.cabinet_path);
  return p;
}

KvCabSetParams ToC(const CabSetParams& p) {
  KvCabSetParams c{};
  c.max_cabinet_size = p.max_cabinet_size;
  c.folder_threshold = p.folder_threshold;
  c.header_reserve = p.header_reserve;
  c.folder_reserve = p.folder_reserve;
  c.data_reserve = p.data_reserve;
  c.cabinet_number = p.cabinet_number;
  c.disk_number = p.disk_number;
  c.set_id = p.set_id;
  CopyTextField(c.disk_name, p.disk_name);
  CopyTextField(c.cabinet_name, p.cabinet_name);
  CopyTextField(c.cabinet_path, p.cabinet_path);
  return c;
}

KvCabError ToC(const CabWriterError& e) { return {static_cast<int32_t>(e.code), e.extra, e.flag}; }

// The caller's callbacks, and the sources opened through the writer's files.
class CallerProgress final : public CabWriterProgress {
 public:
  CallerProgress(CabWriterFiles& files, KvCabNextCabinetFn next, KvCabStatusFn status, void* context)
      : files_(files), next_(next), status_(status), context_(context) {}
  // The callback edits a C copy, which is converted back whatever it answers. Without a callback
  // the answer is -1, which stops the writer when a folder needs another cabinet.
  int32_t NextCabinet(CabSetParams& next, uint32_t estimate) noexcept override {
    if (!next_) return -1;
    KvCabSetParams c = ToC(next);
    const int32_t answer = next_(&c, estimate, context_);
    next = FromC(c);
    return answer;
  }
  // Without a callback the answer is 0: go on, and take nothing off the size of later cabinets.
  int32_t Status(CabStatusKind kind, uint32_t value1, uint32_t value2) noexcept override {
    return status_ ? status_(static_cast<int32_t>(kind), value1, value2, context_) : 0;
  }
  int32_t OpenInfo(const char* path, uint16_t& date, uint16_t& time, uint16_t& attributes,
                   int32_t& error) noexcept override {
    return files_.OpenSource(path, date, time, attributes, error);
  }

 private:
  CabWriterFiles& files_;
  KvCabNextCabinetFn next_;
  KvCabStatusFn status_;
  void* context_;
};

// The context is the address of the writer's caller_placed pair. This function is installed only
// when the callback is not null, so it calls it unchecked.
int32_t ForwardPlaced(const CabSetParams& params, const char* name, uint32_t size, bool continued, void* context) {
  auto* caller = static_cast<std::pair<KvCabFilePlacedFn, void*>*>(context);
  const KvCabSetParams c = ToC(params);
  return caller->first(&c, name, size, continued ? 1 : 0, caller->second);
}

// Opens the cabinet, clears the read-only flag that every cabinet handle
// carries (only this interface changes cabinets) and deletes or replaces
// through the dispatch layer.
uint32_t Rebuild(const char* cabinet, const char* entry, const char* source, const char* work_dir, bool replace) {
  if (!cabinet || !entry || (replace && !source)) return ARC_STATUS_BAD_ARGUMENT;
  auto h = std::make_unique<ArcHandle>();
  std::memset(h.get(), 0, sizeof(ArcHandle));
  struct Closer {
    ArcHandle* h;
    // Declared after h, so it runs before the handle's memory is freed, on each return below.
    ~Closer() { CloseArchive(h); }
  } closer{h.get()};
  SetWorkSpace(h.get(), work_dir);
  if (!OpenArchive(h.get(), 1, cabinet)) return h->status;
  // Checked before read_only is cleared, so a handle of another archive type is never made
  // writable.
  if (TypeOf(*h) != ArcType::kCab) return ARC_STATUS_UNSUPPORTED;
  h->read_only = 0;
  ArcFindData find{};
  find.entry_name = entry;
  if (replace) {
    ReplaceEntry(h.get(), &find, source);
  } else {
    DeleteEntry(h.get(), &find);
  }
  // The status is copied into the return value before closer closes the handle. The answers of
  // ReplaceEntry and DeleteEntry can be ignored because the result is read here.
  return h->status;
}

}  // namespace
}  // namespace kvarc

// Owns one engine writer and what it works on. The file layer holds the address of caller_placed,
// so the object must stay where it was made, hence no copying. The destructor body destroys the
// engine while files and error still exist; writer is null there when creation failed or
// kvCabWriterDestroy has already released it.
struct KvCabWriter {
  KvCabWriter(std::string temp_dir, KvCabFilePlacedFn placed, void* context)
      : files(std::move(temp_dir), kvarc::CabWriterFiles::CabinetOutput::kCommit), caller_placed(placed, context) {
    if (placed) files.SetFilePlaced(kvarc::ForwardPlaced, &caller_placed);
  }
  ~KvCabWriter() { kvarc::CabWriterDestroy(writer); }
  KvCabWriter(const KvCabWriter&) = delete;
  KvCabWriter& operator=(const KvCabWriter&) = delete;

  kvarc::CabWriterFiles files;
  std::pair<KvCabFilePlacedFn, void*> caller_placed;
  kvarc::CabWriterError error;
  kvarc::CabWriter* writer = nullptr;
};

using kvarc::Guarded;

extern "C" {

KVARC_API KvCabWriter* kvCabWriterCreate(const KvCabSetParams* params, const char* temp_dir, KvCabFilePlacedFn placed,
                                         void* context, KvCabError* error) {
  // Preset to out of memory, so a failed allocation or an exception needs no code of its own.
  KvCabError failure{KV_CAB_ERR_NO_MEMORY, 0, 1};
  KvCabWriter* made = nullptr;
  try {
    if (!params) {
      failure.code = KV_CAB_ERR_CABINET_FILE;
    } else if (auto w = kvarc::AllocateObject<KvCabWriter>(
                   kvarc::CabWriterTempDirectory(temp_dir ? temp_dir : ""), placed, context)) {
      w->writer = kvarc::CabWriterCreate(w->files, kvarc::FromC(*params), w->error);
      if (w->writer) {
        // Ownership passes to the caller only once the engine exists; otherwise w frees the
        // half-made writer.
        made = w.release();
      } else {
        failure = kvarc::ToC(w->error);
      }
    }
  } catch (...) {
    // Out of memory: failure says so.
  }
  // On success the caller's error record is left untouched.
  if (!made && error) *error = failure;
  return made;
}

KVARC_API uint32_t kvCabWriterAddFile(KvCabWriter* writer, const char* source_path, const char* name_in_cabinet,
                                      uint32_t run_after_extraction, uint16_t type_word,
                                      KvCabNextCabinetFn next_cabinet, KvCabStatusFn status, void* context) {
  // A missing argument answers 0 without recording an error in the writer.
  if (!writer || !source_path || !name_in_cabinet) return 0;
  kvarc::CallerProgress progress(writer->files, next_cabinet, status, context);
  if (kvarc::CabWriterAddFile(*writer->writer, source_path, name_in_cabinet, run_after_extraction != 0, progress,
                              type_word)) {
    return 1;
  }
  // Cabinets of the set this file's folder closed are not placed now.
  writer->files.DropCabinets();
  return 0;
}

KVARC_API uint32_t kvCabWriterFlushCabinet(KvCabWriter* writer, uint32_t next_cabinet,
                                           KvCabNextCabinetFn next_cabinet_fn, KvCabStatusFn status,
                                           void* context) {
  if (!writer) return 0;
  kvarc::CallerProgress progress(writer->files, next_cabinet_fn, status, context);
  // The cabinets written since the last flush take their names only once
  // this one has written its last: a set that could not be finished replaces
  // nothing.
  if (!kvarc::CabWriterFlushCabinet(*writer->writer, next_cabinet != 0, progress)) {
    writer->files.DropCabinets();
    return 0;
  }
  if (!writer->files.PlaceCabinets()) {
    // Placing happens after the engine has finished, so its failure is recorded here for
    // kvCabWriterGetError.
    writer->error = {kvarc::CabWriterErr::kCabinetFile, static_cast<int32_t>(kvarc::host::FileError::kOther), 1};
    return 0;
  }
  return 1;
}

KVARC_API void kvCabWriterGetError(const KvCabWriter* writer, KvCabError* error) {
  if (writer && error) *error = kvarc::ToC(writer->error);
}

KVARC_API uint32_t kvCabWriterDestroy(KvCabWriter* writer) {
  if (!writer) return 1;
  const std::unique_ptr<KvCabWriter> owned(writer);
  // The engine is destroyed explicitly to learn whether that went cleanly. The pointer is then
  // cleared so that the destructor, run when owned goes out of scope, does not destroy it again.
  const bool ok = kvarc::CabWriterDestroy(owned->writer);
  owned->writer = nullptr;
  return ok ? 1 : 0;
}

KVARC_API uint32_t kvCabDelete(const char* cabinet_path, const char* entry_name, const char* work_dir) {
  // There is no caller's handle to report through, so null is passed and the status itself is the
  // answer.
  return Guarded(nullptr, ARC_STATUS_NO_MEMORY,
                 [&] { return kvarc::Rebuild(cabinet_path, entry_name, nullptr, work_dir, false); });
}

KVARC_API uint32_t kvCabReplace(const char* cabinet_path, const char* entry_name, const char* source_path,
                                const char* work_dir) {
  return Guarded(nullptr, ARC_STATUS_NO_MEMORY,
                 [&] { return kvarc::Rebuild(cabinet_path, entry_name, source_path, work_dir, true); });
}

}  // extern "C"
