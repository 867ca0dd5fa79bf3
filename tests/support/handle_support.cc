// The helpers of test_support.h that call the library itself.
#include "support/test_support.h"

namespace kvarc::testing {

std::vector<std::string> ListEntries(ArcHandle* h) {
  std::vector<std::string> names;
  ArcFindData find{};
  for (uint32_t r = kvArcFindFirst(h, &find); r == ARC_STATUS_OK; r = kvArcFindNext(h, &find)) {
    names.emplace_back(find.entry_name);
  }
  return names;
}

}  // namespace kvarc::testing
