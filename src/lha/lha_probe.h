// Finding LHA headers by their structure, wherever they stand: the wide
// search for the first header of an archive behind any prefix (a program
// stub of any system, a LArc or PMarc archive, headers of any level), shared
// by wide type detection and by the wide listing walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lha/lha_file.h"

namespace kvarc {

// The wide search looks at the first this many bytes of a file: self-
// extracting programs keep their archive within them (a Windows stub of
// 65 KiB is met).
inline constexpr size_t kLhaWideScanBytes = size_t{128} << 10;

// Whether the bytes from `at` hold an LHA header: a method id of the LHA
// ("-lh?-"), LArc ("-lz?-") or PMarc ("-pm?-") families at offset 2, a level
// of 0 to 3, and the level's own structure (levels 0 and 1: the header sum,
// the name and the rest of the base header; levels 2 and 3: the header
// size and a chain of extended headers that ends inside it). A header the
// bytes cut short is judged by what they hold of it.
bool LhaHeaderAt(std::span<const uint8_t> bytes, size_t at);

// The first offset in bytes at which LhaHeaderAt holds, or nothing.
std::optional<size_t> LhaFirstHeaderIn(std::span<const uint8_t> bytes);

// The wide search over the archive's first kLhaWideScanBytes bytes.
std::optional<uint64_t> LhaScanFirstHeaderWide(LhaFile& archive);

}  // namespace kvarc
