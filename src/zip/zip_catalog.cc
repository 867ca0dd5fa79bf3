#include "zip/zip_catalog.h"

namespace kvarc {

ZipCatalog::ZipCatalog(ZipDirectory directory, std::optional<host::FileIdentity> identity)
    : directory_(std::move(directory)), identity_(identity) {
  const std::vector<ZipEntryRecord>& entries = directory_.entries;
  index_.reserve(entries.size());
  links_.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The forms are the ones ZipNameDesignates compares, so a lookup finds
    // exactly the entries a walk over all of them would.
    ForEachNameForm(entries[i], [&](std::string_view form) {
      links_.push_back({i, kEnd});
      const size_t link = links_.size() - 1;
      const auto [it, added] = index_.try_emplace(LowerAsciiCopy(form), Chain{link, link});
      if (!added) {
        links_[it->second.last].next = link;
        it->second.last = link;
      }
    });
  }
}

}  // namespace kvarc
