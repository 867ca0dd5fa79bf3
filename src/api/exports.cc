// The exported C interface. Every function is a thin wrapper that lets nothing
// escape into the host: an allocation failure anywhere below becomes the
// out-of-memory status, and the activity returns to idle.
#include "api/generic.h"
#include "api/guarded.h"
#include "kvarc.h"

using kvarc::Guarded;

extern "C" {

// Passes the host's calls to the generic layer and turns an exception into a failure answer that
// suits each function: a status code where the function answers with a status, 0 where it answers
// 1 for success. When a handle is given, the reason also stays in its status. A host opens a
// handle before listing or changing entries, and closes it last.
KVARC_API uint32_t KVARC_CALL kvArcGetTypeInfo(const char* path, uint32_t* type) {
  return Guarded(nullptr, ARC_STATUS_FILE_ERROR, [&] { return kvarc::GetTypeInfo(path, type); });
}

KVARC_API uint32_t KVARC_CALL kvArcGetTypeInfoEx(const char* path, uint32_t* type, uint32_t* status) {
  return Guarded(nullptr, 0, [&] { return kvarc::GetTypeInfoEx(path, type, status); });
}

// The handle must be zero-filled before its first open, since set list, context or file fields
// count as an archive already open.
KVARC_API uint32_t KVARC_CALL kvArcOpenArch(ArcHandle* handle, uint32_t nonzero, const char* path) {
  return Guarded(handle, 0, [&] { return kvarc::OpenArchive(handle, nonzero, path); });
}

// Zero-fills the handle, so a host must read the status before closing.
KVARC_API void KVARC_CALL kvArcCloseArch(ArcHandle* handle) {
  Guarded(handle, 0, [&] { kvarc::CloseArchive(handle); });
}

// Only reads a field, so it needs no Guarded; a null handle answers 0xFFFFFFFF.
KVARC_API uint32_t KVARC_CALL kvArcGetCompStatus(const ArcHandle* handle) {
  return handle ? handle->status : 0xFFFFFFFFu;
}

// Restarts the listing from the first entry; kvArcFindNext continues from the cursor left here.
KVARC_API uint32_t KVARC_CALL kvArcFindFirst(ArcHandle* handle, ArcFindData* find) {
  return Guarded(handle, ARC_STATUS_NO_MEMORY, [&] { return kvarc::FindFirst(handle, find); });
}

KVARC_API uint32_t KVARC_CALL kvArcFindNext(ArcHandle* handle, ArcFindData* find) {
  return Guarded(handle, ARC_STATUS_NO_MEMORY, [&] { return kvarc::FindNext(handle, find); });
}

KVARC_API uint32_t KVARC_CALL kvArcExtract(ArcHandle* handle, ArcFindData* find, const char* directory) {
  return Guarded(handle, 0, [&] { return kvarc::Extract(handle, find, directory); });
}

KVARC_API uint32_t KVARC_CALL kvArcExtract2File(ArcHandle* handle, ArcFindData* find, const char* path) {
  return Guarded(handle, 0, [&] { return kvarc::ExtractToFile(handle, find, path); });
}

KVARC_API uint32_t KVARC_CALL kvArcDelete(ArcHandle* handle, ArcFindData* find) {
  return Guarded(handle, 0, [&] { return kvarc::DeleteEntry(handle, find); });
}

KVARC_API uint32_t KVARC_CALL kvArcReplace(ArcHandle* handle, ArcFindData* find, const char* source_path) {
  return Guarded(handle, 0, [&] { return kvarc::ReplaceEntry(handle, find, source_path); });
}

KVARC_API void KVARC_CALL kvArcSetWorkSpace(ArcHandle* handle, const char* directory) {
  Guarded(handle, 0, [&] { kvarc::SetWorkSpace(handle, directory); });
}

KVARC_API uint32_t KVARC_CALL kvArcUseHPQueues(ArcHandle* handle, uint32_t mode, uint32_t source_handling) {
  return Guarded(handle, 0, [&] { return kvarc::UseQueues(handle, mode, source_handling); });
}

KVARC_API void KVARC_CALL kvArcFlushHPQueues(ArcHandle* handle) {
  Guarded(handle, 0, [&] { kvarc::FlushQueues(handle); });
}

}  // extern "C"
