// How a handle reads: exactly as the archive interface defines, or wide
// (include/kvarc_ext.h). The setting is made before the open, when the handle
// has no context yet, and lives beside the handle until its close.
#pragma once

#include <cstdint>

#include "kvarc.h"

namespace kvarc {

enum class Reading : uint32_t {
  kStrict = 0,
  kWide = 1,
};

// kStrict for every handle that was never set wide.
Reading ReadingOf(const ArcHandle& h) noexcept;
// Throws std::bad_alloc when the setting cannot be kept.
void SetReading(const ArcHandle& h, Reading reading);
// Returns the handle to kStrict (at its close).
void ForgetReading(const ArcHandle& h) noexcept;

inline bool ReadsWide(const ArcHandle& h) noexcept { return ReadingOf(h) == Reading::kWide; }

// Whether the open found the archive by wide detection alone (the archive
// interface's detection does not recognise the file): the formats then read
// it by its structure wherever the archive interface's rules would read
// something else or nothing. Kept until the close, as the reading is.
bool FoundWide(const ArcHandle& h) noexcept;
// Set by every open; throws std::bad_alloc when the note cannot be kept.
void NoteFoundWide(const ArcHandle& h, bool found);

}  // namespace kvarc
