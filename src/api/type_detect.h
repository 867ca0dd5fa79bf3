// Archive type detection: which format a file is, and whether it may be changed.
#pragma once

#include <string>

#include "archive/arc_codes.h"
#include "archive/reading.h"

namespace kvarc {

struct Detection {
  ArcType type;
  ArcStatus status;  // kOk, kFileError, kNotWritable or kReadOnlyType
  // Only wide detection recognised the file (status kReadOnlyType).
  bool found_wide = false;
};

// Wide reading (include/kvarc_ext.h) recognises more than strict reading and
// gives the same answer for every file strict reading recognises.
Detection DetectArchiveType(const std::string& path, Reading reading = Reading::kStrict);

}  // namespace kvarc
