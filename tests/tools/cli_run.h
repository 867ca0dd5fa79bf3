// Runs the kvarc command as a child process: arguments passed as they are
// (no shell), a working directory, standard output captured.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kvarc::testing {

struct CliResult {
  int exit_status = -1;  // -1 when the process ended by a signal
  int signal = 0;
  std::string out;
};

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
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      static std::string program = KVARC_CLI;
      argv.push_back(program.data());
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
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

}  // namespace kvarc::testing
