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
// another one (in this process or another), or on Win32 the archive held by
// a handle that does not share reading, answers kBusy without waiting; the
// caller treats the archive as not changeable now (status 16), never as
// changed.
//
// Commit puts the new archive in place of the old one atomically (TempFile::
// CommitReplacing: the archive's permission bits, one rename) while the
// change lock is held. The form with an access and a share mode makes the
// new file held exactly as a handle opened that way holds it once it has the
// path; the caller then keeps replacement.file() as that handle. The form
// that also takes the caller's kept handle of the old archive answers the new
// one in it; where a file held open cannot be replaced (Win32), it lets the
// old archive go before the rename and, after a failed commit, holds it
// again. The old file stays locked until the rename is done. A failed commit
// leaves the archive as it was.
//
// The change lock is the exclusive hold of one byte far beyond the data on
// POSIX and a named mutex of the file's id on Win32: both are released when
// the process holding them ends.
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
  bool Commit(TempFile& replacement, Access kept_access, Share kept_share, File& kept);

 private:
  // The change lock of one file (archive_change_posix.cc, archive_change_win32.cc).
  class Lock {
   public:
    enum class Outcome { kTaken, kBusy, kFailed };
    // Takes the lock of the file path names now; id() tells which file.
    static Outcome Take(const std::string& path, Lock* lock);
    Lock() = default;
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    ~Lock() { Release(); }
    void Release() noexcept;
    const FileId& id() const { return id_; }

   private:
    NativeHandle handle_ = kInvalidHandle;
    FileId id_;
  };
  struct KeptMode {
    Access access;
    Share share;
  };

  ArchiveChange(Lock lock, File archive, std::string path)
      : lock_(std::move(lock)), archive_(std::move(archive)), path_(std::move(path)) {}
  bool CommitKeeping(TempFile& replacement, const KeptMode* kept);
  // The backend's part of a kept handle: before the rename, and after it.
  static bool PrepareKept(File& replacement, const KeptMode& kept);
  static void FinishKept(File& replacement, const std::string& path, const KeptMode& kept);

  Lock lock_;     // the change lock on the archive's file
  File archive_;  // the same file, for reading
  std::string path_;
};

}  // namespace kvarc::host
