// The interface between the generic layer and the code of one archive format.
//
// The generic layer checks arguments, keeps the handle's activity and status,
// and hands each operation to the format of the handle's archive type through
// FormatFor. A format keeps its state in a context object that the handle's
// context field points to (none for SZDD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/arc_codes.h"
#include "archive/extract_output.h"
#include "kvarc.h"

namespace kvarc {

// Base of every format's per-handle context. The tag is checked wherever the
// context is taken from the handle, so a handle never reaches code of another
// format through a stale or foreign context.
class FormatContext {
 public:
  explicit FormatContext(uint32_t tag) : tag_(tag) {}
  virtual ~FormatContext() = default;
  FormatContext(const FormatContext&) = delete;
  FormatContext& operator=(const FormatContext&) = delete;
  uint32_t tag() const { return tag_; }

 private:
  uint32_t tag_;
};

constexpr uint32_t MakeTag(const char (&text)[5]) {
  return uint32_t{static_cast<uint8_t>(text[0])} | uint32_t{static_cast<uint8_t>(text[1])} << 8 |
         uint32_t{static_cast<uint8_t>(text[2])} << 16 | uint32_t{static_cast<uint8_t>(text[3])} << 24;
}

// The handle's context as a T (which has a static kTag), or nullptr.
template <class T>
T* ContextAs(const ArcHandle& h) {
  auto* base = static_cast<FormatContext*>(h.context);
  return base && base->tag() == T::kTag ? static_cast<T*>(base) : nullptr;
}

inline void StoreContext(ArcHandle& h, FormatContext* context) { h.context = context; }

// Changes carried out together, in one change of the archive: the entries the
// deletions name are left out, then each addition's file is stored under its
// entry name (a replacement is a deletion and an addition of one name).
struct ArchiveAddition {
  std::string source;  // the file's path, taken literally
  std::string entry;   // the name it is stored under
};
struct ArchiveBatch {
  std::vector<std::string> deletions;
  std::vector<ArchiveAddition> additions;
};

class ArchiveFormat {
 public:
  // Builds the format's context for a handle whose archive file is already
  // open (for the types that keep one). Sets the handle's status as the format
  // requires and answers whether the open succeeds.
  virtual bool Open(ArcHandle& h, const std::string& path) const = 0;
  // Releases the context and whatever else the format holds.
  virtual void Close(ArcHandle& h) const = 0;
  // Formats with many entries append every name to the EntryList; formats
  // with one entry report it in the find record themselves and answer the
  // status of find-first.
  virtual ArcStatus FindFirst(ArcHandle& h, ArcFindData& find) const = 0;
  // What find-next answers after the last listed entry: no more entries, or
  // a status that tells the listing was worked around or is incomplete.
  virtual ArcStatus ListEndStatus(const ArcHandle&) const { return ArcStatus::kNoEntry; }
  // Extracts the named entry to the file output names for it.
  virtual ArcStatus Extract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) const = 0;
  // Fills the find record's fields besides the name for the listed entry at
  // index (the EntryList's order), where the format has them.
  virtual void DescribeListed(const ArcHandle&, int32_t /*index*/, ArcFindData&) const {}
  virtual ArcStatus Delete(ArcHandle& h, ArcFindData& find) const = 0;
  virtual ArcStatus Replace(ArcHandle& h, ArcFindData& find, const std::string& source) const = 0;

  // Carries out a batch (queued changes) in one change of the archive: 0 when
  // done, 1 when no deletion named an entry and there was nothing to add
  // (nothing changed), else the failure's status with the archive unchanged.
  // *unmatched gets the indices of the deletions that named no entry (they
  // change nothing). Formats whose changes are not batched refuse it.
  virtual ArcStatus ApplyBatch(ArcHandle&, const ArchiveBatch&, std::vector<size_t>* /*unmatched*/) const {
    return ArcStatus::kBadArgument;
  }

  // The compression method of the entry of that name (compared as
  // extraction compares names), as the format names it, and whether the
  // handle's reading decodes it: for messages about an extraction refused
  // with 6. Nothing where no entry bears the name, where the entry has no
  // data to decode, or where the format does not name its methods.
  struct Method {
    std::string name;
    bool decoded = false;
  };
  virtual std::optional<Method> EntryMethod(ArcHandle&, std::string_view /*name*/) const { return std::nullopt; }
  // What the archive records of the entry that name designates: its sizes
  // and time where the format keeps them. Nothing where no entry bears the
  // name or the format records none of them.
  struct Details {
    std::optional<uint64_t> size;         // the original size
    std::optional<uint64_t> packed_size;  // the size of its data in the archive
    std::optional<int64_t> modified;      // seconds since 1970 (UTC)
  };
  virtual std::optional<Details> EntryDetails(ArcHandle&, std::string_view /*name*/) const { return std::nullopt; }

 protected:
  ~ArchiveFormat() = default;
};

// The format of an archive type, or nullptr for types no format serves.
const ArchiveFormat* FormatFor(ArcType type);

// Types and what the generic layer does for them.
constexpr bool IsZipType(ArcType t) { return t == ArcType::kZip || t == ArcType::kZipSfx || t == ArcType::kZipSfx2; }
constexpr bool IsLhaType(ArcType t) { return t == ArcType::kLhaSfx || t == ArcType::kLha; }
constexpr bool IsUueType(ArcType t) { return t == ArcType::kUue || t == ArcType::kUue2; }
// Types listed through the EntryList (the others hold one entry).
constexpr bool UsesEntryList(ArcType t) { return t == ArcType::kCab || IsZipType(t) || IsLhaType(t); }
// Types whose archive file stays open between calls.
constexpr bool KeepsArchiveFile(ArcType t) { return IsZipType(t) || IsLhaType(t); }

}  // namespace kvarc
