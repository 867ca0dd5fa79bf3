#include "method_message.h"

#include "scan_report.h"
#include "kvarc_ext.h"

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

}  // namespace kvarc::cli
