// An independent reading of a well-formed ZIP archive's records, for checking
// what the library lists, extracts and writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvarc.h"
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
  bool zip64 = false;   // the ZIP64 end record gave what the end record escapes
  uint64_t directory_offset = 0;  // where the central directory starts in the file
  std::vector<CentralEntry> entries;
};

// The central directory of an archive (the end record nearest the end).
ZipLayout ReadLayout(const Bytes& archive);

// Every name find-first and find-next report, and in *end what the listing
// ended with (1, or the status of a listing that was worked around).
std::vector<std::string> ListUntilEnd(ArcHandle* h, uint32_t* end);

// What one extraction into a fresh directory did: the answer, the status and
// the files written (name and contents).
struct Extraction {
  uint32_t answer = 0;
  uint32_t status = 0;
  std::vector<std::pair<std::string, Bytes>> files;
  bool operator==(const Extraction&) const = default;
};
Extraction ExtractInto(ArcHandle* h, const std::string& name);

// An end record behind bytes that hold neither a directory nor a local
// header: a file that yields no entry from any walk.
Bytes NoEntryArchive();

// Hand-made archives of stored members, for record layouts no tool writes.
class ZipBuilder {
 public:
  struct Member {
    std::string name;
    Bytes data;
    uint8_t host_system = 0;
    uint32_t external_attributes = 0;
  };
  ZipBuilder& Add(Member m) {
    members_.push_back(std::move(m));
    return *this;
  }
  // The archive; total_entries < 0 writes the true count. A count above
  // 65535 is written to a ZIP64 end record.
  Bytes Build(int total_entries = -1) const;

 private:
  std::vector<Member> members_;
};

}  // namespace kvarc::testing
