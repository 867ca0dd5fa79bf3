// What the last walk of an archive's directory learned: the entries, and an
// index from the names a request may use to the entries they designate. It
// answers requests for as long as the archive file keeps the identity it had
// when the walk read it.
//
// The index holds no names: for each name form of each entry (the forms
// ZipNameDesignates compares) it keeps the form's hash beside the entry's
// number, sorted, 8 bytes a form. A lookup takes the entries of the
// request's hash in directory order and compares each one's own name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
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
    const ZipEntryTable& entries = directory_.entries;
    auto designates = [&](size_t i) {
      return ZipNameDesignates(entries.name(i), ZipIsVolumeLabel(entries.recorded(i)), request);
    };
    const uint32_t hash = NameHash(request);
    auto it = std::lower_bound(keys_.begin(), keys_.end(), Key{hash, 0});
    for (size_t last = kNone; it != keys_.end() && it->hash == hash; ++it) {
      if (it->entry == last || !designates(it->entry)) continue;
      last = it->entry;
      if (!f(entries[it->entry])) return;
    }
    // Entries past what a 32-bit number counts are not indexed.
    for (size_t i = kIndexed; i < entries.size(); ++i) {
      if (designates(i) && !f(entries[i])) return;
    }
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  static constexpr size_t kIndexed = UINT32_MAX;
  struct Key {
    uint32_t hash;
    uint32_t entry;
    bool operator<(const Key& o) const { return hash != o.hash ? hash < o.hash : entry < o.entry; }
  };
  // The hash of a name without regard to case (FNV-1a over lower-cased bytes).
  static uint32_t NameHash(std::string_view name) {
    uint32_t h = 2166136261u;
    for (const char c : name) h = (h ^ static_cast<uint8_t>(LowerAscii(c))) * 16777619u;
    return h;
  }

  ZipDirectory directory_;
  std::optional<host::FileIdentity> identity_;
  std::vector<Key> keys_;  // sorted: by hash, then in directory order
};

}  // namespace kvarc
