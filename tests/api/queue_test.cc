// The library's copies of queued replacement sources: private while queued,
// and gone once the handle closes, whatever became of the flush.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/host_list.h"
#include "kvarc.h"
#include "api/temp_dir_env.h"
#include "support/test_support.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// Copies go to the platform's temporary directory when no work directory was set.
using QueueCopies = TempDirEnv;

TEST_F(QueueCopies, ArePrivateAndGoneAfterAFailedFlush) {
  const ScratchDir& dir = other_;
  const std::string archive = CopyFixture("zip/infozip_level1.zip", dir);
  const Bytes before = ReadFile(archive);
  const std::string source = dir.Sub("source.txt");
  WriteFile(source, "replacement data");
  fs::permissions(source, fs::perms(0644));
  Handle h;
  kvArcUseHPQueues(h.get(), 1, /*source_handling=*/0);
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, archive.c_str()), 1u);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  ASSERT_EQ(kvArcReplace(h.get(), &find, source.c_str()), 1u);

  // The queued text names the copy first.
  const host::ListItem* item = host::ListGetAt(h->replace_queue, 0);
  ASSERT_NE(item, nullptr);
  const std::string text = item->text;
  const std::string copy = text.substr(0, text.find(','));
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a copy is private, whatever the source's mode";

  fault::Arm(fault::Op::kMove, 1);  // the rewrite cannot take the archive's place
  kvArcFlushHPQueues(h.get());
  fault::Reset();
  EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
  EXPECT_EQ(ReadFile(archive), before);
  kvArcCloseArch(h.get());
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a copy stayed in the temporary directory";
  EXPECT_EQ(ReadFile(source), ToBytes("replacement data"));
}

}  // namespace
}  // namespace kvarc::testing
