// The kept tree works through directory descriptors: every directory below
// the root is opened with O_NOFOLLOW from its parent, so a link planted in the
// tree (or standing there before) can never carry a file outside it.
#include "keep_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace kvarc::cli {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies source to a fresh name in dir, then renames it to name: a reader of
// the tree never sees half a file under the name.
bool CopyInto(const std::string& source, int dir, const std::string& name, std::string* error) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    *error = Why(source);
    return false;
  }
  std::random_device random;
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".kvarc-%08x", static_cast<unsigned>(random()));
    temp = buf;
    out = Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0 && errno != EEXIST) break;
  }
  if (out.get() < 0) {
    *error = Why("a file for " + name);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  if (ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) {
    ::unlink(source.c_str());
    return true;
  }
  *error = Why(name);
  ::unlinkat(dir, temp.c_str(), 0);
  return false;
}

}  // namespace

Staged ExtractToStage(ArcHandle* handle, const std::string& name, const std::string& stage_dir) {
  // Into the empty private directory, so that the file found there is the
  // entry's whatever name it took, and what a format keeps of a damaged
  // entry (which only a directory receives) is found too.
  ArcFindData find{};
  find.entry_name = name.c_str();
  kvArcExtract(handle, &find, stage_dir.c_str());
  Staged staged;
  staged.status = kvArcGetCompStatus(handle);
  std::error_code ec;
  namespace fs = std::filesystem;
  for (const fs::directory_entry& e : fs::directory_iterator(stage_dir, ec)) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) {
      staged.file = e.path().string();
      break;
    }
  }
  return staged;
}

void ClearDirectory(const std::string& dir) {
  std::error_code ec;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(e.path(), ignored);
  }
}

KeptTree::~KeptTree() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

bool KeptTree::Open(const std::string& root, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    *error = Why(root);
    return false;
  }
  root_ = root;
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  return true;
}

std::string KeptTree::PathOf(const std::vector<std::string>& components) const {
  std::string path = root_;
  for (const std::string& c : components) {
    if (path.empty() || path.back() != '/') path += '/';
    path += c;
  }
  return path;
}

namespace {

// Opens (making where missing) the directories components[0, count) below
// root, never through a link.
Fd OpenDirectories(int root, const std::vector<std::string>& components, size_t count,
                   const KeptTree& tree, std::string* error) {
  Fd dir(::dup(root));
  for (size_t i = 0; i < count && dir.get() >= 0; ++i) {
    const char* c = components[i].c_str();
    if (::mkdirat(dir.get(), c, 0777) != 0 && errno != EEXIST) {
      *error = Why(tree.PathOf({components.begin(), components.begin() + static_cast<long>(i) + 1}));
      return Fd();
    }
    Fd next(::openat(dir.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const std::string path =
          tree.PathOf({components.begin(), components.begin() + static_cast<long>(i) + 1});
      *error = errno == ELOOP || errno == ENOTDIR
                   ? path + ": a file or link stands where a directory would go"
                   : Why(path);
      return Fd();
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

bool KeptTree::MakeDirectories(const std::vector<std::string>& components, std::string* error) {
  return OpenDirectories(root_fd_, components, components.size(), *this, error).get() >= 0;
}

bool KeptTree::Place(const std::string& file, const std::vector<std::string>& components,
                     std::string* kept, std::string* error) {
  if (components.empty()) {
    *error = "an empty name";
    return false;
  }
  Fd dir = OpenDirectories(root_fd_, components, components.size() - 1, *this, error);
  if (dir.get() < 0) return false;
  const std::string& name = components.back();
  *kept = PathOf(components);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    *error = *kept + ": a directory stands at the name";
    return false;
  }
  // A rename replaces a file or link at the name; it never writes through one.
  if (::renameat(AT_FDCWD, file.c_str(), dir.get(), name.c_str()) == 0) return true;
  if (errno == EXDEV) return CopyInto(file, dir.get(), name, error);
  *error = Why(*kept);
  return false;
}

}  // namespace kvarc::cli
