// The result codes of the ZIP reading routines, ordered by severity: where a
// routine combines results it keeps the largest. 0 and 1 count as success.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kvarc {

enum class ZipResult : int {
  kOk = 0,
  kWarning = 1,        // done, but something was irregular
  kError = 2,          // an inconsistency worked around, or a member failed to decode
  kBadStructure = 3,   // a signature missing where the directory says a record is
  kNoMemory = 6,
  kNoEndRecord = 9,    // not a ZIP archive
  kNoContext = 10,
  kNothingDone = 11,   // an empty archive, or no entry extracted
  kOutputFailed = 50,  // creating or writing the output file failed
  kReadFailed = 51,    // reading the archive failed where a record had to be
};

constexpr ZipResult Worst(ZipResult a, ZipResult b) {
  return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}
constexpr bool Succeeded(ZipResult r) { return r == ZipResult::kOk || r == ZipResult::kWarning; }

}  // namespace kvarc
