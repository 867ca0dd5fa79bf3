/*
 * Formats the parts of a progress line and redraws it on stderr from a background thread.
 * ProgressTicker calls its describe callback under mu_, which also guards the stop, pause and
 * shown flags, so a redraw cannot slip into Pause. Without a terminal no thread starts, and the
 * unjoinable thread_ makes Pause, Resume and the destructor return at once.
 */
#include "progress.h"

#include <cstdio>
#include <filesystem>

#include "scan_platform.h"
#include "scan_report.h"

namespace kvarc::cli {

uint64_t BytesIn(const std::string& dir) {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so a file that vanishes during the walk is skipped without ending it.
    std::error_code ignored;
    if (it->is_regular_file(ignored)) {
      const uint64_t size = it->file_size(ignored);
      if (!ignored) total += size;
    }
  }
  return total;
}

std::string MiB(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::string Elapsed(std::chrono::steady_clock::duration d) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

std::string ProgressText(const std::string& head, const std::string& tail) {
  std::string shown;
  AppendPrintable(shown, tail);
  constexpr size_t kWidth = 78;
  // At least 10, so room - 3 cannot wrap: a 30-byte head leaves 48, a 75-byte head still gets 10
  // and the line runs past kWidth.
  const size_t room = kWidth > head.size() + 10 ? kWidth - head.size() : 10;
  if (shown.size() > room) shown = "..." + shown.substr(shown.size() - (room - 3));
  return "\r" + head + shown + "\x1b[K";
}

void GrowingFiles::Watch(const void* who, const std::string& dir) {
  std::lock_guard lock(mu_);
  dirs_[who] = dir;
}

void GrowingFiles::Unwatch(const void* who) {
  std::lock_guard lock(mu_);
  dirs_.erase(who);
}

uint64_t GrowingFiles::Bytes() const {
  std::map<const void*, std::string> dirs;
  {
    std::lock_guard lock(mu_);
    // Copied so that the slow directory walks don't hold up Watch and Unwatch.
    dirs = dirs_;
  }
  uint64_t total = 0;
  for (const auto& [who, dir] : dirs) total += BytesIn(dir);
  return total;
}

ProgressTicker::ProgressTicker(std::function<std::string()> describe) : describe_(std::move(describe)) {
  if (!platform::StderrIsTerminal()) return;
  {
    std::lock_guard lock(mu_);
    Draw();
  }
  thread_ = std::thread([this] { Run(); });
}

ProgressTicker::~ProgressTicker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_, or Run could miss the wakeup between testing stop_ and going to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (shown_) std::fputs(kProgressClear, stderr);
  std::fflush(stderr);
}

void ProgressTicker::Pause() {
  if (!thread_.joinable()) return;
  std::lock_guard lock(mu_);
  paused_ = true;
  if (shown_) std::fputs(kProgressClear, stderr);
  shown_ = false;
  std::fflush(stderr);
}

void ProgressTicker::Resume() {
  if (!thread_.joinable()) return;
  std::lock_guard lock(mu_);
  paused_ = false;
}

void ProgressTicker::Draw() {
  if (paused_) return;
  std::fputs(describe_().c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressTicker::Run() {
  // Held except while waiting, so describe_ must not call Pause or Resume: they would deadlock on
  // mu_.
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, kProgressInterval, [this] { return stop_; })) Draw();
}

}  // namespace kvarc::cli
