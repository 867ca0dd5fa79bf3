// The exported interface of include/kvarc_ext.h: how a handle, or one
// detection, reads.
#include "api/generic.h"
#include "api/guarded.h"
#include "archive/reading.h"
#include "kvarc_ext.h"

namespace kvarc {
namespace {

bool ReadingFromC(uint32_t mode, Reading* reading) {
  switch (mode) {
    case KVARC_READ_STRICT: *reading = Reading::kStrict; return true;
    case KVARC_READ_WIDE: *reading = Reading::kWide; return true;
    default: return false;
  }
}

}  // namespace
}  // namespace kvarc

using kvarc::Guarded;

extern "C" {

KVARC_API uint32_t KVARC_CALL kvArcExtSetReading(ArcHandle* handle, uint32_t mode) {
  kvarc::Reading reading;
  if (!handle || !kvarc::ReadingFromC(mode, &reading)) return 0;
  return Guarded(nullptr, 0, [&] {
    kvarc::SetReading(*handle, reading);
    return 1u;
  });
}

KVARC_API uint32_t KVARC_CALL kvArcExtGetReading(const ArcHandle* handle) {
  return handle && kvarc::ReadsWide(*handle) ? KVARC_READ_WIDE : KVARC_READ_STRICT;
}

KVARC_API uint32_t KVARC_CALL kvArcExtGetTypeInfo(const char* path, uint32_t mode, uint32_t* type,
                                                  uint32_t* status) {
  kvarc::Reading reading;
  if (!kvarc::ReadingFromC(mode, &reading)) {
    if (status) *status = ARC_STATUS_BAD_ARGUMENT;
    if (type) *type = ARC_TYPE_UNKNOWN;
    return 0;
  }
  return Guarded(nullptr, 0, [&] { return kvarc::GetTypeInfoEx(path, type, status, reading); });
}

}  // extern "C"
