// Helpers of the LHA tests: opening any file as an LHA archive, and
// extractions whose outcome (status and bytes) can be compared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvarc.h"
#include "support/test_support.h"

namespace kvarc::testing {

// The first name of the long_name fixtures (tests/fixtures/lha): 110
// characters, so that their headers have more than 128 bytes.
inline const std::string kLongName =
    "long-name-long-name-long-name-long-name-long-name-long-name-long-name-long-name-long-name-long-name-ending.txt";

// Opens path into h as a plain LHA archive (type 7), as the generic open does
// for that type, without type detection: detection refuses files under 150
// bytes and archives whose only method ids are "-lz" ones. `wide`: the handle
// reads wide (include/kvarc_ext.h). False when the file cannot be opened.
bool OpenAsLha(ArcHandle* h, const std::string& path, bool wide = false);

// What one extraction gave: the status, and the file it left in the output
// directory (the entry's last name component), if any.
struct Extraction {
  uint32_t status = 0;
  std::optional<Bytes> output;
  bool operator==(const Extraction&) const = default;
};

// Extracts `name` with kvArcExtract into the empty directory dir and takes
// away whatever file the call left there.
Extraction ExtractInto(ArcHandle* h, std::string_view name, const std::filesystem::path& dir);

// What find-first and find-next report: each name with the size the find
// record gives, and the status that ended the listing.
struct LhaListing {
  std::vector<std::string> names;
  std::vector<uint32_t> sizes;
  uint32_t end = 0;
};
LhaListing ListWithSizes(ArcHandle* h);

// A hand-made entry, for header layouts no tool writes.
struct LhaTestEntry {
  uint8_t level = 1;
  std::string method = "-lh0-";
  std::string name;  // levels 0 and 1: in the base header; level 2: a file-name extended header
  Bytes packed;
  std::optional<uint32_t> original;     // default: the packed size
  std::optional<uint32_t> stated_size;  // the packed size the header states, instead of the true one
  std::optional<uint16_t> crc;          // default: CRC-16 of the packed bytes
  char system_id = 'M';
  // Extended headers, each its type and data; the builder adds the sizes.
  std::vector<Bytes> extensions;
  // Levels 0 and 1: the bytes after the name, instead of the usual ones
  // (level 0: the CRC; level 1: CRC, system id, first extended size).
  std::optional<Bytes> tail;
  uint8_t sum_delta = 0;  // added to a level-0 or level-1 header's sum
};

// The entries' headers and data, then the end marker when asked.
Bytes LhaTestArchive(const std::vector<LhaTestEntry>& entries, bool end_marker = true);
// An extended header of a type, with data.
Bytes Extension(uint8_t type, std::string_view data);

// Forgets what the handle's walks learned, so that its next extraction walks
// the headers from the start.
void ForgetWalks(ArcHandle* h);

}  // namespace kvarc::testing
