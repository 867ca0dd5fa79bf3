/*
 * Derives output names from archive entry names by text alone, without touching the file system,
 * treating slash and backslash alike as separators.
 */
#include "entry_names.h"

namespace kvarc::cli {
namespace {

constexpr size_t kMaxComponentBytes = 240;

}  // namespace

std::string OutputNameOf(std::string_view name) {
  // Any first character counts as a drive, not only a letter as in SafeComponents: "1:a" gives
  // "a".
  if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return "entry";
  return std::string(name);
}

std::vector<std::string> SafeComponents(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  // "c:name" and "c:\name": a drive prefix is no part of the tree.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    start = 2;
  }
  // A trailing separator leaves start equal to the size: substr then gives an empty part, which is
  // skipped, and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      // Components that differ only past the cut come out equal.
      out.emplace_back(part.substr(0, kMaxComponentBytes));
    }
    start = end + 1;
  }
  return out;
}

bool IsDirectoryName(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace kvarc::cli
