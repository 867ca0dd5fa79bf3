// Changing an archive as one transaction, also between processes.
//
// Every change of an archive by the library (a ZIP or UUE rewrite, an LHA or
// cabinet rewrite) goes through an ArchiveChange:
//
//   ChangeError error;
//   auto change = ArchiveChange::Begin(path, &error);   // kBusy: status 16
//   ... read the archive through change->archive() ...
//   auto temp = TempFile::ForReplacement(work_dir, path, prefix);
//   ... write the new archive into temp->file() ...
//   change->Commit(*temp)                   // or Commit(*temp, access, share)
//
// Begin opens the file at path and takes its change lock, an exclusive hold
// that every change takes before it reads the archive and keeps until the new
// archive has taken the path. Having won the lock it checks that the path
// still names the file it locked: another change may have committed a new
// archive in between, and then that one is opened and locked instead. So a
// change always starts from what the last committed change left, and two
// changes of one archive never overlap. A change that finds the lock held by
// another one (in this process or another), or the archive held by a handle
// that does not share reading, answers kBusy without waiting; the caller
// treats the archive as not changeable now (status 16), never as changed.
//
// Commit puts the new archive in place of the old one atomically (TempFile::
// CommitReplacing: the archive's permission bits, one rename). The form with
// an access and a share mode first gives the new file the share locks of a
// handle opened that way, so that once it has the path it is held exactly as
// the caller's kept handle is; the caller then keeps replacement.file() as
// that handle. The old file stays locked until the rename is done. A failed
// commit leaves the archive as it was.
#pragma once

#include <optional>
#include <string>

#include "host/platform.h"
#include "host/temp_file.h"

namespace kvarc::host {

enum class ChangeError { kNone, kBusy, kFailed };

class ArchiveChange {
 public:
  static std::optional<ArchiveChange> Begin(const std::string& path, ChangeError* error);

  ArchiveChange(ArchiveChange&&) noexcept = default;
  ArchiveChange& operator=(ArchiveChange&&) noexcept = default;
  ~ArchiveChange() = default;

  // The archive as it stands, for reading (shares reading and writing).
  File& archive() { return archive_; }
  const std::string& path() const { return path_; }

  bool Commit(TempFile& replacement);
  bool Commit(TempFile& replacement, Access kept_access, Share kept_share);

 private:
  ArchiveChange(File lock, File archive, std::string path)
      : lock_(std::move(lock)), archive_(std::move(archive)), path_(std::move(path)) {}

  File lock_;     // holds the change lock on the archive's file
  File archive_;  // the same file, for reading
  std::string path_;
};

}  // namespace kvarc::host
