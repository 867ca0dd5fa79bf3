// Writing LHA headers of levels 0, 1 and 2 from a parsed record, for an entry
// that a replacement puts at the end of an archive. The header keeps the
// record's name, level, time stamp and UNIX fields; its system id is "U".
//
// Level 0: the common fields, the name, the CRC, then "U", a minor version
//          of 0, the UNIX time, mode, user id and group id; H = 34 + N.
// Level 1: the common fields, the file name (the part after the last 0xFF),
//          the CRC, "U" and the size of the first extended header; then the
//          extended headers 0x50 mode, 0x51 group and user id, 0x02 the
//          directory (only when the name has one, with its last 0xFF) and
//          0x54 UNIX time. The packed size counts the extended headers too.
// Level 2: the common fields (the time is the UNIX time), the CRC, "U", then
//          0x50, 0x51, 0x02 (as level 1), 0x01 the file name and 0x00 the
//          header's own CRC-16, computed over the whole header with that
//          field 0. A header whose length is a multiple of 256 gets one more
//          zero byte, so that its first byte is never 0 (the end marker).
// Levels 1 and 2 write the attribute 0x20; level 0 the record's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lha/lha_header.h"

namespace kvarc {

// The longest header this writer makes (a level-2 header with a name of 255
// bytes is far below it).
inline constexpr size_t kLhaHeaderBuildBytes = 4096;

// Why a record cannot be written.
enum class LhaHeaderBuildError {
  kLevel,     // a level above 2
  kTooLong,   // the name does not fit a level-0 or level-1 header's one-byte size
};

struct LhaBuiltHeader {
  size_t size = 0;  // bytes of the header
  // The packed data's size as the header's compressed-size field gives it:
  // for level 1 it includes the extended headers.
  uint32_t extension_bytes = 0;
};

// Lays the header for `record` out in `out`; the compressed size, original
// size and CRC are taken from the record as they are. An error leaves `out`
// partly written.
std::optional<LhaBuiltHeader> LhaBuildHeader(const LhaEntryHeader& record,
                                             std::span<uint8_t, kLhaHeaderBuildBytes> out,
                                             LhaHeaderBuildError* error = nullptr);

}  // namespace kvarc
