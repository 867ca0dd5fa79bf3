/*
 * Builds, splits and trims path strings without touching the file system. Host paths follow the
 * backend's separators and roots, whereas names from archives are cut at either slash on every
 * platform. An archive name goes through OutputNameOf, then IsSafeOutputName, before
 * PathAppendName joins it to a directory.
 */
#include "host/path.h"

#include "host/backend.h"

namespace kvarc::host {
namespace {

constexpr bool HasDrivePrefix(std::string_view s) { return s.size() >= 2 && s[1] == ':'; }

// The position of the last separator of the platform's paths, or npos.
size_t LastSeparator(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (backend::IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool PathAppendName(std::string& path, std::string_view name, size_t capacity) {
  const bool need_separator = !path.empty() && !backend::IsSeparator(path.back());
  // Measured before path is changed. "dir" and "a.txt" need 3 + 1 + 5 = 9 characters, so a
  // capacity of 10 is just enough.
  const size_t length = path.size() + (need_separator ? 1 : 0) + name.size();
  if (length + 1 > capacity) return false;
  if (need_separator) path += backend::PreferredSeparator();
  path.append(name);
  return true;
}

std::string_view PathGetFileName(std::string_view path) {
  const size_t slash = LastSeparator(path);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string PathRemoveFileName(std::string_view path) {
  const size_t slash = LastSeparator(path);
  if (slash == std::string_view::npos) return std::string();
  // A file in the root leaves the root itself ("/", "C:\").
  const size_t root = backend::RootLength(path);
  // In "/file" the separator at 0 belongs to the root, so cutting there would leave an empty path,
  // which means the current directory.
  if (slash < root) return std::string(path.substr(0, root));
  return std::string(path.substr(0, slash));
}

// The dot is sought in the name alone, so "a.b/c" stays whole; "dir/a.tar.gz" loses 3 of its 12
// characters and gives "dir/a.tar".
std::string_view PathRemoveExtension(std::string_view path) {
  const std::string_view name = PathGetFileName(path);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return path;
  return path.substr(0, path.size() - (name.size() - dot));
}

std::string_view OutputNameOf(std::string_view archive_name) {
  std::string_view name = archive_name;
  if (HasDrivePrefix(name)) name.remove_prefix(2);
  // For example, "C:\sub/c:x" loses "C:", is cut to "c:x" here and ends as "x".
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  // A component such as "c:x" would name a drive-relative path elsewhere.
  while (HasDrivePrefix(name)) name.remove_prefix(2);
  return name;
}

bool IsSafeOutputName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && backend::IsPlainFileName(name);
}

}  // namespace kvarc::host
