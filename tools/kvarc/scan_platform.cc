// POSIX implementation of the scan's system needs.
#include "scan_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/temp_file.h"

namespace kvarc::cli::platform {
namespace {

// Set by the SIGXFSZ handler in the thread whose write passed the cap: the
// signal is sent to the writing thread.
thread_local volatile std::sig_atomic_t cap_reached = 0;

extern "C" void OnFileSizeSignal(int) { cap_reached = 1; }

// The cap the process was started with: never raised.
rlim_t given_cap = RLIM_INFINITY;

// A TMPDIR longer than this is passed over: the library takes paths of at
// most 258 characters, and entry names need the room.
constexpr size_t kMaxBaseChars = 64;
// The scan's work trees: "kvs.<8 hex digits>.<process id>.TMP".
constexpr std::string_view kWorkTreePrefix = "kvs.";

std::vector<pid_t> copiers;

// Output to a regular file goes through a pipe to a process that writes it:
// the size cap of this process does not bind that process.
void CopyThroughProcess(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  const int target = dup(fd);
  if (target < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(target);
    return;
  }
  if (pid == 0) {
    // The copier outlives an interrupted scan long enough to write what it
    // was given; it ends when every writer has closed the pipe.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    close(pipe_fds[1]);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(target, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) _exit(1);
        done += w;
      }
    }
    _exit(0);
  }
  close(pipe_fds[0]);
  close(target);
  dup2(pipe_fds[1], fd);
  close(pipe_fds[1]);
  copiers.push_back(pid);
}

// Closes the pipes to the copying processes and waits until they have
// written everything. Touches no stdio stream: a thread may be blocked in one.
void EndCopiers() {
  if (copiers.empty()) return;
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  for (const pid_t pid : copiers) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  copiers.clear();
}

sigset_t HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);  // Wake()
  return set;
}

}  // namespace

std::optional<std::string> MakePrivateDirectory(const std::string& base) {
  std::string dir = base;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp && std::char_traits<char>::length(tmp) <= kMaxBaseChars ? tmp : "/tmp";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The platform layer's work tree: named by this process and marked while
  // it lives, so that the next scan can tell it from a live one's.
  return kvarc::host::CreateWorkTree(dir, kWorkTreePrefix);
}

std::optional<std::string> MakeMemoryDirectory() {
  constexpr const char* kMemoryBase = "/dev/shm";
  struct statfs fs {};
  if (statfs(kMemoryBase, &fs) != 0 || fs.f_type != TMPFS_MAGIC || access(kMemoryBase, W_OK | X_OK) != 0) {
    return std::nullopt;
  }
  return kvarc::host::CreateWorkTree(kMemoryBase, kWorkTreePrefix);
}

void RemovePrivateDirectory(const std::string& dir) noexcept {
  try {
    kvarc::host::RemoveWorkTree(dir, kWorkTreePrefix);
  } catch (...) {
    // Out of memory: the next scan reclaims it.
  }
}

bool SetTemporaryDirectory(const std::string& dir) { return setenv("TMPDIR", dir.c_str(), 1) == 0; }

void RemoveTree(const std::string& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool MakeAlias(const std::string& target, const std::string& link) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) return false;
  return symlink(absolute.c_str(), link.c_str()) == 0;
}

std::optional<std::string> ReadFailure(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    failure = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    failure = std::strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    failure = "not a regular file";
  } else {
    char buf[512];
    const off_t tail = st.st_size > off_t{sizeof buf} ? st.st_size - off_t{sizeof buf} : 0;
    for (const off_t at : {off_t{0}, tail}) {
      if (pread(fd, buf, sizeof buf, at) < 0) {
        failure = std::strerror(errno);
        break;
      }
    }
  }
  close(fd);
  return failure;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void CapFileSize(uint64_t bytes) {
  std::fflush(stdout);
  std::fflush(stderr);
  CopyThroughProcess(STDOUT_FILENO);
  CopyThroughProcess(STDERR_FILENO);
  struct sigaction action {};
  action.sa_handler = OnFileSizeSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  given_cap = limit.rlim_cur;
  SetFileCap(bytes);
}

void SetFileCap(uint64_t bytes) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  rlim_t cap = bytes > static_cast<uint64_t>(RLIM_INFINITY - 1) ? RLIM_INFINITY - 1
                                                               : static_cast<rlim_t>(bytes);
  if (limit.rlim_max != RLIM_INFINITY && cap > limit.rlim_max) cap = limit.rlim_max;
  if (given_cap != RLIM_INFINITY && given_cap < cap) cap = given_cap;
  limit.rlim_cur = cap;
  setrlimit(RLIMIT_FSIZE, &limit);
}

void ClearFileCapReached() { cap_reached = 0; }
bool FileCapReached() { return cap_reached != 0; }

void FinishOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  EndCopiers();
}

void HoldSignals() {
  const sigset_t set = HeldSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForSignal(int timeout_ms) {
  const sigset_t set = HeldSignals();
  timespec wait{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  const int sig = sigtimedwait(&set, nullptr, &wait);
  return sig > 0 && sig != SIGUSR1 ? sig : 0;
}

void Wake() { kill(getpid(), SIGUSR1); }

void DieBy(int sig) {
  EndCopiers();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace kvarc::cli::platform
