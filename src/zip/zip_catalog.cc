#include "zip/zip_catalog.h"

namespace kvarc {

ZipCatalog::ZipCatalog(ZipDirectory directory, std::optional<host::FileIdentity> identity)
    : directory_(std::move(directory)), identity_(identity) {
  const ZipEntryTable& entries = directory_.entries;
  const size_t indexed = std::min(entries.size(), kIndexed);
  keys_.reserve(indexed);
  for (size_t i = 0; i < indexed; ++i) {
    // The forms are the ones ZipNameDesignates compares, so a lookup finds
    // exactly the entries a walk over all of them would.
    ForEachNameForm(entries.name(i), ZipIsVolumeLabel(entries.recorded(i)), [&](std::string_view form) {
      keys_.push_back({NameHash(form), static_cast<uint32_t>(i)});
    });
  }
  std::sort(keys_.begin(), keys_.end());
  keys_.shrink_to_fit();
}

}  // namespace kvarc
