// The helpers of test_support.h that run other programs (POSIX only).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "support/test_support.h"

// POSIX leaves this declaration to the program. StartProcess passes it on so that the child gets
// the test's own environment.
extern char** environ;

namespace kvarc::testing {

CommandRun RunCommand(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  CommandRun run;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  const int rc = pclose(p);
  // The exit code is that of the shell popen starts, so an unknown command gives 127. An end by
  // signal gives -1.
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return run;
}

int StartProcess(const std::string& program, const std::vector<std::string>& args, const std::string& errors) {
  std::string name = program;
  std::vector<std::string> copies = args;
  // These pointers lead into name and copies, so neither may change or go away before the spawn.
  std::vector<char*> argv{name.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps the child, so a second call for the same pid gives -1, as does an end by signal.
int WaitExitStatus(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Call this before WaitExitStatus: a reaped process has no entry under /proc, and the result is
// then 0.
uint64_t BytesWritten(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace kvarc::testing
