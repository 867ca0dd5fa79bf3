// LHA headers of levels 0, 1 and 2: the parsed record, the reader, and the
// search for the first header of a plain or self-extracting archive.
//
// Every field is little-endian. Bytes 2 to 20 are common to all levels:
//
//   offset  size  level 0 and 1                          level 2
//   0       1/2   H: bytes from offset 2 to the end of   T: the whole header,
//                 the base header                        16-bit
//   1       1     8-bit sum of those H bytes             (high byte of T)
//   2       5     method id ("-lh5-")
//   7       4     packed size (level 1: with the extended headers)
//   11      4     original size
//   15      4     MS-DOS date and time                   UNIX time
//   19      1     MS-DOS attribute                       reserved
//   20      1     level
//
// Levels 0 and 1 go on with the name (a length byte and the bytes), then the
// CRC-16 of the data and an operating-system id when the header has room for
// them; a level-1 header ends with the size of its first extended header,
// and the extended headers follow it in the file. A level-2 header holds the
// CRC-16, the system id and the size of the first extended header at 21 to
// 25, and all its extended headers inside its T bytes. Each extended header
// is a type byte, data, and the size of the next one (0 ends the chain).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lha/lha_file.h"

namespace kvarc {

// Names hold at most this many bytes; longer ones are cut.
inline constexpr size_t kLhaMaxNameBytes = 255;
// The byte that separates directory parts in stored names.
inline constexpr char kLhaPathSeparator = static_cast<char>(0xFF);

// One parsed header: plain values, and where the header and its data lie,
// so that a writer can rebuild or move it.
struct LhaEntryHeader {
  uint64_t offset = 0;       // file position of the header's first byte
  uint32_t header_span = 0;  // bytes of the header, its extended headers included
  std::array<char, 6> method{};  // 5 characters and a zero, as stored
  uint32_t compressed_size = 0;  // the packed data alone
  uint32_t uncompressed_size = 0;
  uint32_t time_stamp = 0;  // levels 0, 1: DOS date (high half) and time; level 2: UNIX time
  uint8_t attribute = 0;
  uint8_t level = 0;
  // Directory parts separated by 0xFF; at most kLhaMaxNameBytes, no zero.
  std::array<char, kLhaMaxNameBytes + 1> name{};
  uint16_t name_length = 0;
  uint16_t crc = 0;  // CRC-16 of the original data, as stored
  bool has_crc = false;
  char system_id = 0;  // operating-system id, 0 when the header has none
  uint8_t unix_minor_version = 0;
  uint32_t unix_time = 0;
  uint16_t unix_mode = 0x81B6;
  uint16_t unix_uid = 0;
  uint16_t unix_gid = 0;
  // An extended header gave sizes that do not fit the 32-bit fields (the
  // data is larger than 4 GiB): the 32-bit sizes are only their low halves.
  bool sizes_beyond_32_bits = false;

  std::string_view method_id() const { return {method.data(), 5}; }
  std::string_view stored_name() const { return {name.data(), name_length}; }
  uint64_t data_offset() const { return offset + header_span; }
  uint64_t next_offset() const { return data_offset() + compressed_size; }
};

// Finds the first header: a method id "-l??-" at the start of the file
// (offset 2), whatever size the header states; or further on (behind a
// self-extracting program) one whose header-size byte is above 20 and whose
// 8-bit sum matches, within the first kLhaScanBytes bytes. In wide reading
// "-pm?-" ids are taken too (the same headers with the methods of the PMarc
// family). The offset of its first byte, or nothing.
inline constexpr size_t kLhaScanBytes = 20000;
std::optional<uint64_t> LhaScanFirstHeader(LhaFile& archive, bool wide = false);

// Where a header read ended.
enum class LhaHeaderRead {
  kHeader,    // a header was read; the input is at its packed data
  kEnd,       // the end marker (a 0 byte) or the end of the file
  kTrailing,  // bytes that are no header: no method id in its place, or the
              // file ends inside them (padding or a cut tail after the last entry)
  kRejected,  // a header, its method id in place, that breaks the format's
              // rules (bad sum, sizes, chain)
  kLevel3,    // a level-3 header (32-bit sizes), which only wide reading reads
};

// "-l??-" at the start of `id` (5 bytes): the method ids of the headers read.
bool LhaLooksLikeMethodId(std::span<const uint8_t> id);

// Reads the header at the input's position into *out (cleared first). The
// scratch buffer holds a whole header or extended header (kLhaHeaderScratch).
// A header of level 3 (a word of 4, 32-bit sizes of the whole header and of
// each extended header) is read when level3 is set (wide reading), else
// answered with kLevel3.
inline constexpr size_t kLhaHeaderScratch = 65536;
LhaHeaderRead LhaReadHeader(LhaFile& archive, std::span<uint8_t, kLhaHeaderScratch> scratch, LhaEntryHeader* out,
                            bool level3 = false);

// The name as it is listed: 0xFF turned into "\".
void LhaListedName(const LhaEntryHeader& header, char (&out)[kLhaMaxNameBytes + 1]);

// The entry's time in seconds since 1970 (UTC): the UNIX time of levels 2
// and 3 and of a UNIX extended header, else the MS-DOS time read as local
// time; nothing where that is no valid time.
std::optional<int64_t> LhaModifiedTime(const LhaEntryHeader& header);

}  // namespace kvarc
