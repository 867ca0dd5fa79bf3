#include "scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "keep_tree.h"
#include "progress.h"
#include "scan_platform.h"
#include "scan_report.h"
#include "scan_walk.h"

namespace kvarc::cli {

const char* const kScanHelp =
    "usage: kvarc scan [--json] [--strict] [--depth N] [--jobs N] [--extract DIR]\n"
    "                  [--workdir DIR] [--max-bytes N] [--max-files N] [--memory N] PATH...\n"
    "\n"
    "Walks the files and directories given, classifies every file, and looks into each\n"
    "archive: every entry is taken out into a private work directory and scanned in turn,\n"
    "archives inside archives too, down to the depth limit. Every item is reported with its\n"
    "path through the nesting (outer.zip//docs/inner.lzh//readme.txt), kind, ArcType,\n"
    "status, size and depth.\n"
    "\n"
    "The scan reads wide: it detects and decodes what other archive tools read too\n"
    "(ZIP archives with a comment or behind any prefix, archives under 150 bytes, LHA\n"
    "level-3 headers, Deflate64, bzip2, LZMA, XZ and Zstandard in ZIP, lh6 and lh7,\n"
    "begin-base64 sections, ...). A cabinet is read alone: the next cabinet of a set\n"
    "is never opened from the scan.\n"
    "\n"
    "  --json          one JSON object per line instead of the tree\n"
    "  --strict        detect and read only as the library's fourteen functions do\n"
    "  --depth N       archives nested N deep are reported, not opened (default 8)\n"
    "  --jobs N        scan N files at once; 0: one per processor (default 1)\n"
    "  --extract DIR   keep what was taken out under DIR: the entries of an archive go\n"
    "                  into NAME.d next to it (names made safe, links never followed)\n"
    "  --workdir DIR   make the private work directory in DIR (default TMPDIR or /tmp)\n"
    "  --max-bytes N   bytes taken out of one input file, all depths together; K, M, G\n"
    "                  suffixes (default 1G); no file the scan writes grows past it\n"
    "  --max-files N   entries taken from one archive (default 15000)\n"
    "  --memory N      entries of at most N bytes are taken out into memory (/dev/shm),\n"
    "                  larger ones into the work directory; K, M, G suffixes (default\n"
    "                  64M; 0: all into the work directory; never with --extract)\n"
    "\n"
    "Statuses: ok, warning (read and scanned, with a warning), corrupt, encrypted,\n"
    "unsupported, failed, limited (a limit stopped it).\n"
    "Symbolic links inside the directories given are reported, not followed.\n"
    "Exit status: 0 when every item is ok, 1 otherwise, 64 for a usage error; an\n"
    "interrupted scan removes its work directory and ends by its signal.\n";

namespace {

namespace fs = std::filesystem;

constexpr int kUsageError = 64;
constexpr int kMaxDepth = 100;
constexpr uint64_t kDefaultMaxBytes = 1ull << 30;
constexpr uint64_t kDefaultMemory = 64ull << 20;
// A job whose output waits behind an earlier file's stops once it holds this
// much, until its turn comes.
constexpr size_t kMaxBufferedBytes = 8u << 20;
// How long an interrupted scan waits for its jobs to end before it removes the
// work directory under them.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

struct ScanOptions {
  bool json = false;
  bool strict = false;
  ScanLimits limits;
  unsigned jobs = 1;
  std::string extract_dir;
  std::string workdir;
  uint64_t memory = kDefaultMemory;
  std::vector<std::string> paths;
};

bool ParseCount(std::string_view text, bool suffixes, uint64_t* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0) return false;
  unsigned shift = 0;
  if (suffixes && *end) {
    switch (*end) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: return false;
    }
    ++end;
  }
  if (*end) return false;
  if (shift && v > (~0ull >> shift)) return false;
  *value = static_cast<uint64_t>(v) << shift;
  return true;
}

// Parses the options; nullopt after printing the problem.
std::optional<ScanOptions> ParseOptions(const std::vector<const char*>& args, const char* workdir) {
  ScanOptions o;
  o.limits.max_bytes = kDefaultMaxBytes;
  if (workdir) o.workdir = workdir;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (options_done || a.empty() || a[0] != '-') {
      o.paths.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a == "--strict") {
      o.strict = true;
      continue;
    }
    const bool takes_value = a == "--depth" || a == "--jobs" || a == "--extract" ||
                             a == "--workdir" || a == "--max-bytes" || a == "--max-files" ||
                             a == "--memory";
    if (!takes_value) {
      std::fprintf(stderr, "kvarc: scan: unknown option '%s'\n", args[i]);
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "kvarc scan: %s needs a value\n", args[i]);
      return std::nullopt;
    }
    const std::string_view v = args[++i];
    uint64_t n = 0;
    bool ok = true;
    if (a == "--extract") {
      o.extract_dir = v;
      ok = !v.empty();
    } else if (a == "--workdir") {
      o.workdir = v;
      ok = !v.empty();
    } else if (a == "--depth") {
      ok = ParseCount(v, false, &n) && n <= kMaxDepth;
      o.limits.depth = static_cast<int>(n);
    } else if (a == "--jobs") {
      ok = ParseCount(v, false, &n) && n <= 1024;
      o.jobs = static_cast<unsigned>(n);
    } else if (a == "--max-bytes") {
      ok = ParseCount(v, true, &n);
      o.limits.max_bytes = n;
    } else if (a == "--memory") {
      ok = ParseCount(v, true, &n);
      o.memory = n;
    } else {
      ok = ParseCount(v, false, &n);
      o.limits.max_files = n;
    }
    if (!ok) {
      std::fprintf(stderr, "kvarc scan: %s: bad value %s\n", args[i - 1], args[i]);
      return std::nullopt;
    }
  }
  if (o.paths.empty()) {
    std::fprintf(stderr, "kvarc scan: no PATH given\n");
    return std::nullopt;
  }
  if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The inputs below path in a fixed order: a directory's entries sorted by
// name. The paths given are followed when they are links; links met inside
// a directory are not.
void CollectInputs(const std::string& path, bool given, std::vector<ScanInput>& out) {
  std::error_code ec;
  const fs::file_status st = given ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec) {
    out.push_back({path, ScanInput::What::kUnreadable, ec.message()});
    return;
  }
  if (fs::is_directory(st)) {
    std::vector<std::string> names;
    fs::directory_iterator it(path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      out.push_back({path, ScanInput::What::kUnreadable, ec.message()});
      return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) CollectInputs(Join(path, name), false, out);
  } else if (fs::is_regular_file(st)) {
    out.push_back({path, ScanInput::What::kFile, {}});
  } else if (fs::is_symlink(st)) {
    out.push_back({path, ScanInput::What::kLink, {}});
  } else {
    out.push_back({path, ScanInput::What::kSpecial, {}});
  }
}

// Standard output in input order, whatever order the jobs finish in: the
// earliest unfinished input writes straight through, the later ones collect
// their lines until their turn.
class OrderedOutput {
 public:
  // shared_terminal: stdout shows on the terminal the progress line is on,
  // so the line is cleared before output is written.
  OrderedOutput(size_t inputs, std::atomic<bool>& stop, bool shared_terminal)
      : stop_(stop), shared_terminal_(shared_terminal), buffers_(inputs), done_(inputs, false) {}

  void Write(size_t input, const std::string& text) {
    std::unique_lock lock(mu_);
    if (input != head_) {
      buffers_[input] += text;
      // Bounded memory: a job far ahead waits for its turn.
      turn_.wait(lock, [&] {
        return input == head_ || buffers_[input].size() < kMaxBufferedBytes || stop_.load();
      });
      return;
    }
    Put(text);
  }

  void Done(size_t input) {
    std::lock_guard lock(mu_);
    done_[input] = true;
    while (head_ < done_.size() && done_[head_]) {
      ++head_;
      if (head_ < buffers_.size()) {
        Put(buffers_[head_]);
        std::string().swap(buffers_[head_]);
      }
    }
    std::fflush(stdout);
    turn_.notify_all();
  }

  // The progress line on stderr, kept apart from the output lines. Skipped
  // while a job holds the output (it may be blocked writing to a full pipe):
  // the caller must stay free to take signals.
  void ShowProgress(const std::string& line) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    progress_shown_ = !line.empty();
  }
  void ClearProgress() {
    std::lock_guard lock(mu_);
    ClearProgressLocked();
  }

  // Stops the scan and wakes the jobs waiting for their turn. Takes no lock:
  // a job may hold it while blocked writing to a full pipe.
  void Stop() {
    stop_ = true;
    turn_.notify_all();
  }

  // Clears the progress line without the lock, for a process about to end
  // while a job may be blocked in a write.
  void ClearProgressNow() {
    if (progress_shown_.exchange(false)) std::fputs("\r\x1b[K", stderr);
  }

  bool failed() const { return failed_.load(); }

 private:
  void ClearProgressLocked() {
    if (!progress_shown_.exchange(false)) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }

  void Put(const std::string& text) {
    if (text.empty()) return;
    if (shared_terminal_) ClearProgressLocked();
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
      failed_ = true;
      stop_ = true;
      turn_.notify_all();
    }
  }

  std::atomic<bool>& stop_;
  const bool shared_terminal_;
  std::mutex mu_;
  std::condition_variable turn_;
  std::vector<std::string> buffers_;
  std::vector<bool> done_;
  size_t head_ = 0;
  std::atomic<bool> progress_shown_{false};
  std::atomic<bool> failed_{false};
};

// Counts of outcomes, for the exit status and the tree's last line.
struct Tally {
  std::atomic<uint64_t> by_outcome[kOutcomes] = {};
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& c : by_outcome) n += c.load();
    return n;
  }
};

// Items and bytes so far, the bytes of the entries being taken out now
// included: the line moves during a large entry too.
std::string ProgressLine(const ScanShared& shared, std::chrono::steady_clock::duration elapsed,
                         const std::string& current) {
  const std::string head = "kvarc scan: " + std::to_string(shared.items.load()) + " items, " +
                           MiB(shared.bytes.load() + shared.growing.Bytes()) + ", " + Elapsed(elapsed) + ", ";
  return ProgressText(head, current);
}

}  // namespace

int RunScan(const std::vector<const char*>& args, const char* default_workdir) {
  for (const char* a : args) {
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kScanHelp, stdout);
      return 0;
    }
  }
  std::optional<ScanOptions> parsed = ParseOptions(args, default_workdir);
  if (!parsed) {
    std::fputs("usage: kvarc scan [options] PATH... (kvarc scan --help)\n", stderr);
    return kUsageError;
  }
  const ScanOptions& options = *parsed;

  std::vector<ScanInput> inputs;
  for (const std::string& p : options.paths) CollectInputs(p, true, inputs);

  ScanShared shared;
  shared.limits = options.limits;
  for (const ScanInput& input : inputs) {
    if (input.what == ScanInput::What::kFile) {
      shared.inputs_by_directory[fs::path(input.path).parent_path().string()].push_back(input.path);
    }
  }
  shared.wide = !options.strict;
  KeptTree kept;
  if (!options.extract_dir.empty()) {
    std::string error;
    if (!kept.Open(options.extract_dir, &error)) {
      std::fprintf(stderr, "kvarc scan: --extract %s\n", error.c_str());
      return 1;
    }
    shared.kept = &kept;
  }

  // From here on, signals wait for the main thread, which removes the work
  // directory before the process ends by them.
  platform::HoldSignals();
  const std::optional<std::string> work = platform::MakePrivateDirectory(options.workdir);
  if (!work) {
    std::fprintf(stderr, "kvarc scan: no work directory could be made in %s: %s\n",
                 options.workdir.empty() ? "the temporary directory" : options.workdir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // The library's temporary files go inside it too.
  std::error_code temp_error;
  const fs::path temp = fs::absolute(fs::path(*work) / "tmp", temp_error);
  if (temp_error || !fs::create_directory(temp, temp_error) || !platform::SetTemporaryDirectory(temp.string())) {
    std::fprintf(stderr, "kvarc scan: no temporary directory in %s\n", work->c_str());
    platform::RemovePrivateDirectory(*work);
    return 1;
  }
  // What is kept goes to disk anyway: it is taken out there at once.
  std::optional<std::string> memory;
  if (options.memory > 0 && !shared.kept) memory = platform::MakeMemoryDirectory();
  shared.memory_limit = memory ? std::min(options.memory, options.limits.max_bytes) : 0;
  platform::CapFileSize(memory ? shared.memory_limit : options.limits.max_bytes);
  const auto remove_work = [&] {
    platform::RemovePrivateDirectory(*work);
    if (memory) platform::RemovePrivateDirectory(*memory);
  };

  const bool progress = platform::StderrIsTerminal();
  OrderedOutput output(inputs.size(), shared.stop, progress && platform::StdoutIsTerminal());
  Tally tally;
  std::atomic<size_t> next{0};
  std::atomic<unsigned> running{options.jobs};
  std::mutex current_mu;
  std::string current;

  auto job = [&](unsigned j) {
    const std::string dir = *work + "/" + std::to_string(j);
    std::error_code ec;
    fs::create_directory(dir, ec);
    std::string memory_dir;
    if (memory) {
      memory_dir = *memory + "/" + std::to_string(j);
      fs::create_directory(memory_dir, ec);
    }
    FileScanner scanner(shared, dir, memory_dir);
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= inputs.size() || shared.stop.load()) break;
      {
        std::lock_guard lock(current_mu);
        current = inputs[i].path;
      }
      scanner.Scan(inputs[i], [&](const ScanItem& item) {
        tally.by_outcome[static_cast<int>(item.outcome)].fetch_add(1);
        shared.items.fetch_add(1, std::memory_order_relaxed);
        output.Write(i, options.json ? FormatJson(item) : FormatTree(item));
      });
      output.Done(i);
    }
    if (running.fetch_sub(1) == 1) platform::Wake();
  };

  // The main thread waits for signals and draws the progress line, at once
  // and then a few times a second.
  const auto start = std::chrono::steady_clock::now();
  if (progress) output.ShowProgress(ProgressLine(shared, {}, inputs.empty() ? "" : inputs[0].path));
  std::vector<std::thread> threads;
  for (unsigned j = 0; j < options.jobs; ++j) threads.emplace_back(job, j);
  int caught = 0;
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  auto drawn = start;
  while (running.load() > 0) {
    const int sig = platform::WaitForSignal(100);
    if (sig && !caught) {
      caught = sig;
      output.Stop();
      stopped_at = std::chrono::steady_clock::now();
    } else if (sig || (stopped_at && std::chrono::steady_clock::now() - *stopped_at > kStopGrace)) {
      // Jobs still inside a long extraction or a blocked write: the work
      // directory goes now, under them, and the process ends.
      output.ClearProgressNow();
      remove_work();
      platform::DieBy(caught);
    }
    if (progress && !caught && std::chrono::steady_clock::now() - drawn >= kProgressInterval) {
      std::string now;
      {
        std::lock_guard lock(current_mu);
        now = current;
      }
      drawn = std::chrono::steady_clock::now();
      output.ShowProgress(ProgressLine(shared, drawn - start, now));
    }
  }
  for (std::thread& t : threads) t.join();
  output.ClearProgress();
  remove_work();
  if (caught) platform::DieBy(caught);

  const uint64_t ok = tally.by_outcome[static_cast<int>(Outcome::kOk)].load();
  const uint64_t total = tally.Total();
  if (!options.json && !output.failed()) {
    std::string summary = std::to_string(total) + (total == 1 ? " item" : " items");
    const char* sep = ": ";
    for (int k = 0; k < kOutcomes; ++k) {
      const uint64_t n = tally.by_outcome[k].load();
      if (n == 0) continue;
      summary += sep + std::to_string(n) + " " + OutcomeName(static_cast<Outcome>(k));
      sep = ", ";
    }
    std::printf("%s\n", summary.c_str());
  }
  const bool write_failed = output.failed() || std::fflush(stdout) != 0;
  platform::FinishOutput();
  return ok == total && !write_failed ? 0 : 1;
}

}  // namespace kvarc::cli
