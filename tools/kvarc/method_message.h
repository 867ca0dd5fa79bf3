// The meaning of an extraction refused with 6 where the library names the
// entry's method and does not decode it (include/kvarc_ext.h).
#pragma once

#include <string>

#include "kvarc.h"

namespace kvarc::cli {

// "method -pm2- is not decoded" (the method's name made safe to show), or
// empty when the library names no method for the entry or decodes it (the
// refusal then has another reason).
std::string MethodNotDecoded(ArcHandle* handle, const char* entry);

}  // namespace kvarc::cli
