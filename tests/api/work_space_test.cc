// The work directory: where it is made, and what the close removes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kvarc.h"
#include "api/temp_dir_env.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// Follows the handle's work_dir field from kvArcSetWorkSpace, which makes a directory and stores
// its path, to the close, which removes it. The base class points TMPDIR at tmp_, so a directory
// made by default or as a fallback turns up there, while other_ plays the part of a place the host
// chose. Several tests put files into the work directory between the two calls, to see which of
// them the close takes away.
class WorkSpaceTest : public TempDirEnv {
 protected:
  size_t EntriesIn(const fs::path& p) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
  }
};

TEST_F(WorkSpaceTest, EmptyDirectoryMakesAPrivateDirectoryInTheTemporaryDirectory) {
  Handle h;
  kvArcSetWorkSpace(h.get(), "");
  // Copied out now, because the close fills the handle with zeros and the path would be lost.
  const fs::path work = h->work_dir;
  EXPECT_EQ(work.parent_path(), tmp_.path());
  EXPECT_EQ(work.filename().string().substr(0, 3), "KVT");
  struct stat st {};
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u) << "no file is left beside the directory";
  kvArcCloseArch(h.get());
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
}

TEST_F(WorkSpaceTest, NullDirectoryCountsAsEmpty) {
  Handle h;
  kvArcSetWorkSpace(h.get(), nullptr);
  EXPECT_EQ(fs::path(h->work_dir).parent_path(), tmp_.path());
  // There is no result to check; the call only has to return.
  kvArcSetWorkSpace(nullptr, "");
}

// Just the last part of the path is missing, so it can be created. It then stays after the close,
// and only the directory made inside it goes.
TEST_F(WorkSpaceTest, MissingDirectoryIsCreatedAndOnlyTheInnerOneRemoved) {
  const std::string base = other_.Sub("new_base");
  Handle h;
  kvArcSetWorkSpace(h.get(), base.c_str());
  EXPECT_EQ(fs::path(h->work_dir).parent_path(), fs::path(base));
  kvArcCloseArch(h.get());
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_EQ(EntriesIn(base), 0u);
}

TEST_F(WorkSpaceTest, UncreatableDirectoryFallsBackToTheTemporaryDirectory) {
  Handle h;
  // Here the parents are missing as well, so creating the last part alone cannot succeed.
  kvArcSetWorkSpace(h.get(), other_.Sub("no/such/parent").c_str());
  EXPECT_EQ(fs::path(h->work_dir).parent_path(), tmp_.path());
}

TEST_F(WorkSpaceTest, CloseRemovesOnlyTheLibrarysTemporaryFiles) {
  Handle h;
  kvArcSetWorkSpace(h.get(), other_.path().c_str());
  const fs::path work = h->work_dir;
  WriteFile(work / "ZIP1A2B.TMP", "temporary archive");
  WriteFile(work / "UUE00FF.TMP", "temporary text");
  WriteFile(work / "keep.txt", "a host's file");
  WriteFile(work / "ZIPNOTHEX.TMP", "not of the library's form");
  WriteFile(other_.path() / "outside.txt", "outside");
  fs::create_symlink(other_.path() / "outside.txt", work / "HPX1234.TMP");
  kvArcCloseArch(h.get());
  EXPECT_TRUE(fs::exists(work / "keep.txt"));
  EXPECT_TRUE(fs::exists(work / "ZIPNOTHEX.TMP"));
  EXPECT_FALSE(fs::exists(work / "ZIP1A2B.TMP"));
  EXPECT_FALSE(fs::exists(work / "UUE00FF.TMP"));
  EXPECT_TRUE(fs::is_symlink(work / "HPX1234.TMP")) << "never through a link";
  EXPECT_EQ(ReadFile(other_.path() / "outside.txt"), ToBytes("outside"));
}

TEST_F(WorkSpaceTest, CloseLeavesDirectoriesTheLibraryDidNotMake) {
  fs::create_directory(other_.Sub("plain"));
  // Both names fit the form of the library's temporary files, so only the directory they lie in
  // can save them from the close.
  WriteFile(other_.path() / "plain" / "ZIP1234.TMP", "host data");
  WriteFile(tmp_.path() / "ZIP5678.TMP", "host data");
  for (const std::string& dir : {other_.Sub("plain"), tmp_.path().string()}) {
    Handle h;
    ASSERT_LT(dir.size(), sizeof h->work_dir);
    // Written by hand, as if the library had made this directory. The size check above leaves room
    // for the closing zero.
    std::strcpy(h->work_dir, dir.c_str());
    kvArcCloseArch(h.get());
    EXPECT_TRUE(fs::is_directory(dir));
  }
  EXPECT_TRUE(fs::exists(other_.path() / "plain" / "ZIP1234.TMP"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "ZIP5678.TMP"));
}

TEST_F(WorkSpaceTest, CallingAgainForgetsThePreviousDirectory) {
  Handle h;
  kvArcSetWorkSpace(h.get(), "");
  const fs::path first = h->work_dir;
  kvArcSetWorkSpace(h.get(), "");
  const fs::path second = h->work_dir;
  EXPECT_NE(first, second);
  kvArcCloseArch(h.get());
  // The handle holds a single path, so the close knows only the second directory and the first one
  // stays on disk.
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace kvarc::testing
