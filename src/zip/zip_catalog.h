// What the last walk of an archive's directory learned: the entries, and an
// index from the names a request may use to the entries they designate. It
// answers requests for as long as the archive file keeps the identity it had
// when the walk read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/file_identity.h"
#include "util/strings.h"
#include "zip/zip_directory.h"

namespace kvarc {

class ZipCatalog {
 public:
  // identity: the file's as it was before the walk; without one the catalog
  // never counts as describing the file again.
  ZipCatalog(ZipDirectory directory, std::optional<host::FileIdentity> identity);

  const ZipDirectory& directory() const { return directory_; }

  // The file still has the identity (device, inode, size, times) it had.
  bool Describes(const std::optional<host::FileIdentity>& now) const {
    return identity_ && now && *identity_ == *now;
  }

  // Hands each entry the request designates (ZipNameDesignates) to f, in
  // directory order, until f answers false.
  template <class F>
  void ForEachDesignated(std::string_view request, F f) const {
    const auto it = index_.find(LowerAsciiCopy(request));
    if (it == index_.end()) return;
    for (size_t link = it->second.first; link != kEnd; link = links_[link].next) {
      if (!f(directory_.entries[links_[link].entry])) return;
    }
  }

 private:
  static constexpr size_t kEnd = ~size_t{0};
  struct Link {
    size_t entry;
    size_t next;
  };
  struct Chain {
    size_t first;
    size_t last;
  };

  ZipDirectory directory_;
  std::optional<host::FileIdentity> identity_;
  // Lower-cased name forms to chains of links, each chain in directory order.
  std::unordered_map<std::string, Chain> index_;
  std::vector<Link> links_;
};

}  // namespace kvarc
