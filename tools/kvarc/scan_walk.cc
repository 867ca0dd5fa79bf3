#include "scan_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "kvarc.h"
#include "meaning.h"
#include "method_message.h"
#include "scan_platform.h"

namespace kvarc::cli {
namespace {

namespace fs = std::filesystem;

// The library takes paths of at most this many characters.
constexpr size_t kLibraryPathChars = 258;
// Aliases keep a name this long, else only its extension.
constexpr size_t kAliasNameChars = 64;
// A cabinet's set is read on into the cabinets given beside it, each linked
// beside it for its open: beyond this many in one directory, none is (the
// links would cost more than the sets are worth).
constexpr size_t kMostCabinetsBeside = 256;

Outcome OutcomeOf(Operation operation, uint32_t code) {
  switch (code) {
    case ARC_STATUS_ENCRYPTED:
      return Outcome::kEncrypted;
    case ARC_STATUS_UNSUPPORTED:
      return Outcome::kUnsupported;
    case ARC_STATUS_CORRUPT:
      return Outcome::kCorrupt;
    case ARC_STATUS_EXTRACT_FAILED:
      // A ZIP listing that ends with 12 had to work around a damaged directory.
      return operation == Operation::kList ? Outcome::kCorrupt : Outcome::kFailed;
    default:
      return Outcome::kFailed;
  }
}

void SetFailure(ScanItem& item, Operation operation, uint32_t type, uint32_t code) {
  item.outcome = OutcomeOf(operation, code);
  item.operation = OperationName(operation);
  item.code = code;
  item.message = MeaningFor(operation, type, code);
}

// A file the scan could not read: never reported as a plain file.
void SetUnread(ScanItem& item, std::string reason) {
  item.type.reset();
  item.outcome = Outcome::kFailed;
  item.operation = "read";
  item.code = ARC_STATUS_FILE_ERROR;
  item.message = std::move(reason);
}

// A ZIP whose listing had to work around a damaged directory answers every
// extraction with 12 and writes the output: the entry was read, and scanned,
// with that warning. (The library cannot tell such an archive's damaged data
// from the workaround: the archive item itself is reported corrupt.)
bool ReadWithWarning(uint32_t type, bool worked_around, uint32_t code) {
  return IsZipType(type) && worked_around && code == ARC_STATUS_EXTRACT_FAILED;
}

void SetWarning(ScanItem& item, uint32_t code) {
  item.outcome = Outcome::kWarning;
  item.operation = OperationName(Operation::kExtract);
  item.code = code;
  item.message =
      "read and scanned, with a warning: the ZIP directory is damaged and was worked around, the entry "
      "is as the records found describe it";
}

void SetLimited(ScanItem& item, const char* limit, std::string message) {
  item.outcome = Outcome::kLimited;
  item.limit = limit;
  item.message = std::move(message);
}

}  // namespace

// A link or directory of the scan's, removed when it goes (after the handle
// declared after it is closed).
struct RemovedAtEnd {
  std::string path;  // or none
  ~RemovedAtEnd() {
    if (!path.empty()) platform::RemoveTree(path);
  }
};

// An archive opened for the scan, closed (and its work directory removed)
// when it goes.
class ScanHandle {
 public:
  ScanHandle() { std::memset(&handle_, 0, sizeof handle_); }
  ~ScanHandle() { kvArcCloseArch(&handle_); }
  ScanHandle(const ScanHandle&) = delete;
  ScanHandle& operator=(const ScanHandle&) = delete;

  // 0 when the archive is open (read-only or not); else the status. The
  // handle has no work directory of its own: what the library writes besides
  // the entries goes to the temporary directory, which the scan points into
  // its private directory (a work directory per archive would cost a
  // directory made, marked and removed for each).
  uint32_t Open(const std::string& path, bool wide) {
    if (wide && !SetWideReading(&handle_)) return ARC_STATUS_NO_MEMORY;
    const uint32_t opened = kvArcOpenArch(&handle_, 1, path.c_str());
    const uint32_t status = kvArcGetCompStatus(&handle_);
    if (!opened) return status != ARC_STATUS_OK ? status : uint32_t{ARC_STATUS_FILE_ERROR};
    // A cabinet whose reader could not start opens with its error status.
    const bool open = status == ARC_STATUS_OK || status == ARC_STATUS_NOT_WRITABLE ||
                      status == ARC_STATUS_READ_ONLY_TYPE || status == ARC_STATUS_ACCESS_DENIED;
    return open ? uint32_t{ARC_STATUS_OK} : status;
  }

  // The first most names of the listing, and how it ended: the status after
  // the last name, or *more when names were left.
  std::vector<std::string> List(uint64_t most, uint32_t* end, bool* more) {
    std::vector<std::string> names;
    ArcFindData find{};
    *more = false;
    uint32_t r = kvArcFindFirst(&handle_, &find);
    for (; r == ARC_STATUS_OK; r = kvArcFindNext(&handle_, &find)) {
      if (names.size() == most) {
        *more = true;
        break;
      }
      names.emplace_back(find.entry_name ? find.entry_name : "");
    }
    *end = r;
    return names;
  }

  ArcHandle* get() { return &handle_; }

 private:
  ArcHandle handle_;
};

std::string FileScanner::WorkDir(const char* what, int depth, const std::string& base) {
  std::string dir = (base.empty() ? dir_ : base) + "/" + what + std::to_string(depth);
  std::error_code ec;
  fs::create_directory(dir, ec);
  return dir;
}

Staged FileScanner::Extract(ScanHandle& archive, const std::string& name, int depth, std::string* dir,
                            bool* capped) {
  const ScanLimits& limits = shared_.limits;
  if (!memory_dir_.empty()) {
    *dir = WorkDir("d", depth, memory_dir_);
    platform::ClearFileCapReached();
    Staged staged;
    {
      std::shared_lock lock(shared_.cap_mu);
      shared_.growing.Watch(this, *dir);
      staged = ExtractToStage(archive.get(), name, *dir);
      shared_.growing.Unwatch(this);
    }
    *capped = platform::FileCapReached();
    // What did not fit stays the --max-bytes cap's to judge, on disk.
    if (!*capped || limits.max_bytes <= shared_.memory_limit) return staged;
    ClearDirectory(*dir);
  }
  *dir = WorkDir("d", depth);
  std::unique_lock lock(shared_.cap_mu, std::defer_lock);
  if (!memory_dir_.empty()) {
    lock.lock();
    platform::SetFileCap(limits.max_bytes);
  }
  platform::ClearFileCapReached();
  shared_.growing.Watch(this, *dir);
  Staged staged = ExtractToStage(archive.get(), name, *dir);
  shared_.growing.Unwatch(this);
  *capped = platform::FileCapReached();
  if (lock.owns_lock()) platform::SetFileCap(shared_.memory_limit);
  return staged;
}

void FileScanner::Scan(const ScanInput& input, const Emit& emit) {
  used_bytes_ = 0;
  ScanItem item;
  item.path = input.path;
  item.name = input.path;
  item.kind = "unknown";
  switch (input.what) {
    case ScanInput::What::kLink:
      item.kind = "link";
      item.message = "a symbolic link inside a directory given: not followed";
      emit(item);
      return;
    case ScanInput::What::kSpecial:
      item.kind = "special";
      item.message = "not a regular file: not read";
      emit(item);
      return;
    case ScanInput::What::kUnreadable:
      item.outcome = Outcome::kFailed;
      item.operation = "read";
      item.code = ARC_STATUS_FILE_ERROR;
      item.message = input.error;
      emit(item);
      return;
    case ScanInput::What::kFile:
      break;
  }
  // Detection cannot tell a file it cannot read from one it does not know.
  std::ifstream probe(input.path, std::ios::binary);
  if (!probe) {
    SetUnread(item, std::strerror(errno));
    emit(item);
    return;
  }
  probe.close();
  std::error_code ec;
  const uint64_t size = fs::file_size(input.path, ec);
  if (!ec) item.size = size;
  std::vector<std::string> kept_dir = SafeComponents(input.path);
  if (kept_dir.empty()) kept_dir.emplace_back("_");
  kept_dir.back() += ".d";
  const std::string alias = input.path.size() > kLibraryPathChars ? Alias(input.path, 0) : "";
  Visit(alias.empty() ? input.path : alias, std::move(item), kept_dir, emit);
  if (!alias.empty()) platform::RemoveTree(alias);
}

std::string FileScanner::Alias(const std::string& path, int depth, const char* what) {
  const std::string name = fs::path(path).filename().string();
  std::string short_name = name;
  if (short_name.size() > kAliasNameChars) {
    const size_t dot = name.rfind('.');
    short_name = "input";
    if (dot != std::string::npos && name.size() - dot <= 16) short_name += name.substr(dot);
  }
  const std::string link = WorkDir(what, depth) + "/" + short_name;
  platform::RemoveTree(link);
  return platform::MakeAlias(path, link) ? link : std::string();
}

std::vector<std::string> ScanShared::CabinetsBeside(const std::string& directory) {
  const std::lock_guard lock(cabinets_mu_);
  const auto known = cabinets_.find(directory);
  if (known != cabinets_.end()) return known->second;
  std::vector<std::string>& found = cabinets_[directory];
  const auto inputs = inputs_by_directory.find(directory);
  if (inputs == inputs_by_directory.end()) return found;
  for (const std::string& path : inputs->second) {
    uint32_t type = ARC_TYPE_UNKNOWN, status = ARC_STATUS_FILE_ERROR;
    if (DetectType(path.c_str(), true, &type, &status) && type == ARC_TYPE_CAB) found.push_back(path);
  }
  if (found.size() > kMostCabinetsBeside) found.clear();
  return found;
}

std::string FileScanner::CabinetAlias(const std::string& file, const ScanItem& item, bool* shared) {
  *shared = false;
  if (item.depth == 0) {
    const fs::path given(item.path);
    const std::vector<std::string> beside = shared_.CabinetsBeside(given.parent_path().string());
    if (std::find(beside.begin(), beside.end(), item.path) != beside.end()) {
      auto [it, first] = cabinet_dirs_.try_emplace(given.parent_path().string());
      if (first) it->second = WorkDir("s", static_cast<int>(cabinet_dirs_.size()));
      const std::string link = it->second + "/" + given.filename().string();
      if (first || !fs::is_symlink(link)) {
        for (const std::string& other : beside) {
          platform::MakeAlias(other, it->second + "/" + fs::path(other).filename().string());
        }
      }
      if (link.size() <= kLibraryPathChars && fs::is_symlink(link)) {
        *shared = true;
        return link;
      }
    }
  }
  // Nothing an earlier cabinet left stands beside it.
  platform::RemoveTree(dir_ + "/c" + std::to_string(item.depth));
  const std::string link = Alias(file, item.depth, "c");
  if (link.empty() || item.depth != 0) return link;
  const fs::path given(item.path);
  const std::string dir = fs::path(link).parent_path().string();
  for (const std::string& other : shared_.CabinetsBeside(given.parent_path().string())) {
    const std::string name = fs::path(other).filename().string();
    if (other == item.path || name == fs::path(link).filename().string()) continue;
    platform::MakeAlias(other, dir + "/" + name);
  }
  return link;
}

void FileScanner::Visit(const std::string& file, ScanItem item,
                        const std::vector<std::string>& kept_dir, const Emit& emit) {
  uint32_t type = ARC_TYPE_UNKNOWN;
  uint32_t status = ARC_STATUS_FILE_ERROR;
  const bool supported = DetectType(file.c_str(), shared_.wide, &type, &status) != 0;
  item.type = type;
  if (type == ARC_TYPE_UNKNOWN || type == ARC_TYPE_NONE) {
    // Detection answers the same for a file it could not read.
    if (std::optional<std::string> failure = platform::ReadFailure(file)) {
      SetUnread(item, std::move(*failure));
    } else {
      item.kind = "file";
    }
    emit(item);
    return;
  }
  item.kind = KindOf(type);
  if (!supported) {
    SetFailure(item, Operation::kOpen, type, status);
    item.operation = "detect";
    emit(item);
    return;
  }
  ScanArchive(file, std::move(item), kept_dir, emit);
}

void FileScanner::ScanArchive(const std::string& file, ScanItem item,
                              const std::vector<std::string>& kept_dir, const Emit& emit) {
  const ScanLimits& limits = shared_.limits;
  const uint32_t type = *item.type;
  if (item.depth >= limits.depth) {
    SetLimited(item, "depth",
               "an archive at depth " + std::to_string(item.depth) + " is not opened (--depth " +
                   std::to_string(limits.depth) + ")");
    emit(item);
    return;
  }
  // Wide reading reads a cabinet set on into the next cabinet beside the
  // first: the scan opens a cabinet through a link in a directory of its
  // own, beside links to the cabinets it was given in the same directory
  // alone, so that no set leads it to a file it was not given. (Without the
  // link, strictly.)
  const bool cabinet = shared_.wide && type == ARC_TYPE_CAB;
  bool shared_links = false;
  const std::string cabinet_alias = cabinet ? CabinetAlias(file, item, &shared_links) : "";
  const RemovedAtEnd cabinet_dir{cabinet_alias.empty() || shared_links ? ""
                                                                        : fs::path(cabinet_alias).parent_path().string()};
  const bool wide = shared_.wide && (!cabinet || !cabinet_alias.empty());
  ScanHandle archive;
  if (const uint32_t code = archive.Open(cabinet_alias.empty() ? file : cabinet_alias, wide)) {
    SetFailure(item, Operation::kOpen, type, code);
    emit(item);
    return;
  }
  uint32_t end = ARC_STATUS_NO_ENTRY;
  bool more = false;
  const std::vector<std::string> names = archive.List(limits.max_files, &end, &more);
  item.entries = names.size();
  if (more) {
    SetLimited(item, "files",
               "more than " + std::to_string(limits.max_files) + " entries: only the first " +
                   std::to_string(limits.max_files) + " are taken (--max-files)");
  } else if (end != ARC_STATUS_NO_ENTRY) {
    SetFailure(item, Operation::kList, type, end);
  }
  emit(item);

  const bool worked_around = !more && end == ARC_STATUS_EXTRACT_FAILED;
  for (const std::string& name : names) {
    if (shared_.stop.load(std::memory_order_relaxed)) return;
    TakeEntry(archive, item, worked_around, name, kept_dir, emit);
  }
}

void FileScanner::TakeEntry(ScanHandle& archive, const ScanItem& archive_item, bool worked_around,
                            const std::string& name, const std::vector<std::string>& kept_dir,
                            const Emit& emit) {
  const ScanLimits& limits = shared_.limits;
  ScanItem entry;
  entry.path = archive_item.path + "//" + name;
  entry.name = name;
  entry.depth = archive_item.depth + 1;
  entry.kind = "unknown";
  std::vector<std::string> components = kept_dir;
  for (std::string& c : SafeComponents(name)) components.push_back(std::move(c));
  if (IsDirectoryName(name)) {
    entry.kind = "directory";
    std::string error;
    if (shared_.kept && !shared_.kept->MakeDirectories(components, &error)) {
      entry.outcome = Outcome::kFailed;
      entry.operation = "keep";
      entry.message = error;
    }
    emit(entry);
    return;
  }
  // A name of nothing but separators and dots still has a place of its own.
  if (components.size() == kept_dir.size()) components.emplace_back("_");
  const std::string bytes_limit =
      "more than " + std::to_string(limits.max_bytes) + " bytes taken out of this input (--max-bytes)";
  if (used_bytes_ >= limits.max_bytes) {
    SetLimited(entry, "bytes", bytes_limit);
    emit(entry);
    return;
  }
  std::string dir;
  bool capped = false;
  const Staged staged = Extract(archive, name, entry.depth, &dir, &capped);
  const uint32_t code = staged.status;
  const std::string output = capped ? std::string() : staged.file;
  std::error_code ec;
  const uint64_t size = output.empty() ? 0 : fs::file_size(output, ec);
  if (capped || (!output.empty() && size > limits.max_bytes - used_bytes_)) {
    // Nothing of this input is taken out any more: the bytes are spent.
    used_bytes_ = limits.max_bytes;
    ClearDirectory(dir);
    SetLimited(entry, "bytes", bytes_limit);
    emit(entry);
    return;
  }
  if (output.empty()) {
    SetFailure(entry, Operation::kExtract, *archive_item.type, code);
    if (code == ARC_STATUS_UNSUPPORTED) {
      if (std::string why = MethodNotDecoded(archive.get(), name.c_str()); !why.empty()) entry.message = why;
    }
    emit(entry);
    return;
  }
  used_bytes_ += size;
  shared_.bytes.fetch_add(size, std::memory_order_relaxed);
  entry.size = size;
  // An extraction that failed but wrote its output is reported as failed, and
  // what it wrote is scanned; one that only warned is reported as read, with
  // the warning; a ZIP entry whose data is damaged (data that does not
  // decode, a CRC-32 that does not match) is corrupt, and what was written of
  // it is scanned.
  if (ReadWithWarning(*archive_item.type, worked_around, code)) {
    SetWarning(entry, code);
  } else if (IsZipType(*archive_item.type) && code == ARC_STATUS_EXTRACT_FAILED) {
    SetFailure(entry, Operation::kExtract, *archive_item.type, code);
    entry.outcome = Outcome::kCorrupt;
    entry.message = "damaged data (what was written of it is scanned): " + entry.message;
  } else if (code != ARC_STATUS_OK) {
    SetFailure(entry, Operation::kExtract, *archive_item.type, code);
  }
  std::string scanned = output;
  if (shared_.kept) {
    std::string kept, error;
    if (shared_.kept->Place(output, components, &kept, &error)) {
      entry.kept = kept;
      scanned = kept;
    } else if (entry.outcome == Outcome::kOk || entry.outcome == Outcome::kWarning) {
      entry.outcome = Outcome::kFailed;
      entry.operation = "keep";
      entry.message = error;
    }
  }
  const std::string alias = scanned.size() > kLibraryPathChars ? Alias(scanned, entry.depth) : "";
  components.back() += ".d";
  Visit(alias.empty() ? scanned : alias, std::move(entry), components, emit);
  if (!alias.empty()) platform::RemoveTree(alias);
  ClearDirectory(dir);
}

}  // namespace kvarc::cli
