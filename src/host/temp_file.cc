// What both backends of the temporary-file owner (host/temp_file.h) share:
// the choice of directories, the order of a commit and its fault points, the
// copy to another file system, and the names.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "host/backend.h"
#include "host/temp_file.h"
#include "util/fault.h"

namespace kvarc::host {

TempFile::TempFile(File file, std::string dir, std::string name, std::string_view prefix)
    : file_(std::move(file)), dir_(std::move(dir)), name_(std::move(name)), prefix_(prefix) {}

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      prefix_(std::move(other.prefix_)),
      restore_(std::move(other.restore_)),
      state_(std::exchange(other.state_, State::kGone)),
      at_target_(other.at_target_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Abandon();
    file_ = std::move(other.file_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    prefix_ = std::move(other.prefix_);
    restore_ = std::move(other.restore_);
    state_ = std::exchange(other.state_, State::kGone);
    at_target_ = other.at_target_;
  }
  return *this;
}

TempFile::~TempFile() { Abandon(); }

std::optional<TempFile> TempFile::ForReplacement(std::string_view work_dir, const std::string& target,
                                                 std::string_view prefix) {
  // The commit is one rename, so the file must lie on target's file system.
  const std::string target_dir = backend::DirectoryOf(target);
  std::string dir = work_dir.empty() ? TempDirectory() : std::string(work_dir);
  if (!SameFileSystem(dir, target_dir)) dir = target_dir;
  return Create(std::move(dir), prefix, /*private_file=*/true);
}

std::optional<TempFile> TempFile::ForOutput(const std::string& target, Placement placement) {
  // A free name is taken at once; a name where anything stands, a link
  // included, goes the way of a replacement.
  if (placement == Placement::kAtTargetWhenFree) {
    if (auto at_target = CreateAtTarget(target)) return at_target;
  }
  return Create(backend::DirectoryOf(target), "KVO", /*private_file=*/false);
}

std::optional<TempFile> TempFile::InDirectory(const std::string& dir, std::string_view prefix) {
  return Create(dir, prefix, /*private_file=*/true);
}

std::optional<TempFile> TempFile::TakeOver(const std::string& from, const std::string& dir,
                                           std::string_view prefix) {
  std::string place = dir.empty() ? TempDirectory() : dir;
  while (place.size() > 1 && backend::IsSeparator(place.back())) place.pop_back();
  const std::string from_dir = backend::DirectoryOf(from);
  if (!SameFileSystem(place, from_dir)) place = from_dir;
  if (fault::ShouldFail(fault::Op::kMove)) return std::nullopt;
  return TakeOverInto(from, std::move(place), prefix);
}

bool TempFile::MoveToFileSystemOf(const std::string& target) {
  const std::string target_dir = backend::DirectoryOf(target);
  const auto own = file_.Status();
  const auto there = StatusOf(target_dir);
  if (!own || !there) return false;
  if (own->id.volume == there->id.volume) return true;
  auto copy = Create(target_dir, prefix_, /*private_file=*/true);
  if (!copy || !copy->file_.CopyRangeFrom(file_, 0, own->size) ||
      !copy->file_.SetPermissionBits(own->permission_bits) || !copy->file_.SetTimes(own->modified)) {
    return false;
  }
  *this = std::move(*copy);  // this file goes; the copy stands in for it
  return true;
}

bool TempFile::CommitReplacing(const std::string& target) {
  if (state_ != State::kHeld || !file_.IsOpen() || !MoveToFileSystemOf(target)) return false;
  if (const auto old = StatusOf(target); old && !file_.SetPermissionBits(old->permission_bits)) return false;
  // The data reaches the disk before the name does, so that after a crash
  // the target is the old file or the whole new one.
  if (fault::ShouldFail(fault::Op::kWrite) || !backend::FlushFileData(FileAccess::Native(file_))) return false;
  // Nothing after the rename allocates: once it is done, the commit is done.
  const std::string target_dir = backend::DirectoryOf(target);
  if (fault::ShouldFail(fault::Op::kMove) || !Place(target, /*replace=*/true)) return false;
  state_ = State::kCommitted;
  // The commit has happened whatever this answers.
  backend::FlushDirectory(target_dir);
  return true;
}

bool TempFile::CommitAsOutput(const std::string& target, Existing existing) {
  if (state_ != State::kHeld || !file_.IsOpen() || fault::ShouldFail(fault::Op::kMove)) return false;
  if (at_target_ && target == name_) {
    state_ = State::kCommitted;
    return true;
  }
  // A file made in target's own directory (ForOutput) is on its file system.
  if (backend::DirectoryOf(target) != dir_ && !MoveToFileSystemOf(target)) return false;
  // A free name takes the file at once; only a name that is taken needs a
  // look at what stands there. (Extracting many members, most names are free.)
  if (!Place(target, /*replace=*/false) &&
      (!OutputMayTake(target, existing) || !Place(target, existing == Existing::kReplace))) {
    return false;
  }
  state_ = State::kCommitted;
  return true;
}

void TempFile::Abandon() noexcept {
  if (state_ == State::kHeld && !restore_.empty()) {
    // Never over a file that took the name meanwhile: the file then stays
    // beside its temporary name under one that no clean-up removes.
    if (backend::Rename(name_, restore_, /*replace=*/false) != backend::RenameResult::kDone) {
      // No allocation here: this runs in destructors.
      char kept[4096];
      const int n =
          std::snprintf(kept, sizeof kept, "%.*s.KEPT", static_cast<int>(name_.size() - 4), name_.c_str());
      if (n > 0 && static_cast<size_t>(n) < sizeof kept) {
        backend::Rename(name_, kept, /*replace=*/false);
      }
    }
    state_ = State::kGone;
    file_.Close();
    return;
  }
  Remove();
}

bool IsTempName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".TMP";
  if (name.size() < prefix.size() + 1 + kSuffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view unique = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  auto all_of = [](std::string_view s, auto pred) {
    for (char c : s) {
      if (!pred(c)) return false;
    }
    return !s.empty();
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t dot = unique.find('.');
  if (dot == std::string_view::npos) return unique.size() <= 8 && all_of(unique, hex);
  // "<8 hex digits>.<process id>"
  return dot == 8 && all_of(unique.substr(0, 8), hex) && unique.size() - dot - 1 <= 10 &&
         all_of(unique.substr(dot + 1), digit);
}

bool IsOwnedTempName(std::string_view name, std::string_view prefix) {
  return IsTempName(name, prefix) && name.size() > prefix.size() + 8 && name[prefix.size() + 8] == '.';
}

std::optional<uint32_t> OwnerOfTempName(std::string_view name, std::string_view prefix) {
  if (!IsOwnedTempName(name, prefix)) return std::nullopt;
  uint64_t pid = 0;
  for (char c : name.substr(prefix.size() + 9, name.size() - prefix.size() - 9 - 4)) {
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

std::string WithoutTrailingSeparators(std::string dir) {
  while (dir.size() > std::max<size_t>(1, backend::RootLength(dir)) && backend::IsSeparator(dir.back())) {
    dir.pop_back();
  }
  return dir;
}

namespace {

// ReclaimTemporaries for a directory at most once in this interval per
// process: temporary files are made often, killed processes are rare.
constexpr auto kReclaimInterval = std::chrono::seconds(30);

}  // namespace

void ReclaimOccasionally(const std::string& dir) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    const auto it = last.find(dir);
    if (it != last.end() && now - it->second < kReclaimInterval) return;
    last[dir] = now;
  }
  ReclaimTemporaries(dir);
}

namespace {

constexpr int kWorkDirectoryAttempts = 100;

// The marks of the work directories this process made, held until each
// directory is removed (or the process ends).
class WorkDirectoryMarks {
 public:
  void Keep(const std::string& dir, NativeHandle mark) {
    std::lock_guard lock(mutex_);
    const auto [it, added] = marks_.emplace(dir, mark);
    if (!added) backend::ReleaseMark(mark);
  }
  void Forget(std::string_view dir) noexcept {
    std::lock_guard lock(mutex_);
    const auto it = marks_.find(dir);
    if (it == marks_.end()) return;
    backend::ReleaseMark(it->second);
    marks_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, NativeHandle, std::less<>> marks_;
};

WorkDirectoryMarks& Marks() {
  static WorkDirectoryMarks marks;
  return marks;
}

// A new directory "<dir>/<prefix>...TMP" carrying this process's mark.
std::optional<std::string> CreateMarkedDirectory(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kWorkDirectoryAttempts; ++attempt) {
    std::string candidate = TempCandidate(dir, prefix);
    switch (backend::MakeDirectory(candidate)) {
      case backend::MakeResult::kMade:
        break;
      case backend::MakeResult::kTaken:
        continue;
      case backend::MakeResult::kFailed:
        return std::nullopt;
    }
    NativeHandle mark = kInvalidHandle;
    if (backend::MarkWorkDirectory(candidate, &mark)) {
      if (mark != kInvalidHandle) Marks().Keep(candidate, mark);
      return candidate;
    }
    RemoveDirectory(candidate);  // a reclaimer got there first
  }
  return std::nullopt;
}

std::string BaseDirectory(const std::string& base) {
  return WithoutTrailingSeparators(base.empty() ? TempDirectory() : base);
}

}  // namespace

std::optional<std::string> CreateWorkDirectory(const std::string& base) {
  const std::string dir = BaseDirectory(base);
  ReclaimOccasionally(dir);
  return CreateMarkedDirectory(dir, kWorkDirectoryPrefix);
}

std::optional<std::string> CreateWorkTree(const std::string& base, std::string_view prefix) {
  const std::string dir = BaseDirectory(base);
  ReclaimWorkTrees(dir, prefix);
  return CreateMarkedDirectory(dir, prefix);
}

void RemoveWorkTree(const std::string& dir, std::string_view prefix) {
  const std::string path = WithoutTrailingSeparators(dir);
  size_t last = path.size();
  while (last > 0 && !backend::IsSeparator(path[last - 1])) --last;
  if (!IsOwnedTempName(std::string_view(path).substr(last), prefix)) return;
  // The mark goes first (on Win32 it keeps the directory from being
  // removed); a reclaimer that comes in between removes the same tree.
  ForgetWorkDirectory(path);
  backend::RemoveTree(path, std::nullopt);
}

void ReclaimWorkTrees(const std::string& base, std::string_view prefix) {
  const std::string dir = BaseDirectory(base);
  const auto names = ListDirectory(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<uint32_t> owner = OwnerOfTempName(name, prefix);
    if (!owner) continue;
    std::string path = dir;
    if (!backend::IsSeparator(path.back())) path += backend::PreferredSeparator();
    backend::RemoveTree(path + name, owner);
  }
}

void ForgetWorkDirectory(std::string_view dir) noexcept { Marks().Forget(dir); }

std::string TempCandidate(const std::string& dir, std::string_view prefix) {
  static std::atomic<uint32_t> counter{backend::RandomSeed()};
  const uint32_t unique = counter.fetch_add(0x9E3779B1u, std::memory_order_relaxed);
  std::string path = dir.empty() ? TempDirectory() : dir;
  if (!backend::IsSeparator(path.back())) path += backend::PreferredSeparator();
  path.append(prefix);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X.%lu.TMP", static_cast<unsigned>(unique),
                static_cast<unsigned long>(backend::ProcessId()));
  path += buf;
  return path;
}

}  // namespace kvarc::host
