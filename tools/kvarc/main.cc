// kvarc: the command-line client of the library's C interface.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if KVARC_CLI_CABINETS
#include "cab_commands.h"
#endif
#if KVARC_CLI_TREES
#include "keep_tree.h"
#endif
#include "kvarc.h"
#include "meaning.h"
#if KVARC_CLI_TREES
#include "scan.h"
#include "scan_platform.h"
#endif

namespace {

constexpr int kUsageError = 64;

// What a build of the command may lack: the tree of kept files and the scan
// stand on POSIX (file size caps, signals, directory-relative calls); the
// cabinet commands on the cabinet interface (kvarc_cab.h), which kvarc.dll
// does not export.
#if !KVARC_CLI_TREES
constexpr const char* kNoTrees = "scan and extract-all --keep-paths are not available in this build";
#endif
#if !KVARC_CLI_CABINETS
constexpr const char* kNoCabinets = "the cabinet commands are not available in this build";
#endif

using kvarc::cli::KindOf;
using kvarc::cli::MeaningFor;
using kvarc::cli::Operation;
using kvarc::cli::OperationName;

struct Command {
  const char* name;
  const char* args;
  int min_args;
  int max_args;  // -1: any number
  const char* help;
};

const Command kCommands[] = {
    {"type", "FILE", 1, 1,
     "Print \"<ArcType> <ArcStatus> <kind>\" for FILE. Exit 0 when it is a supported archive."},
    {"list", "FILE", 1, 1,
     "Print every entry name as the library lists it, one per line. Exit non-zero when the listing "
     "had to work around a damaged directory or is incomplete."},
    {"extract", "FILE ENTRY DIR", 3, 3, "Extract ENTRY into the directory DIR."},
    {"extract-to", "FILE ENTRY PATH", 3, 3, "Extract ENTRY to the file PATH."},
    {"extract-all", "[--keep-paths] FILE DIR", 2, 2,
     "Extract every listed entry into DIR; all are tried, the exit status is the first failure's "
     "(a listing that was worked around or is incomplete counts as one). Entries are written "
     "under the last component of their names; with --keep-paths the tree of their names is "
     "kept under DIR instead, made safe: no entry leaves DIR, \".\" and \"..\" components and "
     "drive prefixes are dropped, links in DIR are never followed."},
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

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: kvarc [options] COMMAND ARGS...\n\n"
               "commands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-12s %s\n", c.name, c.args);
  std::fprintf(out,
               "\noptions:\n"
               "  --workdir DIR    work directory for temporary files (before the open)\n"
               "  --queue          queue ZIP deletions and replacements; flushed before the close\n"
               "  --move-sources   queued replacements move their source files\n"
               "  -0               list: separate names with NUL bytes\n"
               "  --keep-paths     extract-all: keep the entries' directories\n"
               "  --help           this text; COMMAND --help explains one command\n"
               "  --version        the version of kvarc\n\n"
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
}

struct Options {
  const char* workdir = nullptr;
  bool queue = false;
  bool move_sources = false;
  bool nul_separated = false;
  bool keep_paths = false;
};

// The meaning of an open that failed with status 4 on a file detection did not
// recognise: detection cannot tell a file it cannot read from one it does not know.
std::string OpenFailureMeaning(const char* file, uint32_t type, uint32_t status) {
  if (status == ARC_STATUS_FILE_ERROR && type == ARC_TYPE_UNKNOWN) {
    if (FILE* f = std::fopen(file, "rb")) {
      std::fclose(f);
      return "not an archive of a type the library knows (ZIP, LHA, cabinet, SZDD, UUE)";
    }
    return std::string("the file could not be read: ") + std::strerror(errno);
  }
  return MeaningFor(Operation::kOpen, type, status);
}

int Fail(Operation operation, const char* file, uint32_t type, uint32_t status) {
  const std::string meaning = operation == Operation::kOpen ? OpenFailureMeaning(file, type, status)
                                                            : MeaningFor(operation, type, status);
  std::fprintf(stderr, "kvarc: %s %s: status %u (%s)\n", OperationName(operation), file,
               static_cast<unsigned>(status), meaning.c_str());
  // A failure always exits non-zero, even if the library left status 0.
  return status >= 1 && status <= 19 ? static_cast<int>(status) : ARC_STATUS_FILE_ERROR;
}

// One opened archive; closing it runs any queued work first and reports it.
class Archive {
 public:
  Archive(const Options& options, const char* path) : options_(options), path_(path) {
    handle_ = std::make_unique<ArcHandle>();
    std::memset(handle_.get(), 0, sizeof(ArcHandle));
  }
  ~Archive() {
    if (opened_) kvArcCloseArch(handle_.get());
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // 0 on success, else the exit status (after reporting).
  int Open() {
    if (options_.workdir) kvArcSetWorkSpace(handle_.get(), options_.workdir);
    if (options_.queue) kvArcUseHPQueues(handle_.get(), 1, options_.move_sources ? 1 : 0);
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

  ArcHandle* handle() { return handle_.get(); }
  const char* path() const { return path_; }
  uint32_t Status() const { return kvArcGetCompStatus(handle_.get()); }

  // Reports the operation's failure with the status it left (or status).
  int Fail(Operation operation) { return Fail(operation, Status()); }
  int Fail(Operation operation, uint32_t status) {
    return ::Fail(operation, path_, handle_->archive_type, status);
  }

  // Every listed name, copied. *end is what the listing ended with: no more
  // entries, or a status telling that it was worked around or incomplete.
  std::vector<std::string> List(uint32_t* end) {
    std::vector<std::string> names;
    ArcFindData find{};
    uint32_t r = kvArcFindFirst(handle_.get(), &find);
    for (; r == ARC_STATUS_OK; r = kvArcFindNext(handle_.get(), &find)) {
      names.emplace_back(find.entry_name ? find.entry_name : "");
    }
    *end = r;
    return names;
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

int RunType(const char* file) {
  uint32_t type = ARC_TYPE_UNKNOWN;
  uint32_t status = ARC_STATUS_FILE_ERROR;
  const uint32_t supported = kvArcGetTypeInfoEx(file, &type, &status);
  std::printf("%u %u %s\n", static_cast<unsigned>(type), static_cast<unsigned>(status), KindOf(type));
  return supported ? 0 : 1;
}

// extract-all --keep-paths: each entry is extracted into a private directory,
// then moved to its place in the tree under dir.
int ExtractKeepingPaths(const Options& options, Archive& archive,
                        const std::vector<std::string>& entries, const char* dir) {
#if !KVARC_CLI_TREES
  (void)options, (void)entries, (void)dir;
  std::fprintf(stderr, "kvarc: extract-all %s: %s\n", archive.path(), kNoTrees);
  return kUsageError;
#else
  kvarc::cli::KeptTree tree;
  std::string error;
  if (!tree.Open(dir, &error)) {
    std::fprintf(stderr, "kvarc: extract-all %s: %s\n", archive.path(), error.c_str());
    return ARC_STATUS_FILE_ERROR;
  }
  const std::optional<std::string> stage =
      kvarc::cli::platform::MakePrivateDirectory(options.workdir ? options.workdir : "");
  if (!stage) {
    std::fprintf(stderr, "kvarc: extract-all %s: no work directory: %s\n", archive.path(),
                 std::strerror(errno));
    return ARC_STATUS_FILE_ERROR;
  }
  int rc = 0;
  for (const std::string& entry : entries) {
    const std::vector<std::string> components = kvarc::cli::SafeComponents(entry);
    bool kept = true;
    if (kvarc::cli::IsDirectoryName(entry)) {
      kept = components.empty() || tree.MakeDirectories(components, &error);
    } else {
      const kvarc::cli::Staged staged = kvarc::cli::ExtractToStage(archive.handle(), entry, *stage);
      if (staged.status != ARC_STATUS_OK && rc == 0) rc = archive.Fail(Operation::kExtract, staged.status);
      std::string path;
      if (components.empty()) {
        kept = staged.file.empty();
        error = "the name reduces to nothing";
      } else if (!staged.file.empty()) {
        kept = tree.Place(staged.file, components, &path, &error);
      }
      kvarc::cli::ClearDirectory(*stage);
    }
    if (!kept) {
      std::fprintf(stderr, "kvarc: extract-all %s: %s: %s\n", archive.path(), entry.c_str(), error.c_str());
      if (rc == 0) rc = ARC_STATUS_FILE_ERROR;
    }
  }
  kvarc::cli::platform::RemoveTree(*stage);
  return rc;
#endif
}

int Run(const Options& options, const Command& command, std::vector<const char*> args) {
  if (std::strcmp(command.name, "type") == 0) return RunType(args[0]);
  if (std::strcmp(command.name, "scan") == 0) {
#if KVARC_CLI_TREES
    return kvarc::cli::RunScan(args, options.workdir);
#else
    std::fprintf(stderr, "kvarc: scan: %s\n", kNoTrees);
    return kUsageError;
#endif
  }
  const std::string_view cabinet_command = command.name;
  if (cabinet_command == "mkcab" || cabinet_command == "cab-delete" || cabinet_command == "cab-replace") {
#if KVARC_CLI_CABINETS
    if (cabinet_command == "mkcab") return kvarc_cli::RunMkcab(args);
    if (cabinet_command == "cab-delete") return kvarc_cli::RunCabDelete(args, options.workdir);
    return kvarc_cli::RunCabReplace(args, options.workdir);
#else
    std::fprintf(stderr, "kvarc: %s: %s\n", command.name, kNoCabinets);
    return kUsageError;
#endif
  }
  Archive archive(options, args[0]);
  if (const int rc = archive.Open()) return rc;
  int rc = 0;
  auto first_failure = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  const std::string_view name = command.name;
  ArcFindData find{};
  uint32_t list_end = ARC_STATUS_NO_ENTRY;
  if (name == "list") {
    for (const std::string& entry : archive.List(&list_end)) {
      std::fwrite(entry.data(), 1, entry.size(), stdout);
      std::fputc(options.nul_separated ? '\0' : '\n', stdout);
    }
    if (list_end != ARC_STATUS_NO_ENTRY) first_failure(archive.Fail(Operation::kList, list_end));
  } else if (name == "extract" || name == "extract-to") {
    find.entry_name = args[1];
    const bool to_file = name == "extract-to";
    const uint32_t ok = to_file ? kvArcExtract2File(archive.handle(), &find, args[2])
                                : kvArcExtract(archive.handle(), &find, args[2]);
    if (!ok) first_failure(archive.Fail(Operation::kExtract));
  } else if (name == "extract-all") {
    const std::vector<std::string> entries = archive.List(&list_end);
    if (list_end != ARC_STATUS_NO_ENTRY) first_failure(archive.Fail(Operation::kList, list_end));
    if (options.keep_paths) {
      first_failure(ExtractKeepingPaths(options, archive, entries, args[1]));
    } else {
      for (const std::string& entry : entries) {
        find.entry_name = entry.c_str();
        if (!kvArcExtract(archive.handle(), &find, args[1])) {
          first_failure(archive.Fail(Operation::kExtract));
        }
      }
    }
  } else if (name == "delete") {
    // Queued ZIP deletions are checked only at the flush; the listing lets
    // the names it finds missing be told.
    const uint32_t type = archive.handle()->archive_type;
    const bool queued = options.queue && (type == ARC_TYPE_ZIP || type == ARC_TYPE_ZIP_SFX || type == ARC_TYPE_ZIP_SFX2);
    const std::vector<std::string> listed = queued ? archive.List(&list_end) : std::vector<std::string>{};
    for (size_t i = 1; i < args.size(); ++i) {
      find.entry_name = args[i];
      if (!kvArcDelete(archive.handle(), &find)) {
        first_failure(archive.Fail(Operation::kDelete));
      } else if (queued && std::none_of(listed.begin(), listed.end(),
                                        [&](const std::string& l) { return EqualsIgnoringCase(l, args[i]); })) {
        archive.NoteUnlisted(args[i]);
      }
    }
  } else if (name == "replace") {
    find.entry_name = args[1];
    if (!kvArcReplace(archive.handle(), &find, args[2])) {
      first_failure(archive.Fail(Operation::kReplace));
    }
  }
  first_failure(archive.Finish());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("kvarc %s\n", KVARC_VERSION);
      return 0;
    } else if (arg == "--keep-paths") {
      options.keep_paths = true;
    } else if (arg == "--workdir") {
      if (++i >= argc) {
        std::fprintf(stderr, "kvarc: --workdir needs a directory\n");
        return kUsageError;
      }
      options.workdir = argv[i];
    } else if (arg == "--queue") {
      options.queue = true;
    } else if (arg == "--move-sources") {
      options.move_sources = true;
    } else if (arg == "-0") {
      options.nul_separated = true;
    } else if (arg == "--") {
      ++i;
      break;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "kvarc: unknown option %s\n", argv[i]);
      return kUsageError;
    } else {
      break;
    }
  }
  if (i >= argc) {
    PrintUsage(stderr);
    return kUsageError;
  }
  const std::string_view name = argv[i];
  if (name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    std::vector<const char*> args(argv + i + 1, argv + argc);
    if (std::strcmp(command.name, "extract-all") == 0) {
      // --keep-paths may follow the command's name.
      const auto before = args.size();
      std::erase_if(args, [](const char* a) { return std::strcmp(a, "--keep-paths") == 0; });
      if (args.size() != before) options.keep_paths = true;
    }
    for (const char* a : args) {
      if (std::strcmp(a, "--help") == 0) {
        PrintCommandHelp(command);
        return 0;
      }
    }
    const int count = static_cast<int>(args.size());
    if (count < command.min_args || (command.max_args >= 0 && count > command.max_args)) {
      std::fprintf(stderr, "usage: kvarc [options] %s %s\n", command.name, command.args);
      return kUsageError;
    }
    return Run(options, command, std::move(args));
  }
  std::fprintf(stderr, "kvarc: unknown command %s\n", argv[i]);
  PrintUsage(stderr);
  return kUsageError;
}
