// The names the command gives entries: the name the library writes an entry
// under, and the components of the tree an entry's name is kept in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvarc::cli {

// The name the library writes an entry under in a directory: the last
// component of its name without a drive prefix; "entry" where that would be
// no name at all.
std::string OutputNameOf(std::string_view name);

// The components an entry name contributes below a root: split at "/" and
// "\", without a drive prefix ("c:"), without empty, "." and ".." components,
// each cut to 240 bytes so that a suffix still fits a file name. Empty when
// nothing is left.
std::vector<std::string> SafeComponents(std::string_view name);

// An entry name that names a directory ("docs/", "docs\").
bool IsDirectoryName(std::string_view name);

}  // namespace kvarc::cli
