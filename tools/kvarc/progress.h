// A progress line on a terminal's stderr for the command's long work
// (extract-all, scan): rewritten in place with "\r" a few times a second and
// cleared at the end, never written when stderr is not a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kvarc::cli {

// How often a progress line is redrawn.
constexpr std::chrono::milliseconds kProgressInterval{250};

// Bytes of the regular files directly in dir (those an extraction is
// writing now); 0 when dir cannot be read.
uint64_t BytesIn(const std::string& dir);

// "12.3 MiB".
std::string MiB(uint64_t bytes);
// "0:07", "12:03", "1:02:03".
std::string Elapsed(std::chrono::steady_clock::duration d);

// "\r" + head + tail, the tail (shown safe for a terminal) shortened from the
// left to fit 78 columns, + erase to the end of the line.
std::string ProgressText(const std::string& head, const std::string& tail);
// What clears a progress line.
constexpr const char* kProgressClear = "\r\x1b[K";

// The directories extractions write into now, by who writes (a scan's jobs):
// what they hold grows while a large entry is taken out.
class GrowingFiles {
 public:
  void Watch(const void* who, const std::string& dir);
  void Unwatch(const void* who);
  uint64_t Bytes() const;

 private:
  mutable std::mutex mu_;
  std::map<const void*, std::string> dirs_;
};

// A thread that draws describe()'s line on stderr at once and then every
// kProgressInterval until the ticker goes, when the line is cleared.
// Does nothing when stderr is not a terminal.
class ProgressTicker {
 public:
  explicit ProgressTicker(std::function<std::string()> describe);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  // Clears the line now and keeps it away until Resume: for a message on stderr.
  void Pause();
  void Resume();

 private:
  void Draw();  // under mu_
  void Run();

  std::function<std::string()> describe_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool paused_ = false;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace kvarc::cli
