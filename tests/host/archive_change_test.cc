// Changes of an archive: one at a time, each starting from the last one's
// result, the new file held as the caller's kept handle before it has the path.
#include "host/archive_change.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

using host::ArchiveChange;
using host::ChangeError;
using host::TempFile;

// Reads at most 64 bytes from the file's current position and cuts the string to the count really
// read. A failed read gives an empty string, so it shows up as a text mismatch in the caller's
// comparison. The position is not reset here, so a handle used before needs a Seek(0) first.
std::string ReadAll(host::File& f) {
  std::string text(64, '\0');
  const auto n = f.ReadFull(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  text.resize(n.value_or(0));
  return text;
}

// Short-circuiting keeps the order: Commit runs only after the temporary file exists and the text
// was written to it, and any earlier failure returns false with the path untouched. The TempFile
// ends with this function, so the caller keeps no handle on the new archive.
bool Replace(ArchiveChange& change, std::string_view text) {
  auto t = TempFile::ForReplacement("", change.path(), "ZIP");
  return t && t->file().Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) &&
         change.Commit(*t);
}

TEST(ArchiveChange, OneChangeAtATimeEachFromTheLastResult) {
  ScratchDir dir;
  const std::string path = dir.Sub("archive");
  WriteFile(path, "version 1");
  ChangeError error = ChangeError::kNone;
  auto first = ArchiveChange::Begin(path, &error);
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadAll(first->archive()), "version 1");
  // A second change while the first is under way: busy, nothing done.
  EXPECT_FALSE(ArchiveChange::Begin(path, &error));
  EXPECT_EQ(error, ChangeError::kBusy);
  ASSERT_TRUE(Replace(*first, "version 2"));
  // Once the first is committed the next one reads its result.
  auto second = ArchiveChange::Begin(path, &error);
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadAll(second->archive()), "version 2");
  // Ending the first change, already committed, must not free the archive for others, because the
  // second change has taken it over by now.
  first.reset();
  EXPECT_FALSE(ArchiveChange::Begin(path, &error)) << "the second still holds the archive";
  // No Commit came before this, so the path still holds "version 2", and the next Begin succeeds.
  // That Begin's result dies with its own statement and blocks nothing after it.
  second.reset();  // abandoned
  EXPECT_TRUE(ArchiveChange::Begin(path, &error));
  EXPECT_EQ(ReadFile(path), ToBytes("version 2"));
  EXPECT_FALSE(ArchiveChange::Begin(dir.Sub("missing"), &error));
  EXPECT_EQ(error, ChangeError::kFailed);
}

TEST(ArchiveChange, TheNewFileIsHeldAsTheKeptHandleWhenItTakesThePath) {
  ScratchDir dir;
  const std::string path = dir.Sub("archive");
  WriteFile(path, "old");
  ChangeError error = ChangeError::kNone;
  auto change = ArchiveChange::Begin(path, &error);
  ASSERT_TRUE(change);
  auto t = TempFile::ForReplacement("", path, "ZIP");
  ASSERT_TRUE(t);
  ASSERT_TRUE(change->Commit(*t, host::Access::kRead, host::Share::kRead));
  // The handle is moved out of the TempFile so that the test alone decides when it closes. The
  // change object stays in scope to the end, so the exclusive open after kept.Close() also shows
  // that a committed change no longer holds the path.
  host::File kept = std::move(t->file());
  host::FileError open_error = host::FileError::kNone;
  // Held for reading, writing refused to others: an exclusive open fails, a
  // reader that shares reading opens.
  EXPECT_FALSE(host::File::Open(path, host::Access::kReadWrite, host::Share::kNone,
                                host::Disposition::kOpenExisting, &open_error)
                   .IsOpen());
  EXPECT_EQ(open_error, host::FileError::kSharingViolation);
  EXPECT_TRUE(host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting)
                  .IsOpen());
  kept.Close();
  EXPECT_TRUE(host::File::Open(path, host::Access::kReadWrite, host::Share::kNone,
                               host::Disposition::kOpenExisting)
                  .IsOpen());
}

TEST(ArchiveChange, TheKeptHandleHoldsTheNewArchiveOrAfterAFailureTheOld) {
  ScratchDir dir;
  const std::string path = dir.Sub("archive");
  WriteFile(path, "old");
  // The failing round goes first because it needs "old" at the path; after the successful round
  // the file holds "new".
  for (const bool fails : {true, false}) {
    host::File kept =
        host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting);
    ASSERT_TRUE(kept.IsOpen());
    ChangeError error = ChangeError::kNone;
    auto change = ArchiveChange::Begin(path, &error);
    ASSERT_TRUE(change);
    auto t = TempFile::ForReplacement("", path, "ZIP");
    ASSERT_TRUE(t && t->file().Write(ToBytes("new")));
    // Armed only after Begin and the write, so the count starts at Commit and its first move is
    // the one that fails.
    if (fails) fault::Arm(fault::Op::kMove, 1);
    EXPECT_EQ(change->Commit(*t, host::Access::kRead, host::Share::kRead, kept), !fails);
    fault::Reset();
    ASSERT_TRUE(kept.IsOpen());
    // ReadAll starts at the current position, and nothing here fixes where Commit leaves it.
    ASSERT_TRUE(kept.Seek(0));
    EXPECT_EQ(ReadAll(kept), fails ? "old" : "new");
    EXPECT_EQ(ReadFile(path), ToBytes(fails ? "old" : "new"));
  }
}

}  // namespace
}  // namespace kvarc::testing
