// Temporary and partial files: the one owner of every file the library writes
// before it is complete, whatever the format.
//
// A TempFile is a new file, open for reading and writing, that becomes a real
// file only when it is committed. Dropped uncommitted (an early return, a
// failed write, an exception), it is removed. While it is being written nobody
// else sees it: where the file system has them it has no name at all until the
// commit links it into place, so a process killed half-way leaves nothing
// behind. Elsewhere it is named "<prefix><8 hex digits>.<process id>.TMP" and
// marked as held by its process for as long as the TempFile lives; a later
// use of the library in that directory removes it once its process is gone
// (ReclaimTemporaries). On Win32 every temporary file is named so, and its
// owner's handle, which never shares deleting, is the mark.
//
// Making one, by what it will become:
//
//   ForReplacement(work_dir, target, prefix)
//       a new version of an existing file (a rewritten archive). It is made in
//       the work directory when that lies on target's file system, else beside
//       target, so that the commit is one rename; an empty work_dir means the
//       platform's temporary directory. Private (owner read and write only).
//   ForOutput(target)
//       a file written under the name target (an extracted entry), with the
//       permissions any newly created file gets. Where nothing stands at
//       target it is created there at once, exclusively (an extraction makes
//       one file a member, and most names are free); otherwise it is made
//       beside target and replaces what stands there only at the commit.
//   InDirectory(dir, prefix)
//       a work copy that replaces nothing (a queued replacement's copy of its
//       source, a format's decoded scratch copy). Private.
//   TakeOver(from, dir, prefix)
//       the caller's file `from`, moved under a temporary name into dir (beside
//       `from` when dir lies on another file system). Dropped uncommitted it
//       goes back to `from` (or, when a new file took that name meanwhile,
//       stays under its temporary name with ".KEPT" for ".TMP"): a taken-over
//       file is never lost by a failure.
//
// Ending one:
//
//   CommitReplacing(target)   target's permission bits, the data flushed to
//                             the disk, one atomic rename over target, and
//                             the directory flushed: target is the old file
//                             or the new one, never a mixture, after a crash
//                             too.
//   CommitAsOutput(target)    becomes target in one step. Whatever stands at
//                             that name is replaced, a symbolic link included
//                             (it is never followed); refused when target is a
//                             directory, or a file another handle of the
//                             library holds open. With Existing::kKeep, refused
//                             when anything stands there. The file keeps its
//                             permission bits: a work copy stays private.
//   Remove()                  removed now (a taken-over file too: its data was
//                             used).
//
// A file committed to a name on another file system (a work copy taken to an
// output directory elsewhere) is copied there first, its times and permission
// bits with it; the commit is then the same single step.
//
// After a commit file() stays open on the committed file until the TempFile
// goes away, so a caller may keep it (an archive's kept handle). AccessPath()
// names the file for opening it again from this process while the TempFile
// holds it (the ZIP update engine reads queued sources by path); it is never
// shown to anyone and never deleted by name.
//
// Every commit passes the fault seam as a move, the flush of a replacement as
// a write (util/fault.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/platform.h"

namespace kvarc::host {

class TempFile {
 public:
  enum class Existing { kReplace, kKeep };
  // Where ForOutput makes the file: under the target's name at once when it
  // is free (an entry extracted into a directory: a killed process may leave
  // it partly written), or always beside it, taking the name only at the
  // commit (a file the host named: never anything but whole at that name).
  enum class Placement { kAtTargetWhenFree, kBeside };

  static std::optional<TempFile> ForReplacement(std::string_view work_dir, const std::string& target,
                                                std::string_view prefix);
  static std::optional<TempFile> ForOutput(const std::string& target,
                                           Placement placement = Placement::kAtTargetWhenFree);
  static std::optional<TempFile> InDirectory(const std::string& dir, std::string_view prefix);
  static std::optional<TempFile> TakeOver(const std::string& from, const std::string& dir,
                                          std::string_view prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  File& file() { return file_; }

  bool CommitReplacing(const std::string& target);
  bool CommitAsOutput(const std::string& target, Existing existing = Existing::kReplace);
  void Remove() noexcept;

  std::string AccessPath() const;
  bool committed() const { return state_ == State::kCommitted; }

 private:
  enum class State { kHeld, kCommitted, kGone };
  TempFile(File file, std::string dir, std::string name, std::string_view prefix);
  // The backend's part (temp_file_posix.cc, temp_file_win32.cc) ----------------
  static std::optional<TempFile> Create(std::string dir, std::string_view prefix, bool private_file);
  // A new file under the name target itself, made only where nothing stands
  // there (a link neither); at_target_ set.
  static std::optional<TempFile> CreateAtTarget(const std::string& target);
  // Moves from into place (a directory on from's file system) under a
  // temporary name, marked as this process's.
  static std::optional<TempFile> TakeOverInto(const std::string& from, std::string place,
                                              std::string_view prefix);
  // Links or renames the file to target. replace: anything at target is
  // replaced atomically; otherwise an existing target makes it fail.
  bool Place(const std::string& target, bool replace);
  // Whether an output may take target's name: never a directory's, never a
  // file's that another handle of the library holds; with Existing::kKeep
  // nobody's.
  bool OutputMayTake(const std::string& target, Existing existing) const;
  // The shared part (temp_file.cc) ---------------------------------------------
  // A file on another file system than target's directory is first copied
  // (data, permission bits, times) into a new one there, which takes its place.
  bool MoveToFileSystemOf(const std::string& target);
  // Undoes what an uncommitted file stands for: a taken-over file goes back,
  // anything else is removed.
  void Abandon() noexcept;

  File file_;
  std::string dir_;      // where the file is (or, unnamed, on which file system)
  std::string name_;     // its path while named; empty while unnamed
  std::string prefix_;   // for a name the commit may need
  std::string restore_;  // a taken-over file's original path
  State state_ = State::kHeld;
  bool at_target_ = false;  // made under its final name (ForOutput where it was free)
};

// The prefixes of every temporary file the library names, for reclaiming.
// "ZIP", "HPX", "UUE", "UUT" and "LHA" are the formats' and the queues', "xx"
// the cabinet writer's; the library's own: "KVO" extracted outputs, "KVC"
// copies of moved files, "QTM" the spill files of Quantum windows that could
// not be held in memory.
inline constexpr std::string_view kQuantumSpillPrefix = "QTM";
inline constexpr std::string_view kTempPrefixes[] = {"ZIP", "HPX", "UUE", "UUT", "LHA", "xx", "KVO", "KVC",
                                                     kQuantumSpillPrefix};

// Work directories: "<base>/KVT<8 hex digits>.<process id>.TMP", made with
// mode 0700 and marked as held by this process until RemoveWorkDirectory (or
// the process's end). An empty base means the platform's temporary directory.
std::optional<std::string> CreateWorkDirectory(const std::string& base);

// Removes a work directory: the library's temporary files directly inside it
// (never through a link, never one that a live owner still holds), then the
// directory itself when that leaves it empty. Only a directory named as
// CreateWorkDirectory names them is touched, and never the current or the
// platform's temporary directory. Allocates nothing: it runs in the close.
void RemoveWorkDirectory(std::string_view dir) noexcept;

// Work trees: the private directory of a program built on the library (the
// kvarc command's scan keeps its extracted entries in one), named
// "<base>/<prefix><8 hex digits>.<process id>.TMP", made with mode 0700 and
// marked as held by this process as work directories are, until
// RemoveWorkTree (or the process's end, a killed one's too). Unlike a work
// directory, everything below a work tree is its owner's.
//
// CreateWorkTree first reclaims the trees of prefix in base that no live
// process holds (ReclaimWorkTrees). An empty base means the platform's
// temporary directory.
std::optional<std::string> CreateWorkTree(const std::string& base, std::string_view prefix);

// Removes a work tree of this process and everything below it (links are
// removed, never followed). Only a directory named as CreateWorkTree names
// them with prefix is touched.
void RemoveWorkTree(const std::string& dir, std::string_view prefix);

// Removes, whole, every work tree of prefix directly in base whose mark no
// live process holds; a tree still held, and anything not named as a work
// tree of prefix, is left alone.
void ReclaimWorkTrees(const std::string& base, std::string_view prefix);

// Reclaims what killed processes left in dir: the library's temporary files
// named with their process, and work directories with the library's files in
// them, once no live process holds their mark. A file or directory not named
// as the library names them, or still held, is left alone; so is a work
// directory that still holds anything else. Making a TempFile or a work
// directory does this for its directory, at most every 30 seconds per
// directory and process; this does it now.
void ReclaimTemporaries(const std::string& dir);

// True when name has a form the library gives temporary files and work
// directories with this prefix: the one above, or "<prefix><1 to 8 hex
// digits>.TMP" as the home platform's unique-name service makes them.
bool IsTempName(std::string_view name, std::string_view prefix);

// Tests exercise the named form on file systems that have unnamed files.
void ForceNamedTempFilesForTesting(bool named);

}  // namespace kvarc::host
