// Wide type detection (include/kvarc_ext.h): what other archive readers
// recognise, found by the formats' signatures and structure wherever they
// stand in the file, for files the archive interface's probes do not
// recognise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/type_detect.h"
#include "host/platform.h"

namespace kvarc {

// The type a file's structure gives it, with status 18: an archive found
// this way is never changed. Nothing when no structure is found.
std::optional<Detection> DetectWide(host::File& file, uint64_t size, const std::string& path);

}  // namespace kvarc
