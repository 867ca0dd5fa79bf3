// The exported interface of include/kvarc_ext.h: how a handle, or one
// detection, reads.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "api/generic.h"
#include "api/guarded.h"
#include "archive/format.h"
#include "archive/reading.h"
#include "kvarc_ext.h"
#include "util/strings.h"

namespace kvarc {
namespace {

bool ReadingFromC(uint32_t mode, Reading* reading) {
  switch (mode) {
    case KVARC_READ_STRICT: *reading = Reading::kStrict; return true;
    case KVARC_READ_WIDE: *reading = Reading::kWide; return true;
    default: return false;
  }
}

// Answers ask(format, name) for the entry find names in the handle's open
// archive, or none; the handle's status and activity are left as they are,
// whatever happens, and nothing is asked while an operation of the handle is
// under way.
template <class F>
uint32_t AskAboutEntry(ArcHandle* handle, const ArcFindData* find, uint32_t none, F ask) {
  if (!handle || !find || !find->entry_name || handle->activity != ARC_ACTIVITY_IDLE) return none;
  return Guarded(nullptr, none, [&]() -> uint32_t {
    const ArchiveFormat* format = FormatFor(TypeOf(*handle));
    if (!format) return none;
    return ask(*format, std::string_view(find->entry_name, strnlen(find->entry_name, kMaxNameChars)));
  });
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

KVARC_API uint32_t KVARC_CALL kvArcExtEntryMethod(ArcHandle* handle, const ArcFindData* find, char* method,
                                                  uint32_t size) {
  if (method && size > 0) method[0] = '\0';
  return kvarc::AskAboutEntry(handle, find, KVARC_METHOD_UNKNOWN, [&](const kvarc::ArchiveFormat& format,
                                                                     std::string_view name) -> uint32_t {
    const std::optional<kvarc::ArchiveFormat::Method> m = format.EntryMethod(*handle, name);
    if (!m) return KVARC_METHOD_UNKNOWN;
    if (method && size > 0) {
      const size_t n = std::min<size_t>(m->name.size(), size - 1);
      std::memcpy(method, m->name.data(), n);
      method[n] = '\0';
    }
    return m->decoded ? KVARC_METHOD_DECODED : KVARC_METHOD_NOT_DECODED;
  });
}

KVARC_API uint32_t KVARC_CALL kvArcExtEntryInfo(ArcHandle* handle, const ArcFindData* find, KvArcEntryInfo* info) {
  if (!info) return 0;
  *info = KvArcEntryInfo{};
  return kvarc::AskAboutEntry(handle, find, 0, [&](const kvarc::ArchiveFormat& format,
                                                   std::string_view name) -> uint32_t {
    const std::optional<kvarc::ArchiveFormat::Details> d = format.EntryDetails(*handle, name);
    if (!d) return 0;
    if (d->size) {
      info->size = *d->size;
      info->known |= KVARC_INFO_SIZE;
    }
    if (d->packed_size) {
      info->packed_size = *d->packed_size;
      info->known |= KVARC_INFO_PACKED_SIZE;
    }
    if (d->modified) {
      info->modified = *d->modified;
      info->known |= KVARC_INFO_MODIFIED;
    }
    return info->known != 0 ? 1u : 0u;
  });
}

}  // extern "C"
