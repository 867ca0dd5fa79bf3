// Path strings. Host paths use "/" as the separator; names that come from
// archives may use "/" or "\" and are reduced to one safe component before
// they become part of an output path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvarc::host {

// The buffers of the records shared with hosts hold 260 bytes.
inline constexpr size_t kPathCapacity = 260;

// Appends "/" (unless path already ends with one) and name. An empty path is
// the current directory: the result is then name alone, never "/name". Answers
// false and leaves path unchanged when the result and its terminating zero
// would not fit capacity bytes.
bool PathAppendName(std::string& path, std::string_view name, size_t capacity = kPathCapacity);

// The part after the last "/" (the whole path when there is none).
std::string_view PathGetFileName(std::string_view path);

// The directory part: "dir/file" gives "dir", "/file" gives "/", "file" gives
// "" (the current directory).
std::string PathRemoveFileName(std::string_view path);

// The path without the extension of its file-name part (from its last "." on).
std::string_view PathRemoveExtension(std::string_view path);

// The one component an archive's entry name may contribute to an output path:
// without any drive prefix, after the last "/" or "\". Empty when nothing is
// left; "." and ".." are refused by IsSafeOutputName.
std::string_view OutputNameOf(std::string_view archive_name);
bool IsSafeOutputName(std::string_view name);

}  // namespace kvarc::host
