// Where the fields of LHA headers lie, for the reader and the writer alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvarc::lha_layout {

// Offsets of the fields every level shares.
inline constexpr size_t kMethodAt = 2;
inline constexpr size_t kCompressedAt = 7;
inline constexpr size_t kOriginalAt = 11;
inline constexpr size_t kTimeAt = 15;
inline constexpr size_t kAttributeAt = 19;
inline constexpr size_t kLevelAt = 20;
inline constexpr size_t kCommonBytes = 21;  // offsets 0 to 20
// Levels 0 and 1: the name length, and the smallest base header (a name of
// no bytes, no CRC): H = 20.
inline constexpr size_t kNameLengthAt = 21;
inline constexpr size_t kMinBaseHeaderSize = 20;
// Level 2: CRC, system id, first extended header size, then the chain.
inline constexpr size_t kLevel2CrcAt = 21;
inline constexpr size_t kLevel2SystemAt = 23;
inline constexpr size_t kLevel2FirstExtensionAt = 24;
inline constexpr size_t kLevel2FixedBytes = 26;
// Level 3 starts with the word size of its 32-bit fields, 4, in place of a
// header size.
inline constexpr uint8_t kLevel3 = 3;
inline constexpr uint16_t kLevel3WordSize = 4;
// The OS-9/68k system id; its archiver's level-2 total is this many bytes
// short of the header it writes.
inline constexpr char kOs9SystemId = 'K';
inline constexpr size_t kOs9Shortfall = 2;
// An extended header: type, data, size of the next one.
inline constexpr size_t kExtensionOverhead = 3;

enum ExtensionType : uint8_t {
  kCommon = 0x00,  // at level 2: the header's CRC-16
  kFileName = 0x01,
  kDirectoryName = 0x02,
  kDosAttribute = 0x40,
  kLargeSizes = 0x42,  // packed size, then original size, 64-bit
  kUnixMode = 0x50,
  kUnixOwner = 0x51,  // group id, then user id
  kUnixTime = 0x54,
};

}  // namespace kvarc::lha_layout
