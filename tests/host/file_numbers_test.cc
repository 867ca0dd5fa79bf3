// The low-level file functions by number, and the one table they share with
// the LZ expansion service.
#include <gtest/gtest.h>

#include "host/file_numbers.h"
#include "host/lz_expand.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

using namespace kvarc::host;

// Each case gets a fresh directory, so the only file present is the one its exists field asks for.
// The refused opens over an existing file also check that "old" survives: a refusal must come
// before anything is truncated.
TEST(FileNumbers, OpenFlagsChooseBetweenExistingNewAndTruncated) {
  struct Case {
    const char* what;
    bool exists;
    int32_t flags;
    bool opens;
    const char* contents_after;  // nullptr: no file afterwards
  };
  const Case cases[] = {
      {"read an existing file", true, kOpenReadOnly | kOpenBinary, true, "old"},
      {"read an absent file", false, kOpenReadOnly | kOpenBinary, false, nullptr},
      {"create and truncate", true, kOpenWriteOnly | kOpenCreate | kOpenTruncate, true, ""},
      {"create when absent", false, kOpenWriteOnly | kOpenCreate | kOpenTruncate, true, ""},
      {"create, keeping what is there", true, kOpenReadWrite | kOpenCreate, true, "old"},
      {"create exclusively over a file", true, kOpenReadWrite | kOpenCreate | kOpenExclusive, false, "old"},
      {"create exclusively", false, kOpenReadWrite | kOpenCreate | kOpenExclusive, true, ""},
      {"append is refused", true, kOpenWriteOnly | kOpenAppend, false, "old"},
      {"an access value of 3 is refused", true, 3, false, "old"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.Sub("file");
    if (c.exists) WriteFile(path, "old");
    const int32_t n = OpenFileNumber(path, c.flags, kPermissionRead | kPermissionWrite);
    // Together the two checks leave no middle ground: a result is negative on failure or at least
    // kFirstFileNumber on success. A number from 0 to just below kFirstFileNumber fails one of
    // them whichever outcome the case expects.
    EXPECT_EQ(n >= kFirstFileNumber, c.opens) << c.what;
    EXPECT_EQ(n < 0, !c.opens) << c.what;
    if (n >= 0) {
      EXPECT_EQ(CloseFileNumber(n), 0);
    }
    EXPECT_EQ(FileExists(path), c.contents_after != nullptr) << c.what;
    if (c.contents_after) {
      EXPECT_EQ(ReadFile(path), ToBytes(c.contents_after)) << c.what;
    }
  }
}

TEST(FileNumbers, ReadWriteSeekAndClose) {
  ScratchDir dir;
  const std::string path = dir.Sub("file");
  const int32_t n = OpenFileNumber(path, kOpenReadWrite | kOpenCreate | kOpenTruncate, 0);
  ASSERT_GE(n, kFirstFileNumber);
  const Bytes data = ToBytes("0123456789");
  EXPECT_EQ(WriteFileNumber(n, data), 10);
  // The file is 10 bytes long, so 4 back from the end is offset 6. The 8-byte read that follows
  // gets only "6789" and returns 4: a short read is a count, not an error.
  EXPECT_EQ(SeekFileNumber(n, -4, SeekOrigin::kEnd), 6);
  uint8_t buf[8];
  EXPECT_EQ(ReadFileNumber(n, buf), 4);
  EXPECT_EQ(buf[0], '6');
  EXPECT_EQ(ReadFileNumber(n, buf), 0);  // at the end
  // The reads left the position at 10, and 10 - 3 = 7.
  EXPECT_EQ(SeekFileNumber(n, -3, SeekOrigin::kCurrent), 7);
  EXPECT_EQ(SeekFileNumber(n, 2, SeekOrigin::kBegin), 2);
  EXPECT_EQ(SeekFileNumber(n, -3, SeekOrigin::kBegin), -1);  // before the start
  EXPECT_EQ(SeekFileNumber(n, 0, static_cast<SeekOrigin>(7)), -1);
  EXPECT_EQ(CloseFileNumber(n), 0);
  // A closed number is no file any more.
  EXPECT_EQ(ReadFileNumber(n, buf), -1);
  EXPECT_EQ(WriteFileNumber(n, data), -1);
  EXPECT_EQ(SeekFileNumber(n, 0, SeekOrigin::kBegin), -1);
  EXPECT_EQ(CloseFileNumber(n), -1);
  // A closed number is not handed out again at once.
  const int32_t again = OpenFileNumber(path, kOpenReadOnly, 0);
  // If the number came back at once, a stale copy of it would reach the newly opened file.
  EXPECT_NE(again, n);
  EXPECT_EQ(CloseFileNumber(again), 0);
}

TEST(FileNumbers, LzHandlesAndPlainNumbersDoNotServeForEachOther) {
  ScratchDir dir;
  const std::string path = dir.Sub("plain");
  WriteFile(path, "text");
  // Both opens name the same file and stay open together, so the numbers differ by table entry and
  // not by path.
  const int32_t lz = LzOpenFile(path, LzOpenMode::kRead);
  const int32_t plain = OpenFileNumber(path, kOpenReadOnly, 0);
  ASSERT_GE(lz, kFirstFileNumber);
  ASSERT_GE(plain, kFirstFileNumber);
  EXPECT_NE(lz, plain);
  uint8_t buf[4];
  EXPECT_EQ(ReadFileNumber(lz, buf), -1);
  EXPECT_EQ(CloseFileNumber(lz), -1);
  const int32_t out = LzOpenFile(dir.Sub("out"), LzOpenMode::kCreate);
  // The output handle is a valid LZ handle, so the error can only concern the input, which is a
  // plain number.
  EXPECT_EQ(LzCopy(plain, out), kLzErrorBadInHandle);
  LzClose(plain);  // not an LZ handle: stays open
  // Four bytes is the whole of "text", so this shows that the number is still open and also that
  // the refused LzCopy read nothing from it.
  EXPECT_EQ(ReadFileNumber(plain, buf), 4);
  EXPECT_EQ(CloseFileNumber(plain), 0);
  LzClose(out);
  LzClose(lz);
}

}  // namespace
}  // namespace kvarc::testing
