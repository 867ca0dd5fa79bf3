// What tells that an open file is still the file it was: its identity on the
// file system, its size and its modification and change times (to the
// nanosecond where the file system keeps them).
#pragma once

#include <cstdint>
#include <optional>

#include "host/platform.h"

namespace kvarc::host {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file behind a handle kept in a host-visible record;
// nullopt when there is no file or it cannot be queried.
std::optional<FileIdentity> IdentityOf(NativeHandle handle);

}  // namespace kvarc::host
