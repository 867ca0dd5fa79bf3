// Runs the kvarc command as a child process: arguments passed as they are
// (no shell), a working directory, standard output captured.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// One line of `kvarc scan --json`: a flat object of strings, numbers and
// null. String values come back as the bytes they stand for (\udcXX escapes
// give the byte XX); numbers as their digits; null as "null".
inline std::optional<std::map<std::string, std::string>> ParseJsonObject(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
  };
  auto hex4 = [&](uint32_t* v) {
    if (i + 4 > s.size()) return false;
    *v = static_cast<uint32_t>(std::stoul(std::string(s.substr(i, 4)), nullptr, 16));
    i += 4;
    return true;
  };
  auto str = [&](std::string* value) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] != '\\') {
        *value += s[i++];
        continue;
      }
      if (++i >= s.size()) return false;
      const char e = s[i++];
      uint32_t cp = 0;
      switch (e) {
        case 'n': *value += '\n'; break;
        case 't': *value += '\t'; break;
        case '"': case '\\': case '/': *value += e; break;
        case 'u':
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC80 && cp <= 0xDCFF) {
            *value += static_cast<char>(cp - 0xDC00);
          } else if (cp < 0x80) {
            *value += static_cast<char>(cp);
          } else if (cp < 0x800) {
            *value += static_cast<char>(0xC0 | (cp >> 6));
            *value += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            *value += static_cast<char>(0xE0 | (cp >> 12));
            *value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *value += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        default: return false;
      }
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  ws();
  if (i >= s.size() || s[i++] != '{') return std::nullopt;
  for (;;) {
    ws();
    std::string key, value;
    if (!str(&key)) return std::nullopt;
    ws();
    if (i >= s.size() || s[i++] != ':') return std::nullopt;
    ws();
    if (i < s.size() && s[i] == '"') {
      if (!str(&value)) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}') value += s[i++];
      if (value != "null" && (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)) {
        return std::nullopt;
      }
    }
    if (!out.emplace(key, value).second) return std::nullopt;
    ws();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    return std::nullopt;
  }
  return out;
}

}  // namespace kvarc::testing
