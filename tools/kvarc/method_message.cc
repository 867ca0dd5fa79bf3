#include "method_message.h"

#include "kvarc_ext.h"
#include "meaning.h"
#include "scan_report.h"

namespace kvarc::cli {

std::string MethodNotDecoded(ArcHandle* handle, const char* entry) {
  ArcFindData find{};
  find.entry_name = entry;
  char method[64];
  if (kvArcExtEntryMethod(handle, &find, method, sizeof method) != KVARC_METHOD_NOT_DECODED) return {};
  std::string out = "method ";
  AppendPrintable(out, method);
  out += " is not decoded";
  return out;
}

std::string FoundOnlyWide(const char* file) {
  uint32_t type = ARC_TYPE_UNKNOWN, status = ARC_STATUS_FILE_ERROR;
  if (!kvArcExtGetTypeInfo(file, KVARC_READ_WIDE, &type, &status)) return {};
  return std::string("not an archive the library reads by default; wide reading finds ") + FormatPhrase(type) +
         ": use --wide";
}

bool WideDecodes(const char* path, const char* entry) {
  ArcHandle handle{};
  bool decoded = false;
  if (SetWideReading(&handle) && kvArcOpenArch(&handle, 1, path)) {
    ArcFindData find{};
    find.entry_name = entry;
    decoded = kvArcExtEntryMethod(&handle, &find, nullptr, 0) == KVARC_METHOD_DECODED;
  }
  kvArcCloseArch(&handle);
  return decoded;
}

uint32_t DetectType(const char* file, bool wide, uint32_t* type, uint32_t* status) {
  return wide ? kvArcExtGetTypeInfo(file, KVARC_READ_WIDE, type, status) : kvArcGetTypeInfoEx(file, type, status);
}

bool SetWideReading(ArcHandle* handle) { return kvArcExtSetReading(handle, KVARC_READ_WIDE) == 1; }

}  // namespace kvarc::cli
