// kvarc: the command-line client of the library's C interface.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#if KVARC_CLI_CABINETS
#include "cab_commands.h"
#endif
#include "command_line.h"
#include "entry_names.h"
#if KVARC_CLI_TREES
#include "keep_tree.h"
#include "progress.h"
#endif
#include "kvarc.h"
#include "meaning.h"
#if KVARC_CLI_EXT
#include "method_message.h"
#endif
#if KVARC_CLI_TREES
#include "scan.h"
#include "scan_platform.h"
#endif
#include "scan_report.h"
#if KVARC_CLI_EXT
#include "kvarc_ext.h"  // kvArcExtWideMethods, for --version
#endif

namespace {

constexpr int kUsageError = 64;

// What a build of the command may lack: the tree of kept files and the scan
// stand on POSIX (file size caps, signals, directory-relative calls); the
// cabinet commands on the cabinet interface (kvarc_cab.h), which kvarc.dll
// does not export.
#if !KVARC_CLI_TREES
constexpr const char* kNoTrees =
    "scan and extract-all keeping paths are not available in this build (extract-all --flat is)";
#endif
#if !KVARC_CLI_CABINETS
constexpr const char* kNoCabinets = "the cabinet commands are not available in this build";
#endif

using kvarc::cli::KindOf;
using kvarc::cli::MeaningFor;
using kvarc::cli::Operation;
using kvarc::cli::OperationName;
using kvarc::cli::OptionSpec;

// One row serves the usage listing, the help of one command and the argument count check in main.
// The args text is only shown; what is enforced comes from min_args and max_args.
struct Command {
  const char* name;
  const char* args;
  // Counts leave out the command's name, and for extract-all main has already taken out
  // --keep-paths: "extract-all --keep-paths a.zip out" counts as 2. Run indexes args without
  // checking, so min_args must cover the highest index its branch reads, as 3 does for args[2] of
  // extract.
  int min_args;
  int max_args;  // -1: any number
  // Null for scan, whose text is kScanHelp; PrintCommandHelp has to test for it before printing.
  const char* help;
};

const Command kCommands[] = {
    {"type", "FILE", 1, 1,
     "Print \"<ArcType> <ArcStatus> <kind>\" for FILE, as detection answers (the kind names the "
     "ArcType; a file detection cannot read is \"missing\" or \"unreadable\", with the reason on "
     "stderr).\nExit 0: a supported archive; 1: read, not an archive the library knows; 2: no "
     "such file; 3: it could not be read (permission, a directory, a read error)."},
    {"list", "[-0] FILE", 1, 1,
     "Print every entry name as the library lists it, one per line; control characters and "
     "bytes that are not UTF-8 are shown as \\xHH. With -0 the names are written as they are, "
     "each followed by a NUL byte. Exit non-zero when the listing had to work around a damaged "
     "directory or is incomplete."},
    {"extract", "FILE ENTRY DIR", 3, 3,
     "Extract ENTRY into the directory DIR (made when missing), under the last component of "
     "its name."},
    {"extract-to", "FILE ENTRY PATH", 3, 3,
     "Extract ENTRY to the file PATH; \"-\" writes it to standard output (through a private "
     "temporary file, removed at the end)."},
    {"extract-all", "[--keep-paths | --flat] FILE DIR", 2, 2,
     "Extract every listed entry into DIR (made when missing); all are tried, the exit status is "
     "the first failure's (a listing that was worked around or is incomplete counts as one).\n"
     "--keep-paths (the default): the tree of the entries' names is kept under DIR, made safe: "
     "no entry leaves DIR, \".\" and \"..\" components and drive prefixes are dropped, links in "
     "DIR are never followed; an entry whose path an earlier entry took is not written (the exit "
     "status is 4).\n"
     "--flat: every entry is written into DIR itself under the last component of its name; an "
     "entry whose name another entry already took is not written (a message says which, and "
     "the exit status is 4).\n"
     "On a terminal, stderr shows the entries and bytes done as the work goes."},
    {"delete", "FILE ENTRY...", 2, -1,
     "Delete each ENTRY; all are tried, the exit status is the first failure's."},
    {"replace", "FILE ENTRY SOURCE", 3, 3, "Replace the data of ENTRY with the file SOURCE."},
    {"mkcab", "[--max-size BYTES] [--folder-size BYTES] [--store] OUT.cab FILE...", 2, -1,
     "Build a cabinet of the FILEs, stored under their base names, MSZIP-compressed unless --store.\n"
     "--max-size: cabinets of at most BYTES each, a set OUT.cab, OUT2.cab, ... linked as a set.\n"
     "--folder-size: a folder is closed once it holds BYTES of compressed data (default 900000)."},
    {"cab-delete", "CAB ENTRY", 2, 2,
     "Delete ENTRY from the cabinet CAB by rebuilding it (the other entries are MSZIP-compressed)."},
    {"cab-replace", "CAB ENTRY FILE", 3, 3,
     "Replace the data of ENTRY in the cabinet CAB with the file FILE by rebuilding it."},
    {"scan", "[options] PATH...", 1, -1, nullptr},
};

// The options, and the commands each one is for ("*": every command that
// opens an archive). Options may come before the command or anywhere after it.
constexpr const char* kArchiveCommands = " list extract extract-to extract-all delete replace ";
const std::vector<OptionSpec> kOptions = {
    {"--workdir", "DIR", "* cab-delete cab-replace scan",
     "work directory for temporary files (before the open)"},
    {"--queue", nullptr, "delete replace", "queue ZIP deletions and replacements; flushed before the close"},
    {"--move-sources", nullptr, "replace", "queued replacements move their source files"},
    {"--wide", nullptr, "* type",
     "read wide: detect and decode what other archive tools read too (read-only where only wide "
     "detection finds the archive)"},
    {"-0", nullptr, "list", "list: write the names raw, each followed by a NUL byte"},
    {"--keep-paths", nullptr, "extract-all", "extract-all: keep the entries' directories under DIR (the default)"},
    {"--flat", nullptr, "extract-all", "extract-all: every entry into DIR itself; a name taken twice is an error"},
    {"--max-size", "BYTES", "mkcab", "mkcab: cabinets of at most BYTES each, as a set"},
    {"--folder-size", "BYTES", "mkcab", "mkcab: close a folder once it holds BYTES compressed"},
    {"--store", nullptr, "mkcab", "mkcab: store the files, do not compress them"},
};

bool AppliesTo(const OptionSpec& option, std::string_view command) {
  const std::string padded = " " + std::string(command) + " ";
  const std::string commands = " " + std::string(option.commands) + " ";
  if (commands.find(padded) != std::string::npos) return true;
  return commands.find(" * ") != std::string::npos &&
         std::string_view(kArchiveCommands).find(padded) != std::string_view::npos;
}

// "--workdir DIR".
std::string OptionName(const OptionSpec& option) {
  return std::string(option.name) + (option.value ? std::string(" ") + option.value : "");
}

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: kvarc [options] COMMAND [options] ARGS...\n\n"
               "commands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-12s %s\n", c.name, c.args);
  std::fprintf(out, "\noptions (before the command or after it):\n");
  for (const OptionSpec& o : kOptions) {
    std::fprintf(out, "  %-20s %s\n", OptionName(o).c_str(), o.help);
  }
  std::fprintf(out,
               "  --help               this text; COMMAND --help explains one command\n"
               "  --version            the version of kvarc\n\n"
               "exit status: 0 on success, the archive status (1-19) on failure, 64 for a usage "
               "error\n");
}

void PrintCommandHelp(const Command& c) {
  if (!c.help) {
#if KVARC_CLI_TREES
    std::fputs(kvarc::cli::kScanHelp, stdout);
#else
    std::puts(kNoTrees);
#endif
    return;
  }
  std::printf("usage: kvarc [options] %s %s\n\n%s\n", c.name, c.args, c.help);
  const char* header = "\noptions:\n";
  for (const OptionSpec& o : kOptions) {
    if (!AppliesTo(o, c.name)) continue;
    std::printf("%s  %-20s %s\n", header, OptionName(o).c_str(), o.help);
    header = "";
  }
}

struct Options {
  const char* workdir = nullptr;
  bool queue = false;
  bool move_sources = false;
  bool nul_separated = false;
  bool flat = false;
  bool wide = false;  // --wide: detection and reading of include/kvarc_ext.h
};

// Detection answers 4 with type 11 both for a file it read and did not know
// and for one it could not read: why file cannot be read (the system's
// reason, *missing when it is not there), or nothing when it can.
std::optional<std::string> WhyUnreadable(const char* file, bool* missing) {
  *missing = false;
  struct stat st {};
  if (stat(file, &st) != 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    return std::string(std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::string(std::strerror(EISDIR));
  // Opening a FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  FILE* f = std::fopen(file, "rb");
  if (!f) return std::string(std::strerror(errno));
  char buf[512];
  const bool failed = std::fread(buf, 1, sizeof buf, f) < sizeof buf && std::ferror(f);
  const int error = errno;
  std::fclose(f);
  if (failed) return std::string(std::strerror(error));
  return std::nullopt;
}

// A name from an archive, safe to show on a terminal.
std::string Shown(std::string_view name) {
  std::string out;
  kvarc::cli::AppendPrintable(out, name);
  return out;
}

// The meaning of an open that failed with status 4 on a file detection did not
// recognise; one that wide reading (not asked for) would read says so.
std::string OpenFailureMeaning(const char* file, uint32_t type, uint32_t status, bool wide) {
  if (status == ARC_STATUS_FILE_ERROR && type == ARC_TYPE_UNKNOWN) {
    bool missing = false;
    if (const std::optional<std::string> why = WhyUnreadable(file, &missing)) {
      return "the file could not be read: " + *why;
    }
#if KVARC_CLI_EXT
    if (!wide) {
      if (std::string only_wide = kvarc::cli::FoundOnlyWide(file); !only_wide.empty()) return only_wide;
    }
#else
    (void)wide;
#endif
    return "not an archive of a type the library knows (ZIP, LHA, cabinet, SZDD, UUE)";
  }
  return MeaningFor(Operation::kOpen, type, status);
}

// entry: the entry the operation was about, or none. meaning: what the
// status means here, when more is known than the status tells.
int Fail(Operation operation, const char* file, uint32_t type, uint32_t status,
         const char* entry = nullptr, std::string meaning = {}) {
  if (meaning.empty()) {
    meaning = operation == Operation::kOpen ? OpenFailureMeaning(file, type, status, false)
                                            : MeaningFor(operation, type, status);
  }
  const std::string about = entry ? Shown(entry) + ": " : std::string();
  std::fprintf(stderr, "kvarc: %s %s: %sstatus %u (%s)\n", OperationName(operation), file,
               about.c_str(), static_cast<unsigned>(status), meaning.c_str());
  // A failure always exits non-zero, even if the library left status 0.
  return status >= 1 && status <= 19 ? static_cast<int>(status) : ARC_STATUS_FILE_ERROR;
}

// One opened archive; closing it runs any queued work first and reports it.
class Archive {
 public:
  // Only prepares a zeroed handle; the library is not called before Open. Keeping the handle on
  // the heap gives it one fixed address for its whole life.
  Archive(const Options& options, const char* path) : options_(options), path_(path) {
    handle_ = std::make_unique<ArcHandle>();
    std::memset(handle_.get(), 0, sizeof(ArcHandle));
  }
  // Covers the ways out that never reach Finish, such as the return after a failed open. It
  // neither flushes nor reports, so the normal path has to call Finish.
  ~Archive() {
    if (opened_) kvArcCloseArch(handle_.get());
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // 0 on success, else the exit status (after reporting).
  int Open() {
    if (options_.workdir) kvArcSetWorkSpace(handle_.get(), options_.workdir);
    if (options_.queue) kvArcUseHPQueues(handle_.get(), 1, options_.move_sources ? 1 : 0);
#if KVARC_CLI_EXT
    if (options_.wide && !kvarc::cli::SetWideReading(handle_.get())) {
      return ::Fail(Operation::kOpen, path_, ARC_TYPE_UNKNOWN, ARC_STATUS_NO_MEMORY);
    }
#endif
    opened_ = true;  // even a failed open leaves something for the close to release
    if (!kvArcOpenArch(handle_.get(), 1, path_)) return Fail(Operation::kOpen);
    return 0;
  }

  // Carries out queued work and closes; 0 or the exit status.
  int Finish() {
    int rc = 0;
    if (options_.queue) {
      kvArcFlushHPQueues(handle_.get());
      if (Status() != ARC_STATUS_OK) rc = Fail(Operation::kFlush);
      // A queued deletion matched nothing (the rest was carried out): the
      // names the listing before the flush did not show are the ones.
      if (Status() == ARC_STATUS_NO_ENTRY) {
        for (const std::string& n : unlisted_) {
          std::fprintf(stderr, "kvarc: flush %s: no entry named %s\n", path_, n.c_str());
        }
      }
    }
    kvArcCloseArch(handle_.get());
    opened_ = false;
    return rc;
  }

  // A queued deletion of a name the archive's listing did not show.
  void NoteUnlisted(std::string name) { unlisted_.push_back(std::move(name)); }

  // Lent to callers for library calls; Archive remains the one that closes it.
  ArcHandle* handle() { return handle_.get(); }
  const char* path() const { return path_; }
  // Callers read this straight after the call it judges, before they make another one on the same
  // handle.
  uint32_t Status() const { return kvArcGetCompStatus(handle_.get()); }

  // Reports the operation's failure with the status it left (or status),
  // for the entry named when there is one.
  int Fail(Operation operation, const char* entry = nullptr) { return Fail(operation, Status(), entry); }
  int Fail(Operation operation, uint32_t status, const char* entry = nullptr) {
    std::string meaning;
    if (operation == Operation::kOpen) {
      meaning = OpenFailureMeaning(path_, handle_->archive_type, status, options_.wide);
    }
#if KVARC_CLI_EXT
    // An extraction refused for its method names the method.
    if (operation == Operation::kExtract && status == ARC_STATUS_UNSUPPORTED && entry) {
      meaning = kvarc::cli::MethodNotDecoded(handle_.get(), entry);
      if (!meaning.empty() && !options_.wide && kvarc::cli::WideDecodes(path_, entry)) {
        meaning += "; wide reading decodes it: use --wide";
      }
    }
#endif
    return ::Fail(operation, path_, handle_->archive_type, status, entry, meaning);
  }

  // Every listed entry. The names are the library's own, which stay valid
  // until the next listing or the close: they are not copied. *end is what
  // the listing ended with: no more entries, or a status telling that it was
  // worked around or incomplete.
  struct Listed {
    const char* name;
    uint32_t size;  // the listing's size (LHA), else 0
  };
  std::vector<Listed> List(uint32_t* end) {
    std::vector<Listed> entries;
    ArcFindData find{};
    uint32_t r = kvArcFindFirst(handle_.get(), &find);
    for (; r == ARC_STATUS_OK; r = kvArcFindNext(handle_.get(), &find)) {
      entries.push_back({find.entry_name ? find.entry_name : "", find.entry_size});
    }
    entries.shrink_to_fit();
    *end = r;
    return entries;
  }

 private:
  const Options& options_;
  const char* path_;
  std::unique_ptr<ArcHandle> handle_;
  bool opened_ = false;
  std::vector<std::string> unlisted_;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// type: the line, with the kind "missing" or "unreadable" for a file that
// is not there or could not be read, and an exit status for each of the four.
// With wide, detection reads wide; without it, a file only wide detection
// recognises is told on stderr.
int RunType(const char* file, bool wide) {
  enum : int { kArchive = 0, kNotAnArchive = 1, kMissing = 2, kUnreadable = 3 };
  uint32_t type = ARC_TYPE_UNKNOWN;
  uint32_t status = ARC_STATUS_FILE_ERROR;
#if KVARC_CLI_EXT
  const uint32_t supported = kvarc::cli::DetectType(file, wide, &type, &status);
#else
  (void)wide;
  const uint32_t supported = kvArcGetTypeInfoEx(file, &type, &status);
#endif
  const char* kind = KindOf(type);
  int rc = supported ? kArchive : kNotAnArchive;
  std::optional<std::string> why;
  bool missing = false;
  if (!supported && type == ARC_TYPE_UNKNOWN) why = WhyUnreadable(file, &missing);
  if (why) {
    kind = missing ? "missing" : "unreadable";
    rc = missing ? kMissing : kUnreadable;
  }
  std::printf("%u %u %s\n", static_cast<unsigned>(type), static_cast<unsigned>(status), kind);
  if (why) std::fprintf(stderr, "kvarc: type %s: %s\n", file, why->c_str());
#if KVARC_CLI_EXT
  if (!why && !supported && type == ARC_TYPE_UNKNOWN && !wide) {
    if (const std::string only_wide = kvarc::cli::FoundOnlyWide(file); !only_wide.empty()) {
      std::fprintf(stderr, "kvarc: type %s: %s\n", file, only_wide.c_str());
    }
  }
#endif
  return rc;
}

bool Writable(const std::string& dir) {
#ifdef _WIN32
  return _access(dir.c_str(), 2) == 0;
#else
  return access(dir.c_str(), W_OK | X_OK) == 0;
#endif
}

// Checks, once before the first entry, that dir is a directory the command
// can write into; make: it is made (with its parents) when missing. Empty,
// or why not.
std::string CheckOutputDirectory(const std::string& dir, bool make) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (!fs::exists(st)) {
    if (!make) return "cannot write into " + dir + ": " + std::strerror(ENOENT);
    fs::create_directories(dir, ec);
    if (ec) return "cannot create " + dir + ": " + ec.message();
  } else if (!fs::is_directory(st)) {
    return "cannot write into " + dir + ": " + std::strerror(ENOTDIR);
  }
  errno = 0;
  if (!Writable(dir)) return "cannot write into " + dir + ": " + std::strerror(errno);
  return {};
}

int OutputDirectoryFails(const char* command, const char* archive, const std::string& why) {
  std::fprintf(stderr, "kvarc: %s %s: %s\n", command, archive, why.c_str());
  return ARC_STATUS_FILE_ERROR;
}

// The directory of PATH as a file is made in it.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// A fresh private directory for a temporary file of the command.
std::optional<std::string> MakeStage(const char* workdir) {
#if KVARC_CLI_TREES
  return kvarc::cli::platform::MakePrivateDirectory(workdir ? workdir : "");
#else
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = workdir && *workdir ? fs::path(workdir) : fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = base / ("kvs." + std::to_string(random()));
    if (fs::create_directory(dir, ec)) return dir.string();
    if (ec) break;
  }
  errno = EEXIST;
  return std::nullopt;
#endif
}

void RemoveStage(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Set when standard output was a pipe whose reader went away: the command
// ends as any writer to it would, once its temporary files are gone.
bool reader_gone = false;

// extract-to FILE ENTRY -: the entry goes to a private temporary file, then
// to standard output; nothing is written there when the extraction failed.
int ExtractToStandardOutput(const Options& options, Archive& archive, const char* entry) {
  const std::optional<std::string> stage = MakeStage(options.workdir);
  if (!stage) {
    std::fprintf(stderr, "kvarc: extract %s: %s: no temporary directory: %s\n", archive.path(),
                 Shown(entry).c_str(), std::strerror(errno));
    return ARC_STATUS_FILE_ERROR;
  }
  const std::string file = *stage + "/out";
  ArcFindData find{};
  find.entry_name = entry;
  int rc = 0;
  if (!kvArcExtract2File(archive.handle(), &find, file.c_str())) {
    rc = archive.Fail(Operation::kExtract, entry);
  } else if (FILE* in = std::fopen(file.c_str(), "rb")) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
#ifdef SIGPIPE
    // A reader that went away (| head) fails the write instead of ending the
    // process before the temporary file is removed.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
      if (std::fwrite(buf, 1, n, stdout) != n) break;
    }
    const bool read_failed = std::ferror(in) != 0;
    const int read_error = errno;
    std::fclose(in);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      reader_gone = errno == EPIPE;
      if (!reader_gone) {
        std::fprintf(stderr, "kvarc: extract %s: %s: cannot write to standard output: %s\n",
                     archive.path(), Shown(entry).c_str(), std::strerror(errno));
      }
      rc = ARC_STATUS_SHORT_WRITE;
    } else if (read_failed) {
      std::fprintf(stderr, "kvarc: extract %s: %s: cannot read %s: %s\n", archive.path(),
                   Shown(entry).c_str(), file.c_str(), std::strerror(read_error));
      rc = ARC_STATUS_FILE_ERROR;
    }
  } else {
    std::fprintf(stderr, "kvarc: extract %s: %s: cannot read %s: %s\n", archive.path(),
                 Shown(entry).c_str(), file.c_str(), std::strerror(errno));
    rc = ARC_STATUS_FILE_ERROR;
  }
  RemoveStage(*stage);
  return rc;
}

// What extract-all has done, for its progress line.
struct ExtractAllProgress {
#if KVARC_CLI_TREES
  explicit ExtractAllProgress(size_t entries) : total(entries) {}
  const size_t total;
  std::mutex mu;
  size_t done = 0;
  uint64_t bytes = 0;
  std::string current;
  std::string growing;  // the directory the current entry is written into
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void Begin(const std::string& entry, const std::string& dir) {
    std::lock_guard lock(mu);
    current = entry;
    growing = dir;
  }
  void End(uint64_t written) {
    std::lock_guard lock(mu);
    ++done;
    bytes += written;
    growing.clear();
  }
  std::string Line() {
    std::string dir, name;
    size_t n;
    uint64_t b;
    {
      std::lock_guard lock(mu);
      dir = growing, name = current, n = done, b = bytes;
    }
    if (!dir.empty()) b += kvarc::cli::BytesIn(dir);
    const std::string head = "kvarc: extract-all: " + std::to_string(n) + "/" + std::to_string(total) +
                             " entries, " + kvarc::cli::MiB(b) + ", " +
                             kvarc::cli::Elapsed(std::chrono::steady_clock::now() - start) + " ";
    return kvarc::cli::ProgressText(head, name);
  }
#else
  explicit ExtractAllProgress(size_t) {}
  void Begin(const std::string&, const std::string&) {}
  void End(uint64_t) {}
#endif
};

// Shows the progress of extract-all on a terminal; messages go between its lines.
class ExtractAllFeedback {
 public:
  explicit ExtractAllFeedback(ExtractAllProgress& progress)
#if KVARC_CLI_TREES
      : ticker_([&progress] { return progress.Line(); })
#endif
  {
    (void)progress;
  }
  template <typename F>
  void Say(F&& say) {
#if KVARC_CLI_TREES
    ticker_.Pause();
    say();
    ticker_.Resume();
#else
    say();
#endif
  }

 private:
#if KVARC_CLI_TREES
  kvarc::cli::ProgressTicker ticker_;
#endif
};

uint64_t SizeOf(const std::string& file) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// The output paths extract-all has given entries so far. Each is kept as
// the number of the entry that took it and the path's hash, not as a copy:
// the path is made again from its entry (path_of) only where two hashes
// meet, so a hundred thousand entries cost a table of 8-byte slots. A
// listing counts its entries in 32 bits.
class TakenPaths {
 public:
  explicit TakenPaths(std::function<std::string(size_t)> path_of) : path_of_(std::move(path_of)) {}
  bool Taken(const std::string& path) const { return Find(path, Hash(path)); }
  // Takes path for entry; false when an earlier entry holds it.
  bool Take(size_t entry, const std::string& path) {
    const uint32_t hash = Hash(path);
    if (Find(path, hash)) return false;
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    Place({hash, static_cast<uint32_t>(entry + 1)});
    ++used_;
    return true;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t entry = 0;  // the entry's number plus one; 0: free
  };
  static uint32_t Hash(std::string_view text) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char c : text) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
  }
  bool Find(const std::string& path, uint32_t hash) const {
    if (slots_.empty()) return false;
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.entry == 0) return false;
      if (s.hash == hash && path_of_(s.entry - 1) == path) return true;
    }
  }
  void Place(Slot slot) {
    size_t i = slot.hash & (slots_.size() - 1);
    while (slots_[i].entry != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = slot;
  }
  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.entry != 0) Place(s);
    }
  }

  std::function<std::string(size_t)> path_of_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// An entry of extract-all whose place an earlier entry took: it is not
// written there.
int AlreadyWritten(const Archive& archive, const std::string& entry, const std::string& path, const char* how) {
  std::fprintf(stderr, "kvarc: extract-all %s: %s: not extracted: %s was already written by an earlier entry%s\n",
               archive.path(), Shown(entry).c_str(), Shown(path).c_str(), how);
  return ARC_STATUS_FILE_ERROR;
}

// extract-all --flat: the library's own form, every entry into dir under the
// last component of its name; a name taken twice is written once.
int ExtractFlat(Archive& archive, const std::vector<Archive::Listed>& entries, const std::string& dir) {
  ExtractAllProgress progress(entries.size());
  ExtractAllFeedback feedback(progress);
  TakenPaths taken([&](size_t i) { return kvarc::cli::OutputNameOf(entries[i].name); });
  int rc = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Archive::Listed& entry = entries[i];
    const std::string output = kvarc::cli::OutputNameOf(entry.name);
    if (kvarc::cli::IsDirectoryName(entry.name)) {
      progress.End(0);
      continue;
    }
    const std::string path = dir + "/" + output;
    if (!taken.Take(i, output)) {
      feedback.Say([&] {
        const int r = AlreadyWritten(archive, entry.name, path, " (--flat)");
        if (rc == 0) rc = r;
      });
      progress.End(0);
      continue;
    }
    progress.Begin(entry.name, "");
    ArcFindData find{};
    find.entry_name = entry.name;
    if (!kvArcExtract(archive.handle(), &find, dir.c_str())) {
      feedback.Say([&] {
        const int r = archive.Fail(Operation::kExtract, entry.name);
        if (rc == 0) rc = r;
      });
    }
    progress.End(SizeOf(path));
  }
  return rc;
}

// extract-all, keeping paths: each entry is extracted into a private
// directory, then moved to its place in the tree under dir.
int ExtractKeepingPaths(const Options& options, Archive& archive,
                        const std::vector<Archive::Listed>& entries, const std::string& dir) {
#if !KVARC_CLI_TREES
  (void)options, (void)entries, (void)dir;
  std::fprintf(stderr, "kvarc: extract-all %s: %s\n", archive.path(), kNoTrees);
  return kUsageError;
#else
  kvarc::cli::KeptTree tree;
  std::string error;
  if (!tree.Open(dir, &error)) {
    std::fprintf(stderr, "kvarc: extract-all %s: cannot create %s\n", archive.path(), error.c_str());
    return ARC_STATUS_FILE_ERROR;
  }
  const std::optional<std::string> stage = MakeStage(options.workdir);
  if (!stage) {
    std::fprintf(stderr, "kvarc: extract-all %s: no work directory: %s\n", archive.path(),
                 std::strerror(errno));
    return ARC_STATUS_FILE_ERROR;
  }
  ExtractAllProgress progress(entries.size());
  ExtractAllFeedback feedback(progress);
  TakenPaths written_paths([&](size_t i) { return tree.PathOf(kvarc::cli::SafeComponents(entries[i].name)); });
  int rc = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string entry = entries[i].name;
    const std::vector<std::string> components = kvarc::cli::SafeComponents(entry);
    bool kept = true;
    uint64_t written = 0;
    progress.Begin(entry, *stage);
    if (!components.empty() && !kvarc::cli::IsDirectoryName(entry) &&
        written_paths.Taken(tree.PathOf(components))) {
      feedback.Say([&] {
        const int r = AlreadyWritten(archive, entry, tree.PathOf(components), "");
        if (rc == 0) rc = r;
      });
      progress.End(0);
      continue;
    }
    if (kvarc::cli::IsDirectoryName(entry)) {
      kept = components.empty() || tree.MakeDirectories(components, &error);
    } else {
      const kvarc::cli::Staged staged = kvarc::cli::ExtractToStage(archive.handle(), entry, *stage);
      if (staged.status != ARC_STATUS_OK) {
        feedback.Say([&] {
          const int r = archive.Fail(Operation::kExtract, staged.status, entry.c_str());
          if (rc == 0) rc = r;
        });
      }
      std::string path;
      if (!staged.file.empty()) written = SizeOf(staged.file);
      if (components.empty()) {
        kept = staged.file.empty();
        error = "the name reduces to nothing";
      } else if (!staged.file.empty()) {
        kept = tree.Place(staged.file, components, &path, &error);
        if (kept) written_paths.Take(i, path);
        if (!kept) error = "cannot create " + error;
      }
      kvarc::cli::ClearDirectory(*stage);
    }
    progress.End(written);
    if (!kept) {
      feedback.Say([&] {
        std::fprintf(stderr, "kvarc: extract-all %s: %s: %s\n", archive.path(), Shown(entry).c_str(),
                     Shown(error).c_str());
      });
      if (rc == 0) rc = ARC_STATUS_FILE_ERROR;
    }
  }
  kvarc::cli::platform::RemoveTree(*stage);
  return rc;
#endif
}

int Run(const Options& options, const Command& command, std::vector<const char*> args) {
  if (std::strcmp(command.name, "type") == 0) return RunType(args[0], options.wide);
  if (std::strcmp(command.name, "scan") == 0) {
#if KVARC_CLI_TREES
    return kvarc::cli::RunScan(args, options.workdir);
#else
    std::fprintf(stderr, "kvarc: scan: %s\n", kNoTrees);
    return kUsageError;
#endif
  }
  const std::string_view cabinet_command = command.name;
  if (cabinet_command == "cab-delete" || cabinet_command == "cab-replace") {
#if KVARC_CLI_CABINETS
    if (cabinet_command == "cab-delete") return kvarc_cli::RunCabDelete(args, options.workdir);
    return kvarc_cli::RunCabReplace(args, options.workdir);
#else
    std::fprintf(stderr, "kvarc: %s: %s\n", command.name, kNoCabinets);
    return kUsageError;
#endif
  }
  const std::string_view name = command.name;
#if !KVARC_CLI_TREES
  if (name == "extract-all" && !options.flat) {
    std::fprintf(stderr, "kvarc: extract-all: %s\n", kNoTrees);
    return kUsageError;
  }
#endif
  Archive archive(options, args[0]);
  if (const int rc = archive.Open()) return rc;
  int rc = 0;
  auto first_failure = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  ArcFindData find{};
  uint32_t list_end = ARC_STATUS_NO_ENTRY;
  if (name == "list") {
    for (const Archive::Listed& entry : archive.List(&list_end)) {
      const std::string shown = options.nul_separated ? std::string(entry.name) : Shown(entry.name);
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fputc(options.nul_separated ? '\0' : '\n', stdout);
    }
    if (list_end != ARC_STATUS_NO_ENTRY) first_failure(archive.Fail(Operation::kList, list_end));
  } else if (name == "extract-to" && std::strcmp(args[2], "-") == 0) {
    first_failure(ExtractToStandardOutput(options, archive, args[1]));
  } else if (name == "extract" || name == "extract-to") {
    const bool to_file = name == "extract-to";
    const std::string why = to_file ? CheckOutputDirectory(DirectoryOf(args[2]), false)
                                    : CheckOutputDirectory(args[2], true);
    if (!why.empty()) {
      first_failure(OutputDirectoryFails("extract", archive.path(), why));
    } else {
      find.entry_name = args[1];
      const uint32_t ok = to_file ? kvArcExtract2File(archive.handle(), &find, args[2])
                                  : kvArcExtract(archive.handle(), &find, args[2]);
      if (!ok) first_failure(archive.Fail(Operation::kExtract, args[1]));
    }
  } else if (name == "extract-all") {
    const std::string why = CheckOutputDirectory(args[1], true);
    if (!why.empty()) {
      first_failure(OutputDirectoryFails("extract-all", archive.path(), why));
    } else {
      const std::vector<Archive::Listed> entries = archive.List(&list_end);
      if (list_end != ARC_STATUS_NO_ENTRY) first_failure(archive.Fail(Operation::kList, list_end));
      first_failure(options.flat ? ExtractFlat(archive, entries, args[1])
                                 : ExtractKeepingPaths(options, archive, entries, args[1]));
    }
  } else if (name == "delete") {
    // Queued ZIP deletions are checked only at the flush; the listing lets
    // the names it finds missing be told.
    const uint32_t type = archive.handle()->archive_type;
    const bool queued = options.queue && kvarc::cli::IsZipType(type);
    const std::vector<Archive::Listed> listed = queued ? archive.List(&list_end) : std::vector<Archive::Listed>{};
    for (size_t i = 1; i < args.size(); ++i) {
      find.entry_name = args[i];
      if (!kvArcDelete(archive.handle(), &find)) {
        first_failure(archive.Fail(Operation::kDelete, args[i]));
      } else if (queued && std::none_of(listed.begin(), listed.end(),
                                        [&](const Archive::Listed& l) { return EqualsIgnoringCase(l.name, args[i]); })) {
        archive.NoteUnlisted(args[i]);
      }
    }
  } else if (name == "replace") {
    find.entry_name = args[1];
    if (!kvArcReplace(archive.handle(), &find, args[2])) {
      first_failure(archive.Fail(Operation::kReplace, args[1]));
    }
  }
  first_failure(archive.Finish());
  return rc;
}

int UsageError(const Command& command, const std::string& why) {
  std::fprintf(stderr, "kvarc: %s: %s\nusage: kvarc [options] %s %s (kvarc %s --help)\n",
               command.name, why.c_str(), command.name, command.args, command.name);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<const char*> all(argv + 1, argv + argc);
  const kvarc::cli::CommandLine line = kvarc::cli::SplitCommand(all, kOptions);
  if (!line.command) {
    if (line.help) {
      PrintUsage(stdout);
      return 0;
    }
    if (line.version) {
      std::printf("kvarc %s\n", KVARC_VERSION);
#if KVARC_CLI_EXT
      // What wide reading decodes beyond the archive interface's methods.
      std::printf("methods: %s\n", kvArcExtWideMethods());
#endif
      return 0;
    }
    std::fprintf(stderr, "kvarc: no command given\n");
    PrintUsage(stderr);
    return kUsageError;
  }
  const std::string_view name = line.command;
  if (name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (name == c.name) command = &c;
  }
  if (!command) {
    std::fprintf(stderr, "kvarc: unknown command '%s'\n", Shown(name).c_str());
    PrintUsage(stderr);
    return kUsageError;
  }
  // The scan takes its own options after its name.
  const bool own_options = name == "scan";
  std::vector<OptionSpec> specs;
  for (const OptionSpec& o : kOptions) {
    if (AppliesTo(o, name)) specs.push_back(o);
  }
  std::vector<kvarc::cli::ParsedOption> parsed;
  std::vector<const char*> operands;
  std::string error;
  if (!kvarc::cli::ParseOptions(line.before, specs, kOptions, name, &parsed, &operands, &error)) {
    return UsageError(*command, error);
  }
  if (line.help || kvarc::cli::AsksForHelp(line.after)) {
    PrintCommandHelp(*command);
    return 0;
  }
  if (own_options) {
    operands.insert(operands.end(), line.after.begin(), line.after.end());
  } else if (!kvarc::cli::ParseOptions(line.after, specs, kOptions, name, &parsed, &operands, &error)) {
    return UsageError(*command, error);
  }
  Options options;
#if KVARC_CLI_CABINETS
  kvarc_cli::MkcabOptions mkcab;
#endif
  bool keep_paths = false;
  for (const kvarc::cli::ParsedOption& o : parsed) {
    const std::string_view n = o.name;
    if (n == "--workdir") options.workdir = o.value;
    if (n == "--queue") options.queue = true;
    if (n == "--move-sources") options.move_sources = true;
    if (n == "-0") options.nul_separated = true;
    if (n == "--keep-paths") keep_paths = true;
    if (n == "--flat") options.flat = true;
    if (n == "--wide") options.wide = true;
#if KVARC_CLI_CABINETS
    if (n == "--store") mkcab.store = true;
    if ((n == "--max-size" && !kvarc_cli::ParseBytes(o.value, &mkcab.max_size)) ||
        (n == "--folder-size" && !kvarc_cli::ParseBytes(o.value, &mkcab.folder_size))) {
      return UsageError(*command, "option '" + std::string(n) + "' needs a number of bytes, not '" +
                                      Shown(o.value) + "'");
    }
#endif
  }
  if (keep_paths && options.flat) return UsageError(*command, "--keep-paths and --flat exclude each other");
#if !KVARC_CLI_EXT
  if (options.wide) return UsageError(*command, "--wide is not available in this build (kvarc.dll reads as kvarc.h defines)");
#endif
  if (!own_options) {
    const int count = static_cast<int>(operands.size());
    if (count < command->min_args || (command->max_args >= 0 && count > command->max_args)) {
      return UsageError(*command, count < command->min_args ? "too few arguments" : "too many arguments");
    }
  }
  if (name == "mkcab") {
#if KVARC_CLI_CABINETS
    return kvarc_cli::RunMkcab(mkcab, operands);
#else
    std::fprintf(stderr, "kvarc: mkcab: %s\n", kNoCabinets);
    return kUsageError;
#endif
  }
  const int rc = Run(options, *command, std::move(operands));
#ifdef SIGPIPE
  if (reader_gone) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
#endif
  return rc;
}
