#include "host/file_numbers.h"

#include <map>
#include <mutex>

namespace kvarc::host {
namespace {

class FileNumberTable {
 public:
  int32_t Add(std::unique_ptr<NumberedFile> file) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 1 << 20; ++attempt) {
      next_ = next_ >= kLastNumber ? kFirstFileNumber : next_ + 1;
      if (files_.find(next_) == files_.end()) {
        files_.emplace(next_, std::move(file));
        return next_;
      }
    }
    return -1;
  }
  NumberedFile* Find(int32_t number) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(number);
    return it == files_.end() ? nullptr : it->second.get();
  }
  std::unique_ptr<NumberedFile> Remove(int32_t number) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(number);
    if (it == files_.end()) return nullptr;
    std::unique_ptr<NumberedFile> file = std::move(it->second);
    files_.erase(it);
    return file;
  }

 private:
  static constexpr int32_t kLastNumber = 0x7FFF0000;
  std::mutex mutex_;
  std::map<int32_t, std::unique_ptr<NumberedFile>> files_;
  int32_t next_ = kFirstFileNumber - 1;
};

FileNumberTable& Table() {
  static FileNumberTable table;
  return table;
}

}  // namespace

int32_t AddNumberedFile(std::unique_ptr<NumberedFile> file) {
  return file ? Table().Add(std::move(file)) : -1;
}

NumberedFile* FindNumberedFile(int32_t number) { return Table().Find(number); }

std::unique_ptr<NumberedFile> RemoveNumberedFile(int32_t number) {
  return Table().Remove(number);
}

}  // namespace kvarc::host
