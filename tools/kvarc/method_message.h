// What the command says and asks through include/kvarc_ext.h: the meaning
// of an extraction refused with 6 where the library names the entry's
// method and does not decode it, and what wide reading would find.
#pragma once

#include <string>

#include "kvarc.h"

namespace kvarc::cli {

// "method -pm2- is not decoded" (the method's name made safe to show), or
// empty when the library names no method for the entry or decodes it (the
// refusal then has another reason).
std::string MethodNotDecoded(ArcHandle* handle, const char* entry);

// For a file the default detection does not recognise: "not an archive the
// library reads by default; wide reading finds a ZIP archive: use --wide"
// when wide detection recognises it, else empty.
std::string FoundOnlyWide(const char* file);

// Whether a handle reading wide decodes the method of the entry of the
// archive at path.
bool WideDecodes(const char* path, const char* entry);

// Type detection as the command reads: wide (include/kvarc_ext.h) or as the
// fourteen functions define.
uint32_t DetectType(const char* file, bool wide, uint32_t* type, uint32_t* status);

// Sets a handle, before its open, to read wide; false when it cannot be set.
bool SetWideReading(ArcHandle* handle);

}  // namespace kvarc::cli
