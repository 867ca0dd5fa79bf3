// Archive type detection: which format a file is, and whether it may be changed.
#pragma once

#include <string>

#include "archive/arc_codes.h"

namespace kvarc {

struct Detection {
  ArcType type;
  ArcStatus status;  // kOk, kFileError, kNotWritable or kReadOnlyType
};

Detection DetectArchiveType(const std::string& path);

}  // namespace kvarc
