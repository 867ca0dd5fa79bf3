// Several processes changing one archive at once: every change that answers
// success is in the final archive, and every change that is not there
// answered a failure (16 while another change held the archive). Run with the
// kvarc command, one process per change, started together.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvarc.h"
#include "support/test_support.h"
#include "util/strings.h"

namespace kvarc::testing {
namespace {

// Starts the kvarc command with arguments, its error lines to errors.
pid_t Start(const std::vector<std::string>& args, const std::string& errors) {
  return StartProcess(KVARC_CLI, args, errors);
}

int ExitStatus(pid_t pid) { return WaitExitStatus(pid); }

TEST(Concurrency, NoChangeIsLostBetweenProcesses) {
  constexpr int kRounds = 100;
  // Each process deletes a different member; half of them queue the deletion
  // and carry it out at the close.
  const std::vector<std::string> members = {"notes.txt", "data.bin", "empty.txt", "UPPER/README.TXT"};
  std::map<int, int> exits;  // exit status -> count
  int lost = 0, phantom = 0, broken = 0, all_succeeded = 0, open_failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    ScratchDir dir;
    const std::string archive = CopyFixture("zip/infozip_level9.zip", dir);
    std::vector<pid_t> pids;
    for (size_t i = 0; i < members.size(); ++i) {
      std::vector<std::string> args;
      if (i % 2) args.emplace_back("--queue");
      args.insert(args.end(), {"delete", archive, members[i]});
      pids.push_back(Start(args, dir.Sub("errors" + std::to_string(i))));
      ASSERT_GT(pids.back(), 0);
    }
    std::vector<int> status;
    for (pid_t pid : pids) status.push_back(ExitStatus(pid));
    // A failure must be the change refused (16) or the open failing (for an
    // instant another process's open holds the archive without sharing, as a
    // host's own exclusive open may); never a change that failed half-way.
    for (size_t i = 0; i < members.size(); ++i) {
      if (status[i] == 0) continue;
      const Bytes error_bytes = ReadFile(dir.Sub("errors" + std::to_string(i)));
      const std::string error(error_bytes.begin(), error_bytes.end());
      const bool refused = status[i] == ARC_STATUS_READ_ONLY &&
                           (error.find("kvarc: delete ") == 0 || error.find("kvarc: flush ") == 0);
      const bool not_opened = error.find("kvarc: open ") == 0;
      if (not_opened) ++open_failures;
      EXPECT_TRUE(refused || not_opened) << error;
    }
    Handle h;
    if (kvArcOpenArch(h.get(), 1, archive.c_str()) != 1) {
      ++broken;
      continue;
    }
    const std::vector<std::string> names = ListEntries(h.get());
    const std::set<std::string> left(names.begin(), names.end());
    if (left.size() != names.size() || !left.count("docs/guide.txt")) ++broken;
    int succeeded = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      ++exits[status[i]];
      const bool gone = !left.count(LowerAsciiCopy(members[i]));
      if (status[i] == 0) ++succeeded;
      if (status[i] == 0 && !gone) ++lost;
      if (status[i] != 0 && gone) ++phantom;
    }
    if (succeeded == static_cast<int>(members.size())) ++all_succeeded;
  }
  std::string summary;
  for (const auto& [status, count] : exits) {
    summary += " exit " + std::to_string(status) + ": " + std::to_string(count) + ";";
  }
  std::printf(
      "%d rounds of %zu concurrent deletions:%s opens that failed: %d; rounds where all succeeded: %d; "
      "lost: %d; phantom: %d\n",
      kRounds, members.size(), summary.c_str(), open_failures, all_succeeded, lost, phantom);
  EXPECT_EQ(lost, 0) << "a change that answered success is not in the archive";
  EXPECT_EQ(phantom, 0) << "a change that answered failure was made";
  EXPECT_EQ(broken, 0) << "the archive was damaged";
}

}  // namespace
}  // namespace kvarc::testing
