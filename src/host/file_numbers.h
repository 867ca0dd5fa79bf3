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

}  // namespace kvarc::host
