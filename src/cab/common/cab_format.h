// The cabinet file format: the fixed header, the folder, file and data block
// records, their limits, and the data block checksum (CFHEADER, CFFOLDER,
// CFFILE and CFDATA of the cabinet format). All integers are little-endian.
// Shared by the engines and the codecs; includes neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.h"

namespace kvarc {

// ---- CFHEADER ----------------------------------------------------------------
inline constexpr size_t kCabHeaderSize = 36;
inline constexpr uint8_t kCabSignature[4] = {'M', 'S', 'C', 'F'};
inline constexpr uint16_t kCabVersion = 0x0103;  // minor 3, major 1: the only one there is

inline constexpr uint16_t kCabFlagPrevious = 0x0001;  // previous cabinet and disk names follow
inline constexpr uint16_t kCabFlagNext = 0x0002;      // next cabinet and disk names follow
inline constexpr uint16_t kCabFlagReserve = 0x0004;   // the reserve sizes and header reserve follow

inline constexpr size_t kCabReserveSizesSize = 4;  // u16 header, u8 folder, u8 data reserve

struct CabHeader {
  uint32_t cabinet_size = 0;
  uint32_t files_offset = 0;  // file offset of the first CFFILE
  uint16_t version = 0;
  uint16_t folder_count = 0;
  uint16_t file_count = 0;
  uint16_t flags = 0;
  uint16_t set_id = 0;
  uint16_t cabinet_index = 0;
};

constexpr bool HasCabSignature(std::span<const uint8_t, kCabHeaderSize> bytes) {
  return bytes[0] == kCabSignature[0] && bytes[1] == kCabSignature[1] && bytes[2] == kCabSignature[2] &&
         bytes[3] == kCabSignature[3];
}

constexpr CabHeader ParseCabHeader(std::span<const uint8_t, kCabHeaderSize> bytes) {
  const uint8_t* p = bytes.data();
  CabHeader h;
  h.cabinet_size = LoadLe32(p + 8);
  h.files_offset = LoadLe32(p + 16);
  h.version = LoadLe16(p + 24);
  h.folder_count = LoadLe16(p + 26);
  h.file_count = LoadLe16(p + 28);
  h.flags = LoadLe16(p + 30);
  h.set_id = LoadLe16(p + 32);
  h.cabinet_index = LoadLe16(p + 34);
  return h;
}

// ---- Strings -------------------------------------------------------------------
// Cabinet and disk names and file names: at most 255 characters and a NUL.
inline constexpr size_t kCabTextSize = 256;

// ---- CFFOLDER ------------------------------------------------------------------
inline constexpr size_t kCabFolderSize = 8;  // before the folder reserve area

struct CabFolder {
  uint32_t first_block_offset = 0;
  uint16_t block_count = 0;
  uint16_t type_word = 0;
};

constexpr CabFolder ParseCabFolder(const uint8_t* p) {
  return {LoadLe32(p), LoadLe16(p + 4), LoadLe16(p + 6)};
}

// The compression type word: bits 0-3 the method, bits 8-12 the window bits
// of Quantum and LZX.
enum class CabMethod : uint16_t { kStored = 0, kMszip = 1, kQuantum = 2, kLzx = 3 };
inline constexpr uint16_t kCabMethodMask = 0x000F;
inline constexpr uint16_t kCabNoMethod = 0x000F;  // the reader's own mark: no decoder set up
constexpr uint16_t CabMethodOf(uint16_t type_word) { return type_word & kCabMethodMask; }
constexpr uint32_t CabWindowBitsOf(uint16_t type_word) { return (type_word >> 8) & 0x1F; }

// ---- CFFILE --------------------------------------------------------------------
inline constexpr size_t kCabFileSize = 16;  // before the NUL-terminated name

// Folder indexes with a meaning of their own.
inline constexpr uint16_t kCabContinuedFromPrevious = 0xFFFD;
inline constexpr uint16_t kCabContinuedToNext = 0xFFFE;
inline constexpr uint16_t kCabContinuedPreviousAndNext = 0xFFFF;
constexpr bool BeganInPreviousCabinet(uint16_t folder_index) {
  return (folder_index & kCabContinuedFromPrevious) == kCabContinuedFromPrevious;
}
constexpr bool ContinuesIntoNextCabinet(uint16_t folder_index) {
  return (folder_index & kCabContinuedToNext) == kCabContinuedToNext;
}

// The attribute bit that marks a file to run after extraction.
inline constexpr uint16_t kCabAttrRunAfterExtract = 0x0040;

struct CabFile {
  uint32_t size = 0;
  uint32_t folder_offset = 0;  // of the file's first byte in the folder's uncompressed data
  uint16_t folder_index = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t attributes = 0;
};

constexpr CabFile ParseCabFile(const uint8_t* p) {
  return {LoadLe32(p), LoadLe32(p + 4), LoadLe16(p + 8), LoadLe16(p + 10), LoadLe16(p + 12),
          LoadLe16(p + 14)};
}

// ---- CFDATA --------------------------------------------------------------------
inline constexpr size_t kCabDataSize = 8;  // before the data reserve area
// A data block yields at most this many bytes; the writer makes every block
// of a folder but the last yield exactly this many.
inline constexpr uint32_t kCabBlockMax = 32768;

// The data block checksum: the XOR of the little-endian 32-bit words of the
// bytes, the 1 to 3 bytes left over folded in as one big-endian value. A
// block's checksum is this over its compressed bytes from seed 0, then over
// its header from offset 4 (the two counts and the data reserve area) seeded
// with the first result. A stored checksum of 0 means none.
constexpr uint32_t CabChecksum(std::span<const uint8_t> bytes, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) sum ^= LoadLe32(bytes.data() + i);
  uint32_t tail = 0;
  for (; i < bytes.size(); ++i) tail = (tail << 8) | bytes[i];
  return sum ^ tail;
}

constexpr uint32_t CabDataChecksum(std::span<const uint8_t> data_header, std::span<const uint8_t> bytes) {
  return CabChecksum(data_header.subspan(4), CabChecksum(bytes, 0));
}

static_assert(CabChecksum(std::span<const uint8_t>(), 7) == 7);
inline constexpr uint8_t kChecksumSample[7] = {1, 2, 3, 4, 5, 6, 7};
static_assert(CabChecksum(kChecksumSample, 0) == (0x04030201u ^ 0x050607u));

}  // namespace kvarc
