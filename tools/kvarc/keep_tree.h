// A directory tree that keeps files taken from archives under the names the
// archives give them, made safe: nothing is ever placed outside the root, and
// no symbolic link inside the root is ever followed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entry_names.h"
#include "kvarc.h"

namespace kvarc::cli {

// What extracting one entry into an empty staging directory left there: the
// entry's status and the file written, whatever name the library gave it (a
// failed extraction may still have written its output), or none.
struct Staged {
  uint32_t status = ARC_STATUS_OK;
  std::string file;
};
Staged ExtractToStage(ArcHandle* handle, const std::string& name, const std::string& stage_dir);

// Removes everything in dir, not dir itself.
void ClearDirectory(const std::string& dir);

class KeptTree {
 public:
  KeptTree() = default;
  ~KeptTree();
  KeptTree(const KeptTree&) = delete;
  KeptTree& operator=(const KeptTree&) = delete;

  // Opens root, making it (and its parents) when missing. Links on the way
  // to the root are the caller's own: they are followed.
  bool Open(const std::string& root, std::string* error);

  // Makes the directories of components below the root.
  bool MakeDirectories(const std::vector<std::string>& components, std::string* error);

  // Moves file (a copy and a removal when it lies on another file system) to
  // components below the root, taking the place of a file or link already
  // there; *kept is the new path. A directory at the name, or a file or link
  // where one of the directories would go, is an error and changes nothing.
  bool Place(const std::string& file, const std::vector<std::string>& components, std::string* kept,
             std::string* error);

  // The root joined with components, as Place names it.
  std::string PathOf(const std::vector<std::string>& components) const;

 private:
  int root_fd_ = -1;
  std::string root_;
};

}  // namespace kvarc::cli
