/*
 * Fills a file's identity from a single fstat on its descriptor, so no path is looked up and a
 * renamed file still matches.
 */
#include "host/file_identity.h"

#include <sys/stat.h>

#include <climits>

namespace kvarc::host {
namespace {

int64_t Nanoseconds(const struct timespec& t) {
  // Seconds are widened before the multiplication, which would overflow a 32-bit time_t; 2 s and 5
  // ns give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

std::optional<FileIdentity> IdentityOf(NativeHandle handle) {
  // The handle values File::Release gives out.
  if (handle == 0 || handle == kInvalidHandle || handle > static_cast<NativeHandle>(INT_MAX)) {
    return std::nullopt;
  }
  struct stat st {};
  // The INT_MAX check above keeps this cast from turning a large handle into some other
  // descriptor.
  if (fstat(static_cast<int>(handle), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified_ns = Nanoseconds(st.st_mtim);
  id.changed_ns = Nanoseconds(st.st_ctim);
  return id;
}

}  // namespace kvarc::host
