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

// Opens path into h as a plain LHA archive (type 7), as the generic open does
// for that type, without type detection: detection refuses files under 150
// bytes and archives whose only method ids are "-lz" ones. False when the
// file cannot be opened.
bool OpenAsLha(ArcHandle* h, const std::string& path);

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

// Forgets what the handle's walks learned, so that its next extraction walks
// the headers from the start.
void ForgetWalks(ArcHandle* h);

}  // namespace kvarc::testing
