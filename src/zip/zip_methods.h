// Which ZIP methods a reading decodes, and how messages name a method.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zip/zip_records.h"

namespace kvarc {

// Deflate64 (the ZIP application note 4.4.5: "Enhanced Deflating").
inline constexpr uint16_t kZipMethodDeflate64 = 9;

// The methods extraction decodes: those of ZipMethodDecoded, and in wide
// reading Deflate64 and the library-decoded methods built in.
bool ZipMethodDecodedIn(uint16_t method, bool wide);

// The highest version needed to extract that wide reading reads: 6.3, the
// version of the LZMA, XZ, Zstandard and PPMd methods (application note
// 4.4.3.2). Features of the versions between (strong encryption) have flag
// bits of their own, refused as they are in strict reading.
inline constexpr uint8_t kMaxVersionNeededWide = 63;
inline bool ZipVersionReadableIn(uint8_t version_needed, bool wide) {
  return ZipVersionReadable(version_needed) || (wide && version_needed <= kMaxVersionNeededWide);
}

// Sizes and offsets past 4 GiB: streamed in wide reading, by every decoder
// but the shrunk and imploded ones, which count in 32 bits (no tool wrote
// those methods past 4 GiB).
inline bool ZipSizesReadable(uint16_t method, bool wide) {
  return wide && method != static_cast<uint16_t>(ZipMethod::kShrunk) &&
         method != static_cast<uint16_t>(ZipMethod::kImploded);
}

// "98 (PPMd)": the number and, where the application note names it, the name.
std::string ZipMethodLabel(uint16_t method);

// The methods wide reading adds, by name, space-separated: "deflate64" and
// the library-decoded ones of this build.
std::string_view ZipWideMethodNames();

}  // namespace kvarc
