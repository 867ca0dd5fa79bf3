// The owner of temporary and partial files: nothing is left behind unless it
// was committed, and a commit never writes through what stands at the name.
// Every test runs with unnamed files (where the file system has them) and
// with named ones.
#include "host/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/test_support.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;
using host::TempFile;

// Takes temporary files through their life: made for a replacement, as an output, in a work
// directory or from a caller's file, then written, and finally committed, removed or dropped.
// Cleaning up happens when the TempFile is destroyed, so tests end its scope or reset it before
// they look at the directory. The parameterised fixture runs its tests twice, switching a
// process-wide setting between unnamed and named files. The plain tests at the end cover the
// names: which count as temporary, and what a reclaim may remove while an owner lives and after it
// is gone.
bool Write(TempFile& t, std::string_view text) {
  return t.file().Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class TempFileTest : public ::testing::TestWithParam<bool> {
 protected:
  // The setting belongs to the process, not to the fixture, so TearDown has to clear it or the
  // plain tests further down would inherit it.
  void SetUp() override { host::ForceNamedTempFilesForTesting(GetParam()); }
  void TearDown() override { host::ForceNamedTempFilesForTesting(false); }
  bool named() const { return GetParam(); }
  // gtest builds a new fixture object for each test, so each starts with an empty directory of its
  // own.
  ScratchDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Forms, TempFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Named" : "Unnamed";
                         });

TEST_P(TempFileTest, DroppedUncommittedLeavesNothing) {
  const std::string target = dir_.Sub("archive.zip");
  WriteFile(target, "old archive");
  const auto before = DirectoryNames(dir_.path());
  // make is a plain function pointer, which a lambda converts to only without captures; the
  // directory and target therefore come in as arguments.
  struct Case {
    const char* what;
    std::optional<TempFile> (*make)(const std::string& dir, const std::string& target);
    bool at_its_name;  // made under its final name, which was free
  };
  const Case cases[] = {
      {"replacement",
       [](const std::string& d, const std::string& t) { return TempFile::ForReplacement(d, t, "ZIP"); },
       false},
      {"output to a free name",
       [](const std::string&, const std::string& t) { return TempFile::ForOutput(t + ".out"); }, true},
      {"work copy", [](const std::string& d, const std::string&) { return TempFile::InDirectory(d, "HPX"); },
       false},
  };
  for (const Case& c : cases) {
    {
      // The inner block ends the life of the temporary, so the listing after it shows what
      // dropping left behind.
      auto t = c.make(dir_.path().string(), target);
      ASSERT_TRUE(t) << c.what;
      ASSERT_TRUE(Write(*t, std::string(100000, 'x'))) << c.what;
      const auto during = DirectoryNames(dir_.path());
      // Tested before named(), because an output at a free name is visible in both forms. For the
      // other kinds the form decides whether the directory gains an entry.
      if (c.at_its_name) {
        EXPECT_EQ(during.size(), before.size() + 1) << c.what;
        EXPECT_TRUE(fs::exists(target + ".out")) << c.what;
      } else if (named()) {
        ASSERT_EQ(during.size(), before.size() + 1) << c.what;
      } else {
        EXPECT_EQ(during, before) << c.what << ": an unnamed file is seen by nobody";
      }
    }
    EXPECT_EQ(DirectoryNames(dir_.path()), before) << c.what;
    EXPECT_EQ(ReadFile(target), ToBytes("old archive")) << c.what;
  }
}

TEST_P(TempFileTest, NamesTellTheirOwnerAndTheFilesArePrivate) {
  auto t = TempFile::InDirectory(dir_.path().string(), "HPX");
  ASSERT_TRUE(t);
  struct stat st {};
  if (named()) {
    const std::string name = fs::path(t->AccessPath()).filename().string();
    EXPECT_TRUE(host::IsTempName(name, "HPX")) << name;
    // The process id in the name is how a later clean-up can tell whose file it is.
    EXPECT_NE(name.find("." + std::to_string(getpid()) + ".TMP"), std::string::npos) << name;
    ASSERT_EQ(stat(t->AccessPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  } else {
    // An unnamed file has no entry in the directory, yet its access path must work for stat and
    // for a second open.
    ASSERT_EQ(stat(t->AccessPath().c_str(), &st), 0) << "the access path opens the unnamed file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The access path reads what was written.
  ASSERT_TRUE(Write(*t, "queued data"));
  host::File again = host::File::Open(t->AccessPath(), host::Access::kRead, host::Share::kReadWrite,
                                      host::Disposition::kOpenExisting);
  ASSERT_TRUE(again.IsOpen());
  uint8_t buf[32];
  // "queued data" is 11 bytes long, so ReadFull stops at the end of the file with a count below
  // the 32 asked for. The bytes are visible before any commit.
  EXPECT_EQ(again.ReadFull(buf), std::optional<size_t>(11));
}

TEST_P(TempFileTest, CommitReplacingKeepsTheTargetsPermissionBits) {
  const std::string target = dir_.Sub("target.uue");
  WriteFile(target, "old");
  // 0640 differs from the 0600 a work copy gets, so finding it after the commit shows that the
  // bits came from the old target.
  fs::permissions(target, fs::perms(0640));
  auto t = TempFile::ForReplacement(dir_.path().string(), target, "UUE");
  ASSERT_TRUE(t);
  ASSERT_TRUE(Write(*t, "new"));
  ASSERT_TRUE(t->CommitReplacing(target));
  EXPECT_TRUE(t->committed());
  // Destroying a committed file must not remove it from its new name, nor leave a second name
  // beside it.
  t.reset();
  EXPECT_EQ(ReadFile(target), ToBytes("new"));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"target.uue"});
}

TEST_P(TempFileTest, AReplacementWhoseDataCannotReachTheDiskIsNotCommitted) {
  const std::string target = dir_.Sub("target.zip");
  WriteFile(target, "old");
  {
    auto t = TempFile::ForReplacement(dir_.path().string(), target, "ZIP");
    ASSERT_TRUE(t);
    ASSERT_TRUE(Write(*t, "new"));
    // Armed only after the data was handed over, so the count begins with the writing that the
    // commit does itself.
    fault::Arm(fault::Op::kWrite, 1);  // the flush of the data
    // The failed commit leaves the temporary with its owner, and the end of the block then removes
    // it; the old target is never touched.
    EXPECT_FALSE(t->CommitReplacing(target));
    fault::Reset();
  }
  EXPECT_EQ(ReadFile(target), ToBytes("old"));
  EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"target.zip"});
}

TEST_P(TempFileTest, ReplacementsLieOnTheTargetsFileSystem) {
  // A work directory on another file system cannot take part in one rename.
  const fs::path other = "/dev/shm";
  if (!fs::is_directory(other) || host::SameFileSystem(other.string(), dir_.path().string())) {
    GTEST_SKIP() << "no second file system";
  }
  const std::string target = dir_.Sub("a.zip");
  WriteFile(target, "old");
  // The work directory offered lies on the other file system, and a rename cannot cross from one
  // to another. The temporary has to go beside the target instead.
  auto t = TempFile::ForReplacement(other.string(), target, "ZIP");
  ASSERT_TRUE(t);
  ASSERT_TRUE(Write(*t, "new"));
  // Only a named file has a parent directory to look at. For an unnamed one the commit below is
  // the evidence.
  if (named()) {
    EXPECT_EQ(fs::path(t->AccessPath()).parent_path(), dir_.path());
  }
  ASSERT_TRUE(t->CommitReplacing(target));
  EXPECT_EQ(ReadFile(target), ToBytes("new"));
}

TEST_P(TempFileTest, AWorkCopyCommitsToAnotherFileSystem) {
  // A decoded scratch copy in a work directory on one file system becomes an
  // output on another, with the times its writer gave it.
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm) || host::SameFileSystem(shm.string(), dir_.path().string())) {
    GTEST_SKIP() << "no second file system";
  }
  // /dev/shm is shared by the whole machine; the process id keeps test runs at the same time out
  // of each other's directory.
  const fs::path work = shm / ("kvarc-test-" + std::to_string(getpid()));
  fs::create_directory(work);
  const std::string target = dir_.Sub("out.bin");
  {
    auto t = TempFile::InDirectory(work.string(), "LHA");
    ASSERT_TRUE(t);
    ASSERT_TRUE(Write(*t, "decoded entry"));
    // Set before the commit. Here the commit has to copy the data, and the copy would carry the
    // current time unless this one were passed on.
    ASSERT_TRUE(t->file().SetTimes(1700000000));
    ASSERT_TRUE(t->CommitAsOutput(target, TempFile::Existing::kKeep));
  }
  // Checked first, as the remove that follows takes only an empty directory.
  EXPECT_TRUE(fs::is_empty(work));
  fs::remove(work);
  EXPECT_EQ(ReadFile(target), ToBytes("decoded entry"));
  EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"out.bin"});
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  // The copy keeps the private mode of the work file. An output made by ForOutput gets the mode of
  // a new file instead, as a later test shows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(TempFileTest, OutputsNeverWriteThroughWhatStandsAtTheName) {
  ScratchDir outside;
  const std::string secret = (outside.path() / "secret").string();
  // prepare puts something at the target name before the output is made; commits tells whether the
  // commit may then succeed.
  struct Case {
    const char* what;
    void (*prepare)(const std::string& target, const std::string& secret);
    TempFile::Existing existing;
    bool commits;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, TempFile::Existing::kReplace, true},
      {"a file", [](const std::string& t, const std::string&) { WriteFile(t, "stale"); },
       TempFile::Existing::kReplace, true},
      {"a link to a file", [](const std::string& t, const std::string& s) { fs::create_symlink(s, t); },
       TempFile::Existing::kReplace, true},
      {"a dangling link",
       [](const std::string& t, const std::string& s) { fs::create_symlink(s + ".new", t); },
       TempFile::Existing::kReplace, true},
      {"a directory", [](const std::string& t, const std::string&) { fs::create_directory(t); },
       TempFile::Existing::kReplace, false},
      {"a file, kept", [](const std::string& t, const std::string&) { WriteFile(t, "stale"); },
       TempFile::Existing::kKeep, false},
      {"nothing, kept", [](const std::string&, const std::string&) {}, TempFile::Existing::kKeep, true},
  };
  for (const Case& c : cases) {
    // Written anew for each row, so that damage done in one row is not reported again in the next.
    WriteFile(secret, "outside");
    const std::string target = dir_.Sub("out.bin");
    c.prepare(target, secret);
    const auto before = DirectoryNames(dir_.path());
    auto t = TempFile::ForOutput(target);
    ASSERT_TRUE(t) << c.what;
    ASSERT_TRUE(Write(*t, "entry data"));
    // With "nothing, kept" the output was made at the free name and already stands there. kKeep
    // must not take the output's own file for an existing one and refuse it.
    EXPECT_EQ(t->CommitAsOutput(target, c.existing), c.commits) << c.what;
    t.reset();
    EXPECT_EQ(ReadFile(secret), ToBytes("outside")) << c.what << ": the link was followed";
    EXPECT_FALSE(fs::exists(secret + ".new")) << c.what << ": the dangling link was followed";
    // One name remains whether or not the commit went through: the output, or what stood there
    // before. A further name would be a temporary left behind.
    EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"out.bin"}) << c.what;
    if (c.commits) {
      // A link at the name must itself be replaced; had the data gone through it, the link would
      // still be here.
      EXPECT_FALSE(fs::is_symlink(target)) << c.what;
      EXPECT_EQ(ReadFile(target), ToBytes("entry data")) << c.what;
    }
    // remove_all, because one row leaves a directory at the name.
    fs::remove_all(target);
  }
}

TEST_P(TempFileTest, OutputsGetTheModeOfANewFile) {
  // A new file starts from 0666, and 0666 without the bits of 027 is 0640.
  const mode_t old = umask(027);
  const std::string target = dir_.Sub("out.txt");
  auto t = TempFile::ForOutput(target);
  // Restored before the first assertion that could leave the test, since the mask belongs to the
  // process. The commit thus runs under the old mask, and 0640 shows that the mode was settled
  // when the file was made.
  umask(old);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->CommitAsOutput(target));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
}

TEST_P(TempFileTest, ADroppedOutputRemovesOnlyItsOwnFile) {
  // An output made at its free name goes when dropped, but not a file that
  // took the name meanwhile.
  const std::string target = dir_.Sub("out.bin");
  {
    auto t = TempFile::ForOutput(target);
    ASSERT_TRUE(t);
    ASSERT_TRUE(Write(*t, "half"));
    WriteFile(dir_.Sub("other"), "someone else's");
    // The rename puts a different file at the name the output was made under. Dropping the output
    // must therefore check which file stands there, not just that the name exists.
    fs::rename(dir_.Sub("other"), target);
  }
  EXPECT_EQ(ReadFile(target), ToBytes("someone else's"));
  fs::remove(target);
  { ASSERT_TRUE(TempFile::ForOutput(target)); }
  EXPECT_FALSE(fs::exists(target));
}

TEST_P(TempFileTest, AnOutputDoesNotReplaceAFileAnotherHandleHolds) {
  const std::string target = dir_.Sub("held.bin");
  WriteFile(target, "held");
  // The holder shares reading only, so replacing the file counts as a write that it refuses.
  host::File held =
      host::File::Open(target, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting);
  ASSERT_TRUE(held.IsOpen());
  auto t = TempFile::ForOutput(target);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->CommitAsOutput(target));
  held.Close();
  // The same object commits this time: a refused commit keeps the data and may be tried again.
  EXPECT_TRUE(t->CommitAsOutput(target)) << "once it is closed";
}

TEST_P(TempFileTest, ATakenOverFileGoesBackUnlessItWasUsed) {
  ScratchDir work;
  const std::string source = dir_.Sub("source.txt");
  for (bool used : {false, true}) {
    WriteFile(source, "caller's data");
    {
      auto t = TempFile::TakeOver(source, work.path().string(), "HPX");
      ASSERT_TRUE(t);
      EXPECT_FALSE(fs::exists(source)) << "the caller's file is gone";
      EXPECT_EQ(ReadFile(t->AccessPath()), ToBytes("caller's data"));
      // Remove uses the file up. Without it the destructor moves the file back to the name it was
      // taken from.
      if (used) t->Remove();
    }
    EXPECT_EQ(fs::exists(source), !used);
    if (!used) {
      EXPECT_EQ(ReadFile(source), ToBytes("caller's data"));
    }
    // Empty on both paths, whether the file went back or was removed.
    EXPECT_TRUE(DirectoryNames(work.path()).empty());
  }
  // A file that took the name meanwhile is never replaced: the taken file
  // then stays in the work directory, under a name no clean-up removes.
  WriteFile(source, "caller's data");
  {
    auto t = TempFile::TakeOver(source, work.path().string(), "HPX");
    ASSERT_TRUE(t);
    WriteFile(source, "a new file");
  }
  EXPECT_EQ(ReadFile(source), ToBytes("a new file"));
  // Asserted because the next line dereferences begin(), which an empty set does not allow.
  ASSERT_EQ(DirectoryNames(work.path()).size(), 1u);
  const std::string kept = *DirectoryNames(work.path()).begin();
  EXPECT_FALSE(host::IsTempName(kept, "HPX")) << kept << ": no clean-up may remove it";
  EXPECT_EQ(ReadFile(work.path() / kept), ToBytes("caller's data"));
}

TEST(Reclaim, OnlyWhatDeadOwnersLeftAndOnlyTheLibrarysNames) {
  ScratchDir dir;
  // Forces a name, so that the live temporary is an entry the reclaim comes across and has to
  // spare. An unnamed one would never be looked at.
  host::ForceNamedTempFilesForTesting(true);
  auto live = TempFile::InDirectory(dir.path().string(), "ZIP");
  host::ForceNamedTempFilesForTesting(false);
  ASSERT_TRUE(live);
  const std::string live_name = fs::path(live->AccessPath()).filename().string();
  const auto live_work = host::CreateWorkDirectory(dir.path().string());
  ASSERT_TRUE(live_work);
  // What a killed process leaves: named temporaries and a work directory
  // whose marks nobody holds any more.
  WriteFile(dir.path() / "ZIP0000ABCD.1.TMP", "a killed rewrite's archive");
  WriteFile(dir.path() / "KVO0000ABCD.1.TMP", "a killed extraction's output");
  fs::create_directory(dir.path() / "KVT0000ABCD.1.TMP");
  // The dead owner's directory goes with everything in it, including a temporary of the older form
  // that carries no process id.
  WriteFile(dir.path() / "KVT0000ABCD.1.TMP" / "HPX00001234.1.TMP", "a queued copy");
  WriteFile(dir.path() / "KVT0000ABCD.1.TMP" / "ZIP1234.TMP", "a temporary of the older form");
  fs::create_directory(dir.path() / "KVT0000ABCE.1.TMP");
  WriteFile(dir.path() / "KVT0000ABCE.1.TMP" / "HPX00001234.1.TMP", "a queued copy");
  // This file keeps the second dead directory in place: its temporary is removed, but the caller's
  // data must survive, and so must the directory holding it.
  WriteFile(dir.path() / "KVT0000ABCE.1.TMP" / "HPX00001234.1.KEPT", "a caller's file kept");
  // Not the library's, or not in the form that tells an owner: left alone.
  WriteFile(dir.path() / "ZIP1234.TMP", "a host's file");
  WriteFile(dir.path() / "notes.txt", "a host's file");
  // A link is left alone even though its name has the exact form of a dead owner's temporary.
  fs::create_symlink(dir.path() / "notes.txt", dir.path() / "UUE0000ABCD.1.TMP");

  host::ReclaimTemporaries(dir.path().string());
  // Three entries go: the ZIP and KVO files with an owner in their names, and the first dead
  // directory. ZIP1234.TMP stays here although the same form goes inside that directory, because
  // out here nothing tells who owns it.
  EXPECT_EQ(DirectoryNames(dir.path()),
            (std::set<std::string>{live_name, fs::path(*live_work).filename().string(), "KVT0000ABCE.1.TMP",
                                   "ZIP1234.TMP", "notes.txt", "UUE0000ABCD.1.TMP"}));
  EXPECT_EQ(DirectoryNames(dir.path() / "KVT0000ABCE.1.TMP"), std::set<std::string>{"HPX00001234.1.KEPT"});
  host::RemoveWorkDirectory(*live_work);
  EXPECT_FALSE(fs::exists(*live_work));
}

// Work trees belong to their owner whole: the owner's removal and a
// reclaim after its end take everything below, links removed and never
// followed; a tree whose owner lives is never reclaimed.
TEST(WorkTrees, RemovedWholeOnceTheirOwnerIsGone) {
  ScratchDir base;
  WriteFile(base.Sub("outside.txt"), "stays");
  // Each tree holds two traps, a link to a file outside and a link back up to base. A removal that
  // followed the second would reach outside.txt and the neighbouring trees.
  const auto fill = [&](const fs::path& tree) {
    fs::create_directories(tree / "a/b");
    WriteFile(tree / "a/b/entry.bin", "entry");
    fs::create_symlink(base.path() / "outside.txt", tree / "a/link");
    fs::create_directory_symlink(base.path(), tree / "a/b/up");
  };
  const std::optional<std::string> own = host::CreateWorkTree(base.path().string(), "tst.");
  ASSERT_TRUE(own);
  const std::string name = fs::path(*own).filename().string();
  EXPECT_TRUE(host::IsTempName(name, "tst.")) << name;
  EXPECT_NE(name.find("." + std::to_string(getpid()) + ".TMP"), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(stat(own->c_str(), &st), 0);
  // Open to the owner only, with the search bit that a directory needs.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fill(*own);
  // Held by this process: a reclaim leaves it, and the one of another prefix.
  const fs::path dead = base.path() / "tst.0000DEAD.4194305.TMP";
  const fs::path other = base.path() / "oth.0000DEAD.4194305.TMP";
  fill(dead);
  fill(other);
  // Of the three trees only dead matches both conditions, the prefix and an owner that is gone.
  host::ReclaimWorkTrees(base.path().string(), "tst.");
  EXPECT_TRUE(fs::exists(fs::path(*own) / "a/b/entry.bin"));
  // symlink_status does not follow links, so even a dangling link left at the name would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
  EXPECT_TRUE(fs::exists(other / "a/b/entry.bin"));
  // Only a tree of the prefix it names is removed by its owner.
  host::RemoveWorkTree(other.string(), "tst.");
  EXPECT_TRUE(fs::exists(other / "a/b/entry.bin"));
  host::RemoveWorkTree(*own, "tst.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(*own)));
  // Two trees with links to this file have been removed by now, one by the reclaim and one by its
  // owner.
  EXPECT_EQ(ReadFile(base.Sub("outside.txt")), ToBytes("stays"));
}

TEST(TempNames, TheFormsTheLibraryGives) {
  // The rows give the form: the prefix, one to eight upper-case hexadecimal digits, then .TMP. A
  // decimal owner may stand in between, but seven digits before it are refused where eight are
  // accepted.
  const struct {
    const char* name;
    bool ours;
  } names[] = {{"ZIP0.TMP", true},          {"ZIPABCDEF01.TMP", true},       {"ZIPABCDEF01.4711.TMP", true},
               {"ZIP.TMP", false},          {"ZIPabc.TMP", false},           {"ZIP123456789.TMP", false},
               {"ZIP12.tmp", false},        {"XZIP12.TMP", false},           {"ZIPABCDEF0.4711.TMP", false},
               {"ZIPABCDEF01..TMP", false}, {"ZIPABCDEF01.47x1.TMP", false}, {"ZIPABCDEF01.4711", false}};
  for (const auto& n : names) EXPECT_EQ(host::IsTempName(n.name, "ZIP"), n.ours) << n.name;
  // The prefix asked for has to match; the form alone is not enough.
  EXPECT_FALSE(host::IsTempName("ZIPABCDEF01.TMP", "UUE"));
}

}  // namespace
}  // namespace kvarc::testing
