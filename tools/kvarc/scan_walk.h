// The scan of one input file: classify it, and when it is an archive list it,
// take every entry out into a private directory and scan that in turn, down
// to the depth limit. Only the library's public C interface is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "keep_tree.h"
#include "progress.h"
#include "scan_report.h"

namespace kvarc::cli {

class ScanHandle;

struct ScanLimits {
  int depth = 8;                  // archives at this depth are reported, not opened
  uint64_t max_bytes = 1ull << 30;  // bytes taken out of one input, all depths together
  uint64_t max_files = 15000;     // entries taken from one archive
};

// One file (or a thing that is not one) met while walking the paths given.
struct ScanInput {
  enum class What { kFile, kLink, kSpecial, kUnreadable };
  std::string path;
  What what = What::kFile;
  std::string error;  // kUnreadable: why
};

// A lock of many sharers or one owner, in which an owner that waits comes
// before sharers that come after it (a sharer never keeps it waiting long).
class CapGate {
 public:
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !owned_ && owners_waiting_ == 0; });
    ++sharers_;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--sharers_ == 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock l(mu_);
    ++owners_waiting_;
    cv_.wait(l, [&] { return !owned_ && sharers_ == 0; });
    --owners_waiting_;
    owned_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    owned_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sharers_ = 0;
  int owners_waiting_ = 0;
  bool owned_ = false;
};

// What the scanners of all jobs share.
struct ScanShared {
  ScanLimits limits;
  // Wide reading (include/kvarc_ext.h), the default; else detection and
  // reading as the fourteen functions define (--strict).
  bool wide = true;
  KeptTree* kept = nullptr;  // --extract, else none
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> items{0};
  std::atomic<uint64_t> bytes{0};
  GrowingFiles growing;  // the entries being taken out now, for the progress line
  // Entries are taken out into memory (a directory of each job's in a file
  // system held in memory) as long as they fit memory_limit: the file cap is
  // that limit while such extractions run (they hold cap_mu shared). An entry
  // that does not fit is taken out again into the job's directory on disk,
  // alone, under the --max-bytes cap (cap_mu held exclusively).
  uint64_t memory_limit = 0;  // 0: every entry goes to disk
  CapGate cap_mu;

  // The files given (or found in the directories given) by their directory,
  // for the cabinet sets the scan reads on into: a cabinet's next one is
  // taken only from among them.
  std::map<std::string, std::vector<std::string>> inputs_by_directory;
  // Of those, the ones wide detection finds to be cabinets, found on first
  // asking for a directory.
  std::vector<std::string> CabinetsBeside(const std::string& directory);

 private:
  std::mutex cabinets_mu_;
  std::map<std::string, std::vector<std::string>> cabinets_;
};

// The scanner of one job: its own directory, its own handles.
class FileScanner {
 public:
  using Emit = std::function<void(const ScanItem&)>;

  // dir: a directory of this job alone; what the scan takes out goes there
  // and is removed once scanned.
  // memory_dir: the job's directory in memory, or empty.
  FileScanner(ScanShared& shared, std::string dir, std::string memory_dir = {})
      : shared_(shared), dir_(std::move(dir)), memory_dir_(std::move(memory_dir)) {}

  // Scans one input, handing every item to emit in a fixed order: an archive
  // before its entries, entries in the archive's order.
  void Scan(const ScanInput& input, const Emit& emit);

 private:
  void Visit(const std::string& file, ScanItem item, const std::vector<std::string>& kept_dir,
             const Emit& emit);
  void ScanArchive(const std::string& file, ScanItem item, const std::vector<std::string>& kept_dir,
                   const Emit& emit);
  // worked_around: the archive's listing had to work around its directory.
  void TakeEntry(ScanHandle& archive, const ScanItem& archive_item, bool worked_around,
                 const std::string& name, const std::vector<std::string>& kept_dir, const Emit& emit);
  // base/WHAT<depth> (base: dir_ when empty), made when missing.
  std::string WorkDir(const char* what, int depth, const std::string& base = {});
  // Takes the entry out into the job's directory in memory when it fits
  // there, else into dir on disk; *dir is where it went.
  Staged Extract(ScanHandle& archive, const std::string& name, int depth, std::string* dir, bool* capped);
  // A link with a short name to a file, alone in dir_/WHAT<depth>: for a
  // file whose path is too long for the library ("a"), and for a cabinet
  // read wide ("c"), so that nothing stands beside it.
  std::string Alias(const std::string& path, int depth, const char* what = "a");
  // A cabinet read wide, through a link alone in dir_/c<depth> but for links
  // to the cabinets given beside it (at depth 0; an entry taken out has
  // none beside it). The link, or empty.
  // *shared: the link is in the job's directory of links for the cabinets
  // of that input directory, made once and kept until the scan ends.
  std::string CabinetAlias(const std::string& file, const ScanItem& item, bool* shared);

  ScanShared& shared_;
  std::string dir_;
  std::string memory_dir_;
  // Input directory -> the job's directory of links to the cabinets given
  // in it: made on its first cabinet, so that a directory of many cabinets
  // costs a link each, not a link each per cabinet.
  std::map<std::string, std::string> cabinet_dirs_;
  uint64_t used_bytes_ = 0;
};

}  // namespace kvarc::cli
