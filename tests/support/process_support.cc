// The helpers of test_support.h that run other programs (POSIX only).
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "support/test_support.h"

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
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return run;
}

LockHolder::LockHolder(const std::string& path, Kind kind) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  // The lock is taken in a forked child because a process never conflicts with its own
  // process-associated locks, so one taken here would not hinder the test itself.
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // If the child kept this write end, its read below would never see the end of the pipe.
    close(release[1]);
    const int fd = open(path.c_str(), O_RDWR);
    bool locked = fd >= 0;
    if (locked && kind == Kind::kFlock) locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (locked && kind != Kind::kFlock) {
      // Zero-filling also clears l_pid, which F_OFD_SETLK requires to be 0.
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however far it grows
      locked = fcntl(fd, kind == Kind::kOfdWholeFile ? F_OFD_SETLK : F_SETLK, &fl) == 0;
    }
    const char answer = locked ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before it answers gives end of file on the
  // read below instead of a hang.
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  char answer = 'n';
  held_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
}

LockHolder::~LockHolder() {
  // Close first, then wait: the child exits only when its read sees the end of the pipe, and its
  // exit drops the lock.
  if (release_fd_ >= 0) close(release_fd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

int StartProcess(const std::string& program, const std::vector<std::string>& args, const std::string& errors) {
  std::string name = program;
  // posix_spawn wants non-const char pointers, so argv points into these copies, which must stay
  // unchanged until the spawn returns.
  std::vector<std::string> copies = args;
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

int WaitExitStatus(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

uint64_t BytesWritten(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    // The file holds pairs such as "wchar: 120"; if it cannot be opened, the loop ends at once and
    // the answer is 0.
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace kvarc::testing
