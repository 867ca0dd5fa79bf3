// The two detection exports.
#include "api/generic.h"
#include "api/type_detect.h"

namespace kvarc {

uint32_t GetTypeInfo(const char* path, uint32_t* type, Reading reading) {
  if (!path || !type) return Raw(ArcStatus::kBadArgument);
  *type = Raw(ArcType::kUnknown);
  const Detection d = DetectArchiveType(path, reading);
  *type = Raw(d.type);
  return Raw(d.status);
}

uint32_t GetTypeInfoEx(const char* path, uint32_t* type, uint32_t* status, Reading reading) {
  if (!type || !status) return 0;
  uint32_t detected = Raw(ArcType::kUnknown);
  // A null path is not checked here: the call answers kBadArgument and leaves detected unknown, so
  // both outputs are still written.
  const uint32_t s = GetTypeInfo(path, &detected, reading);
  *status = s;
  *type = detected;
  // Status 18 (kReadOnlyType) lies outside 4 to 13, so a recognised archive that may not be
  // changed still answers 1.
  const bool failed = s == Raw(ArcStatus::kBadArgument) || (s >= 4 && s <= 13);
  return !failed && detected != Raw(ArcType::kNone) && detected != Raw(ArcType::kUnknown) ? 1 : 0;
}

}  // namespace kvarc
