// Internal to the Win32 backend of the platform layer: what its source files
// share. Nothing outside src/host includes this header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN 1
#endif
#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>

// Win32 macros that would rename the platform layer's own functions.
#undef CreateDirectory
#undef RemoveDirectory
#undef DeleteFile
#undef MoveFile

#include <optional>
#include <string>

#include "host/backend.h"
#include "host/platform.h"

namespace kvarc::host::win32 {

inline HANDLE ToHandle(NativeHandle value) { return reinterpret_cast<HANDLE>(value); }
inline NativeHandle FromHandle(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }
inline HANDLE HandleOf(const File& f) { return ToHandle(FileAccess::Native(f)); }

// The one place where a Win32 error becomes an error code of the library.
FileError ErrorFromLastError(DWORD error);

// CreateFileA's access and share flags for the library's modes.
DWORD AccessFlags(Access access);
DWORD ShareFlags(Share share);

// Seconds since 1970 (UTC) from and to a FILETIME.
int64_t UnixFromFileTime(const FILETIME& ft);
FILETIME FileTimeFromUnix(int64_t unix_seconds);

// A handle that asks for nothing but the file's attributes: it opens files
// and directories alike, and conflicts with no share mode.
HANDLE OpenForAttributes(const std::string& path);

// The id (volume serial number, file index) of an open handle.
std::optional<FileId> FileIdOf(HANDLE handle);
// The id of what a path names now (a file or a directory).
std::optional<FileId> FileIdOfPath(const std::string& path);

// Whether a process of that id is still running (when in doubt: yes).
bool ProcessRuns(uint32_t pid);

// Called at process attach and detach (the DLL's entry point).
void ProcessAttach();
void ProcessDetach();

}  // namespace kvarc::host::win32
