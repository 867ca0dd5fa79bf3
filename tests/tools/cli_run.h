// Runs the kvarc command as a child process: arguments passed as they are
// (no shell), a working directory, standard output captured; or with its
// standard error on a pseudo-terminal, as a user at a terminal runs it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <string>
#include <vector>

namespace kvarc::testing {

struct CliResult {
  int exit_status = -1;  // -1 when the process ended by a signal
  int signal = 0;
  std::string out;
};

// In a child process: becomes the command, in cwd.
[[noreturn]] inline void Exec(const std::vector<std::string>& args, const std::string& cwd) {
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  std::vector<char*> argv;
  static std::string program = KVARC_CLI;
  argv.push_back(program.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// A started command whose standard output is read through a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& cwd, bool with_stderr) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(with_stderr ? fds[1] : null_fd, STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      Exec(args, cwd);
    }
    close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Child() {
    if (out_fd_ >= 0) close(out_fd_);
    if (pid_ > 0) Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until a whole line has arrived (or the output ends).
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_fd_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // No reader any more: the command's writes to standard output fail.
  void CloseOutput() {
    close(out_fd_);
    out_fd_ = -1;
  }
  CliResult Wait() {
    CliResult r;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

inline CliResult RunKvarc(const std::vector<std::string>& args, const std::string& cwd = {},
                    bool with_stderr = false) {
  Child child(args, cwd, with_stderr);
  std::string out = child.ReadAll();
  CliResult r = child.Wait();
  r.out = std::move(out);
  return r;
}

// What a run with standard error on a terminal gave: standard output (a
// pipe) and what the terminal received.
struct TerminalRun {
  int exit_status = -1;
  std::string out;
  std::string terminal;
};

inline TerminalRun RunKvarcOnTerminal(const std::vector<std::string>& args, const std::string& cwd = {}) {
  TerminalRun r;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  const std::string slave = ptsname(master);
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
    dup2(tty, STDERR_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(tty);
    close(fds[0]);
    close(fds[1]);
    close(master);
    Exec(args, cwd);
  }
  close(fds[1]);
  // Both until they end: the terminal's side reads EIO once the child has
  // closed it.
  pollfd polls[2] = {{fds[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.terminal};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (polls[k].fd < 0 || !(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(polls[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else {
        polls[k].fd = -1;
        --open_fds;
      }
    }
  }
  close(fds[0]);
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  return r;
}

}  // namespace kvarc::testing
