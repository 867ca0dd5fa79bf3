// The handle's private work directory for temporary files.
#include <string>
#include <string_view>

#include "api/generic.h"
#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "util/strings.h"

namespace kvarc {

void SetWorkSpace(ArcHandle* h, const char* directory) {
  if (!h) return;
  const std::string given = directory ? directory : "";
  std::string base;
  if (h->work_dir[0] == '\0' && given.empty()) {
    base = host::TempDirectory();
  } else if (!given.empty() && host::DirectoryExists(given) && given.size() <= kMaxNameChars) {
    base = given;
  } else if (!given.empty()) {
    base = host::CreateDirectory(given) ? given : host::TempDirectory();
  }
  std::string work = host::CreateWorkDirectory(base).value_or(std::string());
  // A directory whose path the handle cannot hold whole is not used.
  if (work.size() > kMaxNameChars) {
    host::RemoveWorkDirectory(work);
    work.clear();
  }
  CopyBounded(h->work_dir, work.empty() ? host::TempDirectory() : work);
}

// Only a directory this library made, and inside it only the library's own
// temporary files; never the current or the temporary directory.
void CleanUpWorkSpace(ArcHandle& h) {
  const std::string_view dir = BufferText(h.work_dir);
  if (dir.size() > 5) host::RemoveWorkDirectory(dir);
}

}  // namespace kvarc
