// Helpers shared by the tests: scratch directories, file I/O, paths of fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kvarc::testing {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system temporary directory, removed with all its
// contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
void WriteFile(const std::filesystem::path& path, std::string_view text);
Bytes ToBytes(std::string_view text);

// A committed fixture made by a real tool (tests/fixtures/...).
std::string Fixture(std::string_view relative);

// The shared corpus root, or an empty path when it is absent.
std::filesystem::path CorpusDir();

// One row of the corpus's REFERENCE.tsv; entry with its \xHH escapes undone.
struct ReferenceRow {
  std::string archive, format, entry, method, size, sha256, verdict, peers, note;
};
// The rows of one format (all rows when format is empty); none when the
// corpus is absent.
std::vector<ReferenceRow> ReadReferenceRows(std::string_view format);

// Deterministic test data: uniform random bytes; words with a skewed
// frequency, like prose; records like the tables of an executable; random
// bytes repeated with a period (RepetitiveBytes: a short one).
Bytes RandomBytes(size_t size, uint32_t seed);
Bytes TextBytes(size_t size, uint32_t seed);
Bytes BinaryBytes(size_t size, uint32_t seed);
Bytes PeriodicBytes(size_t size, size_t period, uint32_t seed);
Bytes RepetitiveBytes(size_t size, uint32_t seed);

// ---- other processes ----

// Runs a shell command: its exit status (-1 when it did not exit) and what it
// wrote to stdout (redirect stderr in the command to see it too).
struct CommandRun {
  int status = -1;
  std::string out;
};
CommandRun RunCommand(const std::string& command);

// Starts program with args, stdout to /dev/null and stderr into the file
// errors; the process id, or -1.
int StartProcess(const std::string& program, const std::vector<std::string>& args, const std::string& errors);
// Waits for the process: its exit status, or -1 when it did not exit.
int WaitExitStatus(int pid);

// A child process that holds a lock on a file, as another program may, until
// the holder goes. held() tells whether the child took it.
class LockHolder {
 public:
  enum class Kind {
    kFlock,           // an exclusive flock
    kPosixWholeFile,  // a process-associated write lock from byte 0 to any end
    kOfdWholeFile,    // an open-file-description write lock from byte 0 to any end
  };
  LockHolder(const std::string& path, Kind kind);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  int pid_ = -1;
  int release_fd_ = -1;  // closing it lets the child go
  bool held_ = false;
};

// Bytes the process wrote so far (its write calls), from /proc; 0 when
// unknown.
uint64_t BytesWritten(int pid);

// Lower-case hex SHA-256 of the bytes (for comparing with the corpus reference).
std::string Sha256Hex(const Bytes& bytes);

// The names in dir (not below it), and every path below dir relative to it.
std::set<std::string> DirectoryNames(const std::filesystem::path& dir);
std::set<std::string> TreeNames(const std::filesystem::path& dir);

}  // namespace kvarc::testing

#include "kvarc.h"

namespace kvarc::testing {

// A host's handle: zero-filled, closed when the test is done with it.
struct Handle {
  Handle() { std::memset(&h, 0, sizeof h); }
  ~Handle() { kvArcCloseArch(&h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ArcHandle* operator->() { return &h; }
  ArcHandle* get() { return &h; }
  ArcHandle h;
};

// Every name find-first and find-next report.
std::vector<std::string> ListEntries(ArcHandle* h);

#ifndef _WIN32
// Whether this build's wide reading decodes the method kvArcExtWideMethods
// names so ("bzip2", "zstd", ...): the library-backed ones are optional.
bool WideMethodBuilt(std::string_view method);
#endif

// Copies a fixture into dir (under another name when given) and answers the copy's path.
std::string CopyFixture(std::string_view relative, const ScratchDir& dir, std::string_view as = {});

}  // namespace kvarc::testing
