// The close releases everything whatever fails inside it, and no failure
// loses a caller's file that a queued replacement moved away.
#include <gtest/gtest.h>

#include <filesystem>

#include "kvarc.h"
#include "support/test_support.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool AllZero(const ArcHandle& h) {
  const auto* p = reinterpret_cast<const unsigned char*>(&h);
  for (size_t i = 0; i < sizeof h; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A ZIP archive opened in queued mode with a moved replacement and a deletion
// waiting, and a work directory.
struct Queued {
  Queued() {
    archive = CopyFixture("zip/infozip_level9.zip", dir);
    original = ReadFile(archive);
    source = dir.Sub("caller's source.txt");
    WriteFile(source, kSourceData);
    descriptors = OpenDescriptors();
    std::memset(&h, 0, sizeof h);
    kvArcSetWorkSpace(&h, dir.path().c_str());
    work = h.work_dir;
    kvArcUseHPQueues(&h, 1, /*source_handling=*/1);
    ok = kvArcOpenArch(&h, 1, archive.c_str()) == 1;
    ArcFindData find{};
    find.entry_name = "notes.txt";
    ok = ok && kvArcReplace(&h, &find, source.c_str()) == 1;
    find.entry_name = "data.bin";
    ok = ok && kvArcDelete(&h, &find) == 1;
    ok = ok && !fs::exists(source);
  }
  ~Queued() { kvArcCloseArch(&h); }

  // The caller's data is either in the archive or back in the caller's file.
  void ExpectNothingLost(const std::string& what) {
    const bool back = fs::exists(source);
    if (back) {
      EXPECT_EQ(ReadFile(source), ToBytes(kSourceData)) << what;
    } else {
      Handle check;
      ASSERT_EQ(kvArcOpenArch(check.get(), 1, archive.c_str()), 1u) << what;
      ScratchDir out;
      ArcFindData find{};
      find.entry_name = "notes.txt";
      ASSERT_EQ(kvArcExtract2File(check.get(), &find, out.Sub("x").c_str()), 1u) << what;
      EXPECT_EQ(ReadFile(out.Sub("x")), ToBytes(kSourceData)) << what;
    }
  }

  static constexpr std::string_view kSourceData = "the caller's new data";
  ScratchDir dir;
  std::string archive, source;
  fs::path work;
  Bytes original;
  size_t descriptors = 0;
  ArcHandle h;
  bool ok = false;
};

// Runs the step with the Nth heap allocation in it failing, for every N it
// makes.
template <class Check>
void EveryAllocationFailure(const char* what, void (*step)(ArcHandle*), Check check) {
  int count = 0;
  {
    Queued q;
    ASSERT_TRUE(q.ok);
    fault::Arm(fault::Op::kHeap, 0);
    step(&q.h);
    count = fault::Seen(fault::Op::kHeap);
    fault::Reset();
  }
  ASSERT_GT(count, 0) << what;
  for (int n = 1; n <= count; ++n) {
    Queued q;
    ASSERT_TRUE(q.ok);
    fault::Arm(fault::Op::kHeap, n);
    step(&q.h);
    fault::Reset();
    check(q, std::string(what) + ", allocation " + std::to_string(n) + " of " + std::to_string(count));
  }
}

TEST(CloseFaults, AnAllocationFailureInTheCloseStillReleasesEverything) {
  EveryAllocationFailure("close", kvArcCloseArch, [](Queued& q, const std::string& what) {
    EXPECT_TRUE(AllZero(q.h)) << what;
    EXPECT_EQ(OpenDescriptors(), q.descriptors) << what << ": a descriptor stayed open";
    q.ExpectNothingLost(what);
    EXPECT_FALSE(fs::exists(q.work)) << what << ": the work directory stayed";
    const Bytes now = ReadFile(q.archive);
    if (now != q.original) {
      EXPECT_FALSE(fs::exists(q.source)) << what << ": the archive changed, yet the file came back";
    }
  });
}

TEST(CloseFaults, AnAllocationFailureInAFlushLosesNothing) {
  EveryAllocationFailure("flush", kvArcFlushHPQueues, [](Queued& q, const std::string& what) {
    kvArcCloseArch(&q.h);
    EXPECT_EQ(OpenDescriptors(), q.descriptors) << what;
    q.ExpectNothingLost(what);
    EXPECT_FALSE(fs::exists(q.work)) << what << ": the work directory stayed";
  });
}

}  // namespace
}  // namespace kvarc::testing
