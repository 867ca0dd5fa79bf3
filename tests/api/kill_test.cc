// A process killed in the middle of a rewrite leaves nothing that outlives it
// or that the next use of the library does not reclaim: with unnamed
// temporary files nothing at all but its (empty) work directory, with named
// ones its full-size temporaries, which the next process's use removes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "host/temp_file.h"
#include "kvarc.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

class KilledRewrite : public ::testing::TestWithParam<bool> {
 protected:
  bool named() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Forms, KilledRewrite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Named" : "Unnamed"; });

TEST_P(KilledRewrite, LeavesNothingTheNextUseDoesNotReclaim) {
  if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no per-process I/O counts";
  ScratchDir archive_dir, base;
  const std::string archive = CopyFixture("zip/infozip_level1.zip", archive_dir);
  const Bytes before = ReadFile(archive);
  // A replacement that does not compress: its rewrite takes a while.
  const std::string source = archive_dir.Sub("source.bin");
  {
    Bytes noise(16 << 20);
    std::mt19937 random(7);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    WriteFile(source, noise);
  }
  const auto archive_dir_before = TreeNames(archive_dir.path());

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    host::ForceNamedTempFilesForTesting(named());
    ArcHandle h;
    std::memset(&h, 0, sizeof h);
    kvArcSetWorkSpace(&h, base.path().c_str());
    kvArcUseHPQueues(&h, 1, 0);
    ArcFindData find{};
    find.entry_name = "notes.txt";
    if (!kvArcOpenArch(&h, 1, archive.c_str()) || !kvArcReplace(&h, &find, source.c_str())) _exit(2);
    // The queued copy is made; the rewrite starts now.
    const char go = 1;
    if (write(ready[1], &go, 1) != 1) _exit(2);
    kvArcFlushHPQueues(&h);
    _exit(3);  // not killed in time
  }
  close(ready[1]);
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  close(ready[0]);
  // Killed once the new archive has some of its bytes.
  const uint64_t at_start = BytesWritten(child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (BytesWritten(child) < at_start + (1 << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the rewrite ended before it was killed";

  EXPECT_EQ(ReadFile(archive), before);
  EXPECT_EQ(TreeNames(archive_dir.path()), archive_dir_before) << "nothing beside the archive";
  // What stays is the dead process's work directory: empty, or (named) with
  // its queued copy and its partial archive, the size of the source or more.
  const auto left = TreeNames(base.path());
  ASSERT_FALSE(left.empty());
  uint64_t bytes_left = 0;
  for (const auto& e : fs::recursive_directory_iterator(base.path())) {
    if (e.is_regular_file()) bytes_left += e.file_size();
  }
  if (named()) {
    EXPECT_EQ(left.size(), 3u);
    EXPECT_GT(bytes_left, uint64_t{16} << 20);
  } else {
    EXPECT_EQ(left.size(), 1u) << "only the empty work directory";
    EXPECT_EQ(bytes_left, 0u);
  }

  // The next use of the library in that place reclaims all of it.
  Handle next;
  kvArcSetWorkSpace(next.get(), base.path().c_str());
  EXPECT_EQ(TreeNames(base.path()), std::set<std::string>{fs::path(next->work_dir).filename().string()});
  kvArcCloseArch(next.get());
  EXPECT_TRUE(fs::is_empty(base.path()));
}

// A file the host names is written beside it and takes the name only when it
// is whole: a process killed in the middle of the extraction leaves nothing
// under that name (an entry extracted into a directory may be left partial).
TEST(KilledExtraction, ToAFileLeavesNothingUnderItsName) {
  if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no per-process I/O counts";
  ScratchDir dir, out;
  const std::string archive = CopyFixture("zip/infozip_level1.zip", dir);
  const std::string source = dir.Sub("source.bin");
  {
    Bytes noise(32 << 20);
    std::mt19937 random(11);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    WriteFile(source, noise);
    Handle h;
    ArcFindData find{};
    find.entry_name = "notes.txt";
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, archive.c_str()), 1u);
    ASSERT_EQ(kvArcReplace(h.get(), &find, source.c_str()), 1u);
  }
  const std::string target = out.Sub("target.bin");
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      host::ForceNamedTempFilesForTesting(named);
      ArcHandle h;
      std::memset(&h, 0, sizeof h);
      ArcFindData find{};
      find.entry_name = "notes.txt";
      if (!kvArcOpenArch(&h, 1, archive.c_str())) _exit(2);
      kvArcExtract2File(&h, &find, target.c_str());
      _exit(3);  // not killed in time
    }
    const uint64_t at_start = BytesWritten(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (BytesWritten(child) < at_start + (1 << 20) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the extraction ended before it was killed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
}

}  // namespace
}  // namespace kvarc::testing
