// Opening, closing and the generic layer's argument and type rules.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "host/platform.h"
#include "kvarc.h"
#include "util/fault.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// Drives the archive calls against a raw ArcHandle and compares their return values with the
// fields they leave in it. Open, extract, delete and replace answer 1 or 0 and put the reason in
// the status field, while find-first and find-next return the status themselves. Most tests open a
// fixture in a fresh Handle, make one kind of call and then read the fields directly. The fault
// counters are shared by the whole process, so a test that arms one resets it before going on.
bool AllZero(const ArcHandle& h) {
  const auto* p = reinterpret_cast<const unsigned char*>(&h);
  for (size_t i = 0; i < sizeof h; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(Handle, StatusOfNullHandle) { EXPECT_EQ(kvArcGetCompStatus(nullptr), 0xFFFFFFFFu); }

// The handle is filled with 0x5A bytes first, so a write to any field would show in the byte
// comparison, even the storing of a zero. The call with 0 as its second argument counts as one
// with a missing argument.
TEST(Handle, OpenWithMissingArgumentsChangesNothing) {
  Handle h;
  std::memset(&h.h, 0x5A, sizeof h.h);
  ArcHandle before = h.h;
  const std::string path = Fixture("uue/data.uue");
  EXPECT_EQ(kvArcOpenArch(h.get(), 0, path.c_str()), 0u);
  EXPECT_EQ(kvArcOpenArch(h.get(), 1, nullptr), 0u);
  EXPECT_EQ(kvArcOpenArch(nullptr, 1, path.c_str()), 0u);
  EXPECT_EQ(std::memcmp(&before, &h.h, sizeof before), 0);
  // Back to all zero before the handle goes out of use, as pointer fields made of 0x5A bytes point
  // at nothing real.
  std::memset(&h.h, 0, sizeof h.h);
}

TEST(Handle, OpenFailuresReportTheirStatus) {
  struct Case {
    std::string path;
    uint32_t status;
    uint32_t type;
  };
  const Case cases[] = {
      {Fixture("detect/size149.zip"), ARC_STATUS_FILE_ERROR, ARC_TYPE_UNKNOWN},
      {"/nonexistent/file.uue", ARC_STATUS_FILE_ERROR, ARC_TYPE_UNKNOWN},
      {Fixture("detect/comment.zip"), ARC_STATUS_FILE_ERROR, ARC_TYPE_UNKNOWN},
  };
  // Each case gets its own handle, so the status and type read after the failure can only come
  // from that open.
  for (const Case& c : cases) {
    Handle h;
    EXPECT_EQ(kvArcOpenArch(h.get(), 1, c.path.c_str()), 0u) << c.path;
    EXPECT_EQ(kvArcGetCompStatus(h.get()), c.status) << c.path;
    EXPECT_EQ(h->archive_type, c.type) << c.path;
  }
}

TEST(Handle, OpenedSingleEntryFormatsKeepNoFile) {
  struct Case {
    const char* fixture;
    uint32_t type;
    bool has_context;
  };
  // Only the SZDD row expects no context. All three rows expect an entry list, so a missing
  // context does not mean that there is nothing to list.
  const Case cases[] = {
      {"szdd/notes.txt_", ARC_TYPE_SZDD, false},
      {"uue/data.uue", ARC_TYPE_UUE, true},
      {"uue/mail_crlf.txt", ARC_TYPE_UUE2, true},
  };
  for (const Case& c : cases) {
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u) << c.fixture;
    EXPECT_EQ(h->status, ARC_STATUS_OK);
    EXPECT_EQ(h->archive_type, c.type);
    EXPECT_EQ(h->archive_file, 0u) << "the types that keep no file hold 0";
    EXPECT_EQ(h->read_only, 0u);
    EXPECT_EQ(h->context != nullptr, c.has_context);
    EXPECT_NE(h->entry_list, nullptr);
    EXPECT_EQ(h->delete_queue, nullptr);
    EXPECT_STREQ(h->archive_path, Fixture(c.fixture).c_str());
  }
}

TEST(Handle, CloseZeroFillsAndASecondCloseIsHarmless) {
  Handle h;
  // Queued mode has to be on before the open for the queues to be made. With both queues and a
  // find behind it, the close has more to release than after a bare open.
  kvArcUseHPQueues(h.get(), 1, 0);
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("uue/data.uue").c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  EXPECT_NE(h->delete_queue, nullptr);
  EXPECT_NE(h->replace_queue, nullptr);
  kvArcCloseArch(h.get());
  EXPECT_TRUE(AllZero(h.h));
  // The second close gets a handle of nothing but zero bytes, the same state as one that was never
  // opened.
  kvArcCloseArch(h.get());
  EXPECT_TRUE(AllZero(h.h));
  // The handle can be opened again.
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("szdd/notes.txt_").c_str()), 1u);
}

// Counts the entries of /proc/self/fd, so it needs Linux. The iterator holds a descriptor of its
// own while it lists the directory, and that one is in every count. A single result is therefore
// too high, and only the comparison of two results means something.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(Handle, OpeningAnOpenHandleIsRefusedAndKeepsTheFirstOpen) {
  ScratchDir dir;
  const std::string zip = CopyFixture("zip/infozip_level1.zip", dir);
  const size_t descriptors = OpenDescriptors();
  {
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, zip.c_str()), 1u);
    // A plain copy of the struct, used only to compare pointer and handle values later. It owns
    // nothing and must not be closed, since it names the same objects as the open handle.
    const ArcHandle first = h.h;
    // The second open is tried with the same archive and with a file of another type, so the
    // refusal depends neither on the path nor on the format.
    for (const std::string& second : {zip, Fixture("uue/data.uue")}) {
      EXPECT_EQ(kvArcOpenArch(h.get(), 1, second.c_str()), 0u) << second;
      EXPECT_EQ(h->status, ARC_STATUS_BAD_ARGUMENT) << second;
      EXPECT_EQ(h->context, first.context);
      EXPECT_EQ(h->archive_file, first.archive_file);
      EXPECT_EQ(h->entry_list, first.entry_list);
      EXPECT_EQ(h->archive_type, first.archive_type);
      EXPECT_STREQ(h->archive_path, first.archive_path);
    }
    // Equal pointers alone would not show that the objects behind them still work, so the entries
    // are listed through the first open as well.
    EXPECT_EQ(ListEntries(h.get()), (std::vector<std::string>{"notes.txt", "data.bin"}));
  }
  // Checked after the inner scope, when the first handle is gone too. The count must be back at
  // its value from before any open.
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor leaked";
  // Nothing of the refused opens holds the archive: a new handle may change it.
  Handle again;
  ASSERT_EQ(kvArcOpenArch(again.get(), 1, zip.c_str()), 1u);
  EXPECT_EQ(again->status, ARC_STATUS_OK);
  EXPECT_EQ(again->read_only, 0u);
}

// Runs in two passes. The first open fails nothing and only counts its allocations; then the open
// is repeated once for each of them, with that one failing. If the clean open made 3 allocations,
// n would run through 1, 2 and 3, and every partly built state would be released once.
TEST(Handle, AFailedOpenReleasesWhatItBuilt) {
  const std::string zip = Fixture("zip/infozip_level1.zip");
  const size_t descriptors = OpenDescriptors();
  int allocations = 0;
  {
    Handle h;
    // Armed with 0, no allocation fails but they are still counted. The count has to be read
    // before the reset.
    fault::Arm(fault::Op::kAlloc, 0);
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, zip.c_str()), 1u);
    allocations = fault::Seen(fault::Op::kAlloc);
    fault::Reset();
  }
  // With a count of 0 the loop below would not run at all, and the test would pass without having
  // tried anything.
  ASSERT_GT(allocations, 0);
  for (int n = 1; n <= allocations; ++n) {
    Handle h;
    fault::Arm(fault::Op::kAlloc, n);
    EXPECT_EQ(kvArcOpenArch(h.get(), 1, zip.c_str()), 0u) << n;
    // Disarmed before the checks, so that neither they nor the second open below can meet the
    // injected failure.
    fault::Reset();
    EXPECT_EQ(h->status, ARC_STATUS_NO_MEMORY) << n;
    EXPECT_EQ(OpenDescriptors(), descriptors) << n << ": the archive file stayed open";
    // The handle holds nothing, so it may be opened again without a close.
    EXPECT_EQ(kvArcOpenArch(h.get(), 1, zip.c_str()), 1u) << n;
  }
}

TEST(Handle, QueuesExistOnlyWhenQueuedModeWasOnAtOpen) {
  Handle h;
  EXPECT_EQ(kvArcUseHPQueues(nullptr, 1, 0), 0u);
  EXPECT_EQ(kvArcUseHPQueues(h.get(), 0, 5), 0u) << "mode 0 answers the current mode";
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("uue/data.uue").c_str()), 1u);
  // Turning the mode on after the open is accepted and answers 1, yet both queues stay null,
  // because they are made by the open.
  EXPECT_EQ(kvArcUseHPQueues(h.get(), 1, 1), 1u);
  EXPECT_EQ(kvArcUseHPQueues(h.get(), 0, 0), 1u);
  // The 1 was stored by the call before. The last call passed 0 for it, but together with mode 0
  // that value is ignored.
  EXPECT_EQ(h->queued_source_handling, 1u) << "mode 0 changes nothing";
  EXPECT_EQ(h->delete_queue, nullptr);
  EXPECT_EQ(h->replace_queue, nullptr);
}

TEST(Handle, MissingArgumentsOfOperations) {
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("uue/data.uue").c_str()), 1u);
  ArcFindData find{};
  EXPECT_EQ(kvArcFindFirst(h.get(), nullptr), ARC_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(kvArcFindNext(nullptr, &find), ARC_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(h->status, ARC_STATUS_OK) << "find-first and find-next do not store 2";
  // The calls run in order while the array is being built, so all five are over before the first
  // result is checked. The status read after the loop is the one standing after the last of them.
  const struct {
    const char* what;
    uint32_t result;
  } calls[] = {
      {"extract", kvArcExtract(h.get(), nullptr, "/tmp")},
      {"extract dir", kvArcExtract(h.get(), &find, nullptr)},
      {"extract-to", kvArcExtract2File(h.get(), nullptr, "/tmp/x")},
      {"delete", kvArcDelete(h.get(), nullptr)},
      {"replace", kvArcReplace(h.get(), &find, nullptr)},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(c.result, 0u) << c.what;
  }
  EXPECT_EQ(h->status, ARC_STATUS_BAD_ARGUMENT);
  // Without a handle there is nowhere to store a status, so the 0 is the whole answer.
  EXPECT_EQ(kvArcExtract(nullptr, &find, "/tmp"), 0u);
  EXPECT_EQ(kvArcDelete(nullptr, &find), 0u);
}

TEST(Handle, TypesWithoutTheOperationAnswerUnsupported) {
  ScratchDir dir;
  Handle h;
  ArcFindData find{};
  find.entry_name = "x";
  for (uint32_t type : {uint32_t{ARC_TYPE_NONE}, uint32_t{ARC_TYPE_RESERVED}, uint32_t{ARC_TYPE_UNKNOWN}}) {
    // The type is written straight into a handle that was never opened, as no open that succeeds
    // in these tests yields one of these three types.
    h->archive_type = type;
    // Set back to OK before each operation. Otherwise the value left by the call before would
    // satisfy the next check.
    h->status = ARC_STATUS_OK;
    EXPECT_EQ(kvArcExtract(h.get(), &find, dir.path().c_str()), 0u);
    EXPECT_EQ(h->status, ARC_STATUS_UNSUPPORTED);
    h->status = ARC_STATUS_OK;
    EXPECT_EQ(kvArcDelete(h.get(), &find), 0u) << "nothing done is not success";
    EXPECT_EQ(h->status, ARC_STATUS_UNSUPPORTED);
    h->status = ARC_STATUS_OK;
    EXPECT_EQ(kvArcReplace(h.get(), &find, "/etc/hostname"), 0u);
    EXPECT_EQ(h->status, ARC_STATUS_UNSUPPORTED);
    EXPECT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_NO_ENTRY);
    EXPECT_EQ(kvArcFindNext(h.get(), &find), ARC_STATUS_NO_ENTRY);
  }
  // A refused operation must not leave the handle marked as busy.
  EXPECT_EQ(h->activity, ARC_ACTIVITY_IDLE);
}

TEST(Handle, ReadOnlyHandleRefusesChanges) {
  ScratchDir dir;
  const std::string path = CopyFixture("uue/data.uue", dir);
  const Bytes before = ReadFile(path);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  // Set by hand after a normal open. The archive is a writable copy and the entry name is one it
  // holds, so the flag is the only thing in the way of the change.
  h->read_only = 1;
  ArcFindData find{};
  find.entry_name = "data.bin";
  EXPECT_EQ(kvArcDelete(h.get(), &find), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_READ_ONLY);
  EXPECT_EQ(kvArcReplace(h.get(), &find, Fixture("uue/notes.txt").c_str()), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_READ_ONLY);
  EXPECT_EQ(ReadFile(path), before);
}

// The entry is first extracted under its own name into the target's directory and then moved. For
// the target renamed.bin, data.bin is written beside it and renamed, so afterwards data.bin must
// be gone.
TEST(Handle, ExtractToFileMovesTheWrittenFile) {
  ScratchDir dir;
  const Bytes expected = ReadFile(Fixture("uue/data.bin"));
  struct Case {
    std::string target;
    bool ok;
  };
  // The cases share one directory and the order matters. The last one leaves a real data.bin
  // behind, which would break the check for a stray file in any case after it.
  const Case cases[] = {
      {dir.Sub("renamed.bin"), true},
      {dir.Sub("missing/sub/x.bin"), false},  // the extraction itself fails
      {dir.Sub("a_directory"), false},       // the move fails: nothing is left behind
      {dir.Sub("data.bin"), true},           // the entry's own name: no rename
  };
  // The table holds only path strings, so making the directory here is early enough. It turns the
  // third target into something a file cannot be moved onto.
  fs::create_directory(dir.Sub("a_directory"));
  for (const Case& c : cases) {
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("uue/data.uue").c_str()), 1u);
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
    EXPECT_EQ(kvArcExtract2File(h.get(), &find, c.target.c_str()), c.ok ? 1u : 0u) << c.target;
    if (c.ok) {
      EXPECT_EQ(ReadFile(c.target), expected);
    } else {
      EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
    }
    // Skipped when the target is data.bin itself, since the file found there is the wanted result.
    if (c.target != dir.Sub("data.bin")) {
      EXPECT_FALSE(fs::exists(dir.Sub("data.bin"))) << "the extracted file moved or was removed";
    }
  }
}

TEST(Handle, ExtractToFileReplacesAnExistingFileAndLeavesNoStrayCopy) {
  ScratchDir dir;
  fs::create_directory(dir.Sub("out"));
  // The old content differs from the entry's data, so a move that did not happen would show in the
  // comparison.
  WriteFile(dir.Sub("out/target.bin"), "stale content");
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("uue/data.uue").c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  ASSERT_EQ(kvArcExtract2File(h.get(), &find, dir.Sub("out/target.bin").c_str()), 1u);
  EXPECT_EQ(ReadFile(dir.Sub("out/target.bin")), ReadFile(Fixture("uue/data.bin")));
  EXPECT_FALSE(fs::exists(dir.Sub("out/data.bin")));
}

}  // namespace
}  // namespace kvarc::testing
