// What the scan needs from the system beyond the library and the C++
// standard library: a private directory, a cap on the size of every file the
// process writes, signals turned into a flag, and whether stderr is a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvarc::cli::platform {

// A fresh directory only this user can enter (mode 0700) in base, or in
// TMPDIR (else /tmp) when base is empty: "kvs.<8 hex digits>.<process
// id>.TMP", marked as this process's while it lives. Those that scans killed
// before they could remove theirs, and whose process is gone, are removed
// from there first; one of a live process never is.
std::optional<std::string> MakePrivateDirectory(const std::string& base);
// Removes a directory MakePrivateDirectory made and everything below it.
void RemovePrivateDirectory(const std::string& dir) noexcept;
// A private directory as MakePrivateDirectory makes one, in a file system
// held in memory (/dev/shm where it is a tmpfs), so that files written and
// removed there never reach a disk; nothing where the system has none. What
// scans killed before they could remove theirs is reclaimed there too.
std::optional<std::string> MakeMemoryDirectory();

// Makes dir (absolute) the temporary directory of the process (TMPDIR), for
// the library too. Before any thread starts.
bool SetTemporaryDirectory(const std::string& dir);

// Removes path and everything below it; links are removed, not followed.
void RemoveTree(const std::string& path) noexcept;

// A symbolic link at link to target (made absolute), for a file whose path is
// longer than the library takes.
bool MakeAlias(const std::string& target, const std::string& link);

// Why the file at path cannot be read as detection reads it (opened, its
// first and last bytes read): the system's reason; nothing when it can.
std::optional<std::string> ReadFailure(const std::string& path);

bool StderrIsTerminal();
bool StdoutIsTerminal();

// Caps the size of every file the process writes at bytes: a write past the
// cap fails (the library then reports the extraction as failed and removes
// its output), and the thread that made it finds FileCapReached() true.
// Regular files on stdout and stderr stay writable past the cap: their output
// then goes through a process that copies it, started here.
void CapFileSize(uint64_t bytes);
// Moves the cap set by CapFileSize (never above a cap the process was given).
void SetFileCap(uint64_t bytes);
void ClearFileCapReached();
bool FileCapReached();
// Flushes and ends the copying process, if one was started.
void FinishOutput();

// Termination signals (SIGINT, SIGTERM, SIGHUP) are held for WaitForSignal
// from here on, in every thread started after the call; a closed stdout
// (SIGPIPE) becomes a failed write instead of the end of the process.
void HoldSignals();
// The signal that arrived within timeout_ms, or 0 (also when Wake ended the wait).
int WaitForSignal(int timeout_ms);
// Ends a WaitForSignal under way (or the next one) early.
void Wake();
// Ends the process by signal as if it had not been held.
[[noreturn]] void DieBy(int signal);

}  // namespace kvarc::cli::platform
