// Where an extraction writes the entry it decodes, and when that file takes
// its name: the one place every format asks.
//
// kvArcExtract names a directory: the entry goes there under the last
// component of its name, made safe (no drive prefix, no directory part; a name
// that reduces to nothing, "." or ".." is refused). kvArcExtract2File names
// the file itself: the entry is written there whatever its own name, and no
// other name in that directory is created, replaced or removed.
//
// Either way a format makes the output with host::TempFile::ForOutput(path,
// placement()) (in a directory under the name at once, exclusively, when
// nothing stands there; beside it otherwise and for a file the host named) and gives it its name with Commit once it is finished and Keeps
// its status; an output dropped uncommitted is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/arc_codes.h"
#include "host/path.h"
#include "host/temp_file.h"

namespace kvarc {

class ExtractOutput {
 public:
  static ExtractOutput IntoDirectory(std::string directory);
  static ExtractOutput ToFile(std::string path);

  bool into_directory() const { return kind_ == Kind::kDirectory; }
  // The directory asked for, or the directory part of the file named ("" for
  // the current directory): what the formats' limits on directories apply to.
  const std::string& directory() const { return directory_; }

  // The file an entry of this name is written to. Into a directory: the
  // directory joined with the name's last component, none when that
  // component is not a safe name or the path and its terminating zero would
  // pass capacity. To a file: the file named (none when the name is empty),
  // whatever the entry's name.
  std::optional<std::string> PathFor(std::string_view entry_name, size_t capacity = host::kPathCapacity) const;

  // How the output at PathFor is made (host::TempFile::ForOutput): in a
  // directory under its name at once when that is free; a file the host named
  // is written beside it and takes the name only when it lands.
  host::TempFile::Placement placement() const {
    return kind_ == Kind::kDirectory ? host::TempFile::Placement::kAtTargetWhenFree
                                     : host::TempFile::Placement::kBeside;
  }

  // Whether an output that the format keeps at the end of an extraction
  // answering status takes its name. In a directory the format's own rule
  // holds: what was decoded of some damaged entries is left there with the
  // status that tells so. A file the host named receives only an entry that
  // was extracted (0) or extracted with the warning 12 (a directory that was
  // worked around, damaged data); otherwise nothing is written at all.
  bool Keeps(ArcStatus status) const;

  // Gives a finished output its name (TempFile::CommitAsOutput). In a
  // directory, in_directory says what happens to a file that stands at that
  // name (the format's rule); a file the host named is replaced. False when
  // the commit fails; the output is then removed.
  bool Commit(host::TempFile& output, const std::string& path,
              host::TempFile::Existing in_directory = host::TempFile::Existing::kReplace) const;

 private:
  enum class Kind { kDirectory, kFile };
  ExtractOutput(Kind kind, std::string directory, std::string file)
      : kind_(kind), directory_(std::move(directory)), file_(std::move(file)) {}

  Kind kind_;
  std::string directory_;
  std::string file_;  // the file named (kFile)
};

}  // namespace kvarc
