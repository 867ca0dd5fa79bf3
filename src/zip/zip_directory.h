// The one reader of a ZIP archive's directory. Listing, extraction and the
// update engine all take the archive's entries from it, as plain values, and
// apply their own rules on top.
//
// The reader finds the end of central directory record nearest the end of the
// file (and the ZIP64 end record where the end record points to one), works
// out how far leading data displaces the recorded offsets, and walks the
// central directory record by record, bounded by the file, whatever count the
// end record gives. Where the directory is not where the end record says, or
// is damaged, it walks the local headers from the start of the file instead.
// Either way it says how far it trusted what it read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.h"
#include "util/name_arena.h"
#include "util/strings.h"
#include "zip/zip_input.h"
#include "zip/zip_records.h"
#include "zip/zip_result.h"

namespace kvarc {

// One entry: the fields of its central record (of its local header, for an
// entry found by walking the local headers) as recorded, and the sizes,
// offset and disk with the values of a ZIP64 extended information field in
// place of the ones it escapes.
struct ZipEntryRecord {
  ZipCentralHeader recorded;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  // The displacement of leading data is not applied.
  uint64_t local_header_offset = 0;
  uint32_t disk_number = 0;
  std::string name;  // the stored name, whole
  std::vector<uint8_t> extra;
  std::vector<uint8_t> comment;
  bool zip64 = false;  // a value came from a ZIP64 extra field
};

// The entries of a directory, kept compactly: the fixed fields of each in a
// 64-byte slot, in chunks that never move, and the name, extra field and
// comment (and the 64-bit sizes and offset, where they are not the recorded
// ones) end to end in a NameArena. A listing of a hundred thousand entries
// costs their bytes and 64 more each, not a record of strings and vectors
// each. An entry is handed out whole as a ZipEntryRecord value.
class ZipEntryTable {
 public:
  ZipEntryTable() = default;
  ZipEntryTable(ZipEntryTable&&) noexcept = default;
  ZipEntryTable& operator=(ZipEntryTable&&) noexcept = default;

  void push_back(const ZipEntryRecord& e);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ZipEntryRecord operator[](size_t i) const;
  ZipEntryRecord front() const { return (*this)[0]; }

  // Parts of an entry, without making the whole record.
  const ZipCentralHeader& recorded(size_t i) const { return Slot(i).recorded; }
  std::string_view name(size_t i) const { return {Slot(i).bytes + WideBytes(Slot(i)), Slot(i).name_length}; }
  uint64_t local_header_offset(size_t i) const;

  // Hands out each entry as a record of its own, which the holder may take
  // apart (move from) before it steps on.
  class Iterator {
   public:
    Iterator(const ZipEntryTable* table, size_t at) : table_(table), at_(at) {}
    ZipEntryRecord& operator*() const {
      current_ = (*table_)[at_];
      return current_;
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at_ != o.at_; }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const ZipEntryTable* table_;
    size_t at_;
    mutable ZipEntryRecord current_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size_}; }

 private:
  struct Fixed {
    ZipCentralHeader recorded;
    uint16_t name_length = 0;
    uint16_t extra_length = 0;
    uint16_t comment_length = 0;
    uint8_t flags = 0;            // kZip64, kWide
    const char* bytes = nullptr;  // [wide values] name extra comment
  };
  static constexpr uint8_t kZip64 = 1;  // a value came from a ZIP64 extra field
  static constexpr uint8_t kWide = 2;   // the sizes, offset and disk are stored before the name
  struct Wide {
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint64_t local_header_offset;
    uint32_t disk_number;
  };
  // Slots per chunk: 32 KiB, so that a small archive's table stays small and
  // comes from the heap rather than from a mapping of its own.
  static constexpr size_t kChunk = 512;
  static size_t WideBytes(const Fixed& f) { return (f.flags & kWide) ? sizeof(Wide) : 0; }
  const Fixed& Slot(size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

  std::vector<std::unique_ptr<Fixed[]>> chunks_;
  size_t size_ = 0;
  NameArena bytes_;
};

struct ZipDirectory {
  ZipEntryTable entries;  // in directory (or file) order
  // kOk or kWarning: the directory was read as the end record describes it.
  // kError and above: it was worked around (displaced or missing directory,
  // an end record that disagrees with what was found, local headers walked
  // instead) or cut short; kNoEndRecord: nothing could be read.
  ZipResult result = ZipResult::kOk;
  // Added to every recorded local header offset.
  int64_t extra_bytes = 0;
  // The end record describes an empty archive and nothing else was found.
  bool empty_archive = false;
  bool zip64 = false;               // the ZIP64 end record was used
  bool from_local_headers = false;  // the entries are those of the local headers
  uint64_t directory_offset = 0;    // where the central directory was found
  uint64_t end_offset = 0;          // where the end record was found
  std::vector<uint8_t> archive_comment;
};

// The sizes a local header gives, with the values of its ZIP64 extra field
// for the ones it escapes.
struct ZipSizes {
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  bool zip64 = false;  // a value came from the ZIP64 field
};
ZipSizes ZipLocalSizes(const ZipLocalHeader& l, std::span<const uint8_t> extra);

// Reads the directory of the archive file through input (which is started on
// the file).
ZipDirectory ZipReadDirectory(host::File& file, ZipInput& input);

// Highest host system number read; larger ones are clamped to it.
uint32_t ZipHostSystem(const ZipEntryRecord& e);
// A volume label of a FAT, HPFS or NTFS host.
bool ZipIsVolumeLabel(const ZipCentralHeader& recorded);
inline bool ZipIsVolumeLabel(const ZipEntryRecord& e) { return ZipIsVolumeLabel(e.recorded); }

// A name as the entry's readers see it: lower-cased (ASCII letters) unless
// the entry is a volume label, whose FAT dot (the ninth character) is removed,
// and ended by a zero byte. At most max_chars characters are taken from the
// stored name first.
std::string ZipNameText(std::string_view stored, bool volume_label, size_t max_chars);
// The entry's name as the directory walk reads it: at most 259 characters.
inline constexpr size_t kZipNameChars = 259;
std::string ZipEntryName(const ZipEntryRecord& e);

// The names by which a request designates an entry, compared without regard
// to case: the name as read, the name as listed (cut to 258 characters), and
// the stored name itself. Each distinct form is handed to f once.
template <class F>
void ForEachNameForm(std::string_view stored, bool volume_label, F f) {
  const std::string read = ZipNameText(stored, volume_label, kZipNameChars);
  f(std::string_view(read));
  if (read.size() > kMaxNameChars) f(std::string_view(read).substr(0, kMaxNameChars));
  if (!EqualsIgnoreCase(stored, read)) f(stored);
}
template <class F>
void ForEachNameForm(const ZipEntryRecord& e, F f) {
  ForEachNameForm(std::string_view(e.name), ZipIsVolumeLabel(e), f);
}

inline bool ZipNameDesignates(std::string_view stored, bool volume_label, std::string_view request) {
  bool found = false;
  ForEachNameForm(stored, volume_label, [&](std::string_view form) { found = found || EqualsIgnoreCase(form, request); });
  return found;
}

}  // namespace kvarc
