#include "host/path.h"

namespace kvarc::host {
namespace {

constexpr bool HasDrivePrefix(std::string_view s) { return s.size() >= 2 && s[1] == ':'; }

}  // namespace

bool PathAppendName(std::string& path, std::string_view name, size_t capacity) {
  const bool need_separator = !path.empty() && path.back() != '/';
  const size_t length = path.size() + (need_separator ? 1 : 0) + name.size();
  if (length + 1 > capacity) return false;
  if (need_separator) path += '/';
  path.append(name);
  return true;
}

std::string_view PathGetFileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string PathRemoveFileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view PathRemoveExtension(std::string_view path) {
  const std::string_view name = PathGetFileName(path);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return path;
  return path.substr(0, path.size() - (name.size() - dot));
}

std::string_view OutputNameOf(std::string_view archive_name) {
  std::string_view name = archive_name;
  if (HasDrivePrefix(name)) name.remove_prefix(2);
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  // A component such as "c:x" would name a drive-relative path elsewhere.
  while (HasDrivePrefix(name)) name.remove_prefix(2);
  return name;
}

bool IsSafeOutputName(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

}  // namespace kvarc::host
