// An independent reading of a well-formed ZIP archive's records, for checking
// what the library lists, extracts and writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kvarc::testing {

struct CentralEntry {
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  uint32_t local_header_offset = 0;
  std::string name;
};

struct ZipLayout {
  bool ok = false;
  uint64_t end_offset = 0;
  uint64_t prefix = 0;  // leading bytes the recorded offsets do not count
  std::vector<CentralEntry> entries;
};

// The central directory of an archive (the end record nearest the end).
ZipLayout ReadLayout(const Bytes& archive);

}  // namespace kvarc::testing
