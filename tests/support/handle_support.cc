// The helpers of test_support.h that call the library itself.
#include "support/test_support.h"

#include <sstream>

#ifndef _WIN32
#include "kvarc_ext.h"
#endif

namespace kvarc::testing {

// Any status but ARC_STATUS_OK ends the loop, so a listing cut short by an error returns the names
// found until then, just like a complete one.
std::vector<std::string> ListEntries(ArcHandle* h) {
  std::vector<std::string> names;
  ArcFindData find{};
  for (uint32_t r = kvArcFindFirst(h, &find); r == ARC_STATUS_OK; r = kvArcFindNext(h, &find)) {
    names.emplace_back(find.entry_name);
  }
  return names;
}

#ifndef _WIN32
bool WideMethodBuilt(std::string_view method) {
  // Splitting at whitespace compares whole names, so part of a name does not match.
  std::istringstream names(kvArcExtWideMethods());
  for (std::string name; names >> name;) {
    if (name == method) return true;
  }
  return false;
}
#endif

}  // namespace kvarc::testing
