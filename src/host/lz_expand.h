// The LZ expansion service: opens files that may be SZDD-compressed, expands
// them into other files and names what they expand to. Handles are small
// positive numbers (above 1 on success); failures are negative codes. On
// Win32 the platform's own service (lz32: LZOpenFileA, LZCopy, LZClose,
// GetExpandedNameA) does the work, elsewhere the library's own expander
// (host/szdd_expander.h); both give the results described here.
//
// A file that is not compressed opens as well and copies through unchanged.
// Compressed output stops at the length the header states; data that ends
// before giving that many bytes makes LzCopy fail. A destination takes its name
// only when a copy into it succeeded (it replaces what stood there, a symbolic
// link included, never writing through it): no partial output stays behind.
#pragma once

#include <cstdint>
#include <string>

#include "host/temp_file.h"

namespace kvarc::host {

enum LzError : int32_t {
  kLzErrorBadInHandle = -1,
  kLzErrorBadOutHandle = -2,
  kLzErrorRead = -3,
  kLzErrorWrite = -4,
  kLzErrorNoMemory = -5,
  kLzErrorBadValue = -7,
  kLzErrorUnknownMethod = -8,
};

enum class LzOpenMode : uint32_t {
  kRead = 0x0000,    // an existing file, compressed or not
  kCreate = 0x1002,  // a new (or truncated) file for reading and writing
};

// A file made with kCreate is made as TempFile::ForOutput makes it, with the
// placement given.
int32_t LzOpenFile(const std::string& path, LzOpenMode mode,
                   TempFile::Placement placement = TempFile::Placement::kAtTargetWhenFree);
// Expands source into dest: the number of bytes written, or a negative code.
int64_t LzCopy(int32_t source, int32_t dest);
void LzClose(int32_t handle);
// The name the file will have when expanded (ExpandedNameOf in
// host/szdd_expander.h). 1 on success, kLzErrorBadValue when the file cannot
// be read.
int32_t GetExpandedName(const std::string& path, std::string* expanded);

}  // namespace kvarc::host
