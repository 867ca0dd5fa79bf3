// Open files under small positive numbers, as the platform run-time hands
// them to callers that keep integers rather than objects. One table serves the
// whole process: the LZ expansion service's handles and the low-level file
// numbers of the cabinet engines are numbers of this table.
//
// Numbers are handed out in increasing order (wrapping long before they could
// overflow), so a number that was closed is not soon given to another file: a
// stale number finds nothing rather than someone else's file. Each number is
// used by one thread at a time; the table itself may be used by any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/platform.h"

namespace kvarc::host {

// What a number stands for. Services that need more state per file derive
// from it and tell their own entries apart with Kind.
class NumberedFile {
 public:
  enum class Kind : uint8_t { kPlain, kLzExpand };

  explicit NumberedFile(Kind kind) : kind_(kind) {}
  virtual ~NumberedFile() = default;
  NumberedFile(const NumberedFile&) = delete;
  NumberedFile& operator=(const NumberedFile&) = delete;

  Kind kind() const { return kind_; }
  File file;

 private:
  Kind kind_;
};

// The first number handed out. Numbers below it are never files, so 0 and 1
// stay free for callers that give them another meaning.
inline constexpr int32_t kFirstFileNumber = 3;

// Takes the file and answers its number, or -1 when no number is free.
int32_t AddNumberedFile(std::unique_ptr<NumberedFile> file);
// The file of a number, or nullptr when the number is not open.
NumberedFile* FindNumberedFile(int32_t number);
// Takes the file out of the table (nullptr when the number is not open).
std::unique_ptr<NumberedFile> RemoveNumberedFile(int32_t number);

// ---- Low-level file functions over the table -------------------------------
//
// The platform run-time's integer-handle interface: open a path with the
// run-time's flag values, read, write, seek and close by number. Files opened
// here share reading and writing with every other handle.

inline constexpr int32_t kOpenReadOnly = 0x0000;
inline constexpr int32_t kOpenWriteOnly = 0x0001;
inline constexpr int32_t kOpenReadWrite = 0x0002;
inline constexpr int32_t kOpenAccessMask = 0x0003;
inline constexpr int32_t kOpenAppend = 0x0008;      // refused: no caller writes at the end
inline constexpr int32_t kOpenSequential = 0x0020;  // a hint; no effect
inline constexpr int32_t kOpenCreate = 0x0100;
inline constexpr int32_t kOpenTruncate = 0x0200;
inline constexpr int32_t kOpenExclusive = 0x0400;
inline constexpr int32_t kOpenBinary = 0x8000;      // files are always binary here
// Permission bits of the mode argument (read, write). Files are created with
// the platform's default permissions, whatever the mode says.
inline constexpr int32_t kPermissionRead = 0x0100;
inline constexpr int32_t kPermissionWrite = 0x0080;

enum class SeekOrigin : int32_t { kBegin = 0, kCurrent = 1, kEnd = 2 };

// The new file's number, or -1 when it could not be opened.
int32_t OpenFileNumber(const std::string& path, int32_t flags, int32_t mode);
// Bytes read (0 at the end of the file), or -1 when reading failed.
int32_t ReadFileNumber(int32_t number, std::span<uint8_t> dest);
// Bytes written (all of them), or -1 when writing failed.
int32_t WriteFileNumber(int32_t number, std::span<const uint8_t> bytes);
// The new position, or -1 when the number is not open or the position would
// lie before the file's start.
int64_t SeekFileNumber(int32_t number, int64_t offset, SeekOrigin origin);
// 0, or -1 when the number is not open.
int32_t CloseFileNumber(int32_t number);

}  // namespace kvarc::host
