// ZIP records (the ZIP application note, section 4.3): the local file header,
// the data descriptor, the central directory file header and the end of
// central directory record. All integers are little-endian and unsigned.
//
// Each record is read as its four-byte signature and then its fixed part,
// whose fields are taken at the offsets named here (counted from the start of
// the fixed part, that is, after the signature).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "util/bytes.h"

namespace kvarc {

using ZipSignature = std::array<uint8_t, 4>;
inline constexpr ZipSignature kLocalSignature = {'P', 'K', 3, 4};
inline constexpr ZipSignature kCentralSignature = {'P', 'K', 1, 2};
inline constexpr ZipSignature kEndSignature = {'P', 'K', 5, 6};
inline constexpr ZipSignature kDescriptorSignature = {'P', 'K', 7, 8};
inline constexpr ZipSignature kZip64EndSignature = {'P', 'K', 6, 6};
inline constexpr ZipSignature kZip64LocatorSignature = {'P', 'K', 6, 7};
inline constexpr ZipSignature kDigitalSignature = {'P', 'K', 5, 5};

// Whether bytes begin with the signature.
inline bool ZipHasSignature(std::span<const uint8_t> bytes, const ZipSignature& sig) {
  return bytes.size() >= sig.size() && std::memcmp(bytes.data(), sig.data(), sig.size()) == 0;
}

// Sizes of the fixed parts after the signature.
inline constexpr size_t kLocalFixedSize = 26;
inline constexpr size_t kCentralFixedSize = 42;
inline constexpr size_t kEndFixedSize = 18;
inline constexpr size_t kEndRecordSize = 4 + kEndFixedSize;
inline constexpr size_t kDescriptorSize = 16;
inline constexpr size_t kLocalHeaderSize = 4 + kLocalFixedSize;
inline constexpr size_t kCentralHeaderSize = 4 + kCentralFixedSize;
// ZIP64 (application note 4.3.14 and 4.3.15): the end record's fixed part
// (after its signature), the locator that follows it, and the descriptor of
// a member with 8-byte sizes.
inline constexpr size_t kZip64EndFixedSize = 52;
inline constexpr size_t kZip64EndRecordSize = 4 + kZip64EndFixedSize;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr size_t kZip64DescriptorSize = 24;
// The ZIP64 extended information extra field (application note 4.5.3).
inline constexpr uint16_t kZip64ExtraId = 0x0001;
// A 32-bit or 16-bit field holding all ones stands for a value in a ZIP64
// record (application note 4.4.1.4).
inline constexpr uint32_t kEscape32 = 0xFFFFFFFFu;
inline constexpr uint16_t kEscape16 = 0xFFFF;

// General purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagImplode8kDictionary = 0x0002;
inline constexpr uint16_t kFlagImplodeLiteralTree = 0x0004;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;

enum class ZipMethod : uint16_t { kStored = 0, kShrunk = 1, kImploded = 6, kDeflated = 8 };

// The methods extraction decodes.
constexpr bool ZipMethodDecoded(uint16_t method) {
  return method == static_cast<uint16_t>(ZipMethod::kStored) || method == static_cast<uint16_t>(ZipMethod::kShrunk) ||
         method == static_cast<uint16_t>(ZipMethod::kImploded) ||
         method == static_cast<uint16_t>(ZipMethod::kDeflated);
}

// The highest version needed to extract that the library reads: 2.0, and
// 4.5, which stands for the ZIP64 records alone (application note 4.4.3.2).
inline constexpr uint8_t kMaxVersionNeeded = 20;
inline constexpr uint8_t kVersionZip64 = 45;
constexpr bool ZipVersionReadable(uint8_t version_needed) {
  return version_needed <= kMaxVersionNeeded || version_needed == kVersionZip64;
}
// Host systems (high byte of version made by) above this are clamped to it.
inline constexpr uint32_t kMaxHostSystem = 17;
inline constexpr uint32_t kExternalVolumeLabel = 0x08;

struct ZipLocalHeader {
  uint8_t version_needed = 0;
  uint8_t version_needed_host = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
};

struct ZipCentralHeader {
  uint8_t version_made_by = 0;
  uint8_t host_system = 0;
  uint8_t version_needed = 0;
  uint8_t version_needed_host = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  uint16_t comment_length = 0;
  uint16_t disk_number = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  uint32_t local_header_offset = 0;
};

struct ZipEndRecord {
  uint16_t disk = 0;
  uint16_t directory_disk = 0;
  uint16_t entries_on_disk = 0;
  uint16_t total_entries = 0;
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
  uint16_t comment_length = 0;
};

// The ZIP64 end of central directory record: the fields after the record's
// own size, version made by and version needed.
struct ZipZip64EndRecord {
  uint64_t record_size = 0;  // bytes after this field
  uint32_t disk = 0;
  uint32_t directory_disk = 0;
  uint64_t entries_on_disk = 0;
  uint64_t total_entries = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
};

inline ZipLocalHeader ParseLocalHeader(std::span<const uint8_t, kLocalFixedSize> b) {
  ZipLocalHeader h;
  h.version_needed = b[0];
  h.version_needed_host = b[1];
  h.flags = LoadLe16(&b[2]);
  h.method = LoadLe16(&b[4]);
  h.time = LoadLe16(&b[6]);
  h.date = LoadLe16(&b[8]);
  h.crc32 = LoadLe32(&b[10]);
  h.compressed_size = LoadLe32(&b[14]);
  h.uncompressed_size = LoadLe32(&b[18]);
  h.name_length = LoadLe16(&b[22]);
  h.extra_length = LoadLe16(&b[24]);
  return h;
}

inline ZipCentralHeader ParseCentralHeader(std::span<const uint8_t, kCentralFixedSize> b) {
  ZipCentralHeader h;
  h.version_made_by = b[0];
  h.host_system = b[1];
  h.version_needed = b[2];
  h.version_needed_host = b[3];
  h.flags = LoadLe16(&b[4]);
  h.method = LoadLe16(&b[6]);
  h.time = LoadLe16(&b[8]);
  h.date = LoadLe16(&b[10]);
  h.crc32 = LoadLe32(&b[12]);
  h.compressed_size = LoadLe32(&b[16]);
  h.uncompressed_size = LoadLe32(&b[20]);
  h.name_length = LoadLe16(&b[24]);
  h.extra_length = LoadLe16(&b[26]);
  h.comment_length = LoadLe16(&b[28]);
  h.disk_number = LoadLe16(&b[30]);
  h.internal_attributes = LoadLe16(&b[32]);
  h.external_attributes = LoadLe32(&b[34]);
  h.local_header_offset = LoadLe32(&b[38]);
  return h;
}

inline ZipEndRecord ParseEndRecord(std::span<const uint8_t, kEndFixedSize> b) {
  ZipEndRecord e;
  e.disk = LoadLe16(&b[0]);
  e.directory_disk = LoadLe16(&b[2]);
  e.entries_on_disk = LoadLe16(&b[4]);
  e.total_entries = LoadLe16(&b[6]);
  e.directory_size = LoadLe32(&b[8]);
  e.directory_offset = LoadLe32(&b[12]);
  e.comment_length = LoadLe16(&b[16]);
  return e;
}

inline ZipZip64EndRecord ParseZip64EndRecord(std::span<const uint8_t, kZip64EndFixedSize> b) {
  ZipZip64EndRecord e;
  e.record_size = LoadLe64(&b[0]);
  e.disk = LoadLe32(&b[12]);
  e.directory_disk = LoadLe32(&b[16]);
  e.entries_on_disk = LoadLe64(&b[20]);
  e.total_entries = LoadLe64(&b[28]);
  e.directory_size = LoadLe64(&b[36]);
  e.directory_offset = LoadLe64(&b[44]);
  return e;
}

}  // namespace kvarc
