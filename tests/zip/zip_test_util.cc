#include "zip/zip_test_util.h"

#include <cstring>

#include "util/bytes.h"

namespace kvarc::testing {

ZipLayout ReadLayout(const Bytes& b) {
  ZipLayout layout;
  if (b.size() < 22) return layout;
  size_t end = std::string::npos;
  for (size_t p = b.size() - 22 + 1; p-- > 0 && b.size() - p <= 66000;) {
    if (std::memcmp(&b[p], "PK\x05\x06", 4) == 0) {
      end = p;
      break;
    }
  }
  if (end == std::string::npos) return layout;
  const uint16_t count = LoadLe16(&b[end + 10]);
  const uint64_t size = LoadLe32(&b[end + 12]);
  const uint64_t offset = LoadLe32(&b[end + 16]);
  layout.end_offset = end;
  layout.prefix = end > offset + size ? end - offset - size : 0;
  uint64_t at = offset + layout.prefix;
  for (uint16_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || std::memcmp(&b[at], "PK\x01\x02", 4) != 0) return layout;
    CentralEntry e;
    e.version_made_by = LoadLe16(&b[at + 4]);
    e.version_needed = LoadLe16(&b[at + 6]);
    e.flags = LoadLe16(&b[at + 8]);
    e.method = LoadLe16(&b[at + 10]);
    e.crc32 = LoadLe32(&b[at + 16]);
    e.compressed_size = LoadLe32(&b[at + 20]);
    e.uncompressed_size = LoadLe32(&b[at + 24]);
    const uint16_t n = LoadLe16(&b[at + 28]), x = LoadLe16(&b[at + 30]), c = LoadLe16(&b[at + 32]);
    e.internal_attributes = LoadLe16(&b[at + 36]);
    e.external_attributes = LoadLe32(&b[at + 38]);
    e.local_header_offset = LoadLe32(&b[at + 42]);
    if (at + 46 + n > b.size()) return layout;
    e.name.assign(reinterpret_cast<const char*>(&b[at + 46]), n);
    layout.entries.push_back(e);
    at += 46u + n + x + c;
  }
  layout.ok = true;
  return layout;
}

}  // namespace kvarc::testing
