// The directory reader: the end record, the ZIP64 end record, the leading
// data that displaces every recorded offset, the walk through the central
// directory, and the walk through the local headers where the central
// directory cannot be used.
#include "zip/zip_directory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "util/bytes.h"
#include "zip/zip_records.h"

namespace kvarc {
namespace {

// The end record lies in the last 66000 bytes (22 bytes, a comment of at most
// 65535 bytes, and some slack), read backward in whole blocks.
constexpr uint64_t kEndSearchLength = 66000;
constexpr size_t kBlock = ZipInput::kBlock;
// Offsets and sizes beyond this are past any file; keeping them below it
// keeps the sums of two of them exact.
constexpr uint64_t kOffsetLimit = uint64_t{1} << 60;
// The forward searches of the local-header walk read the file in pieces of
// this size.
constexpr size_t kScanPiece = 1 << 16;

int64_t Bounded(uint64_t v) { return static_cast<int64_t>(std::min(v, kOffsetLimit)); }

bool ReadAt(ZipInput& in, uint64_t offset, std::span<uint8_t> dest) {
  return offset < kOffsetLimit && in.Seek(static_cast<int64_t>(offset)) == ZipResult::kOk &&
         in.ReadBytes(dest) == dest.size();
}

bool ReadInto(ZipInput& in, std::string& s) {
  return in.ReadBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())) == s.size();
}

// Finds the end record nearest the end of the file. Every position with at
// least 22 bytes after it is a candidate; a signature that starts in one block
// and ends in the next is found.
std::optional<uint64_t> LocateEndRecord(host::File& file, uint64_t size) {
  if (size < kEndRecordSize) return std::nullopt;
  const uint64_t search = std::min(size, kEndSearchLength);
  const uint64_t last_candidate = size - kEndRecordSize;
  std::array<uint8_t, kBlock + 3> buf{};
  std::optional<uint64_t> found;
  // Scans buf[0, count) (plus up to three bytes kept after it) from its end.
  auto scan = [&](uint64_t start, size_t count) {
    for (size_t i = count; i-- > 0;) {
      const uint64_t p = start + i;
      if (p > last_candidate) continue;
      if (std::memcmp(&buf[i], kEndSignature.data(), 4) == 0) {
        found = p;
        return;
      }
    }
  };
  auto read_at = [&](uint64_t offset, size_t count) -> bool {
    if (!file.Seek(offset)) return false;
    const auto n = file.ReadFull(std::span(buf).first(count));
    return n && *n == count;
  };
  if (size <= kBlock) {
    if (!read_at(0, static_cast<size_t>(size))) return std::nullopt;
    scan(0, static_cast<size_t>(size));
    return found;
  }
  const uint64_t tail = size % kBlock;
  const uint64_t base = size - tail;
  // A tail of 18 bytes or less cannot hold the start of a record.
  if (tail > 18) {
    if (!read_at(base, static_cast<size_t>(tail))) return std::nullopt;
    scan(base, static_cast<size_t>(tail));
  }
  const uint64_t blocks = (search - tail + kBlock - 1) / kBlock;
  std::array<uint8_t, 3> later{};  // the first bytes of the block read before
  if (tail > 0) std::memcpy(later.data(), buf.data(), std::min<size_t>(3, static_cast<size_t>(tail)));
  for (uint64_t i = 1; !found && i <= blocks; ++i) {
    const uint64_t start = base - kBlock * i;
    if (!read_at(start, kBlock)) return std::nullopt;
    std::memcpy(&buf[kBlock], later.data(), 3);
    scan(start, kBlock);
    std::memcpy(later.data(), buf.data(), 3);
  }
  return found;
}

// The values a ZIP64 extended information field holds for the fields its
// record escaped, in the order of the application note (4.5.3): uncompressed
// size, compressed size, local header offset, disk number; each present only
// when its field is escaped. Answers whether a value was taken.
bool ApplyZip64Extra(std::span<const uint8_t> extra, uint64_t* uncompressed, uint64_t* compressed,
                     uint64_t* offset, uint32_t* disk) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = LoadLe16(&extra[at]);
    const size_t length = std::min<size_t>(LoadLe16(&extra[at + 2]), extra.size() - at - 4);
    const std::span<const uint8_t> data = extra.subspan(at + 4, length);
    at += 4 + length;
    if (id != kZip64ExtraId) continue;
    bool taken = false;
    size_t pos = 0;
    for (uint64_t* field : {uncompressed, compressed, offset}) {
      if (!field) continue;
      if (pos + 8 > data.size()) return taken;
      *field = LoadLe64(&data[pos]);
      pos += 8;
      taken = true;
    }
    if (disk && pos + 4 <= data.size()) {
      *disk = LoadLe32(&data[pos]);
      taken = true;
    }
    return taken;
  }
  return false;
}

ZipEntryRecord FromCentral(const ZipCentralHeader& c) {
  ZipEntryRecord e;
  e.recorded = c;
  e.compressed_size = c.compressed_size;
  e.uncompressed_size = c.uncompressed_size;
  e.local_header_offset = c.local_header_offset;
  e.disk_number = c.disk_number;
  return e;
}

// A local header as a central record would have it: no attributes, the host
// of its version needed.
ZipEntryRecord FromLocal(const ZipLocalHeader& l, uint64_t offset) {
  ZipCentralHeader c;
  c.host_system = l.version_needed_host;
  c.version_needed = l.version_needed;
  c.version_needed_host = l.version_needed_host;
  c.flags = l.flags;
  c.method = l.method;
  c.time = l.time;
  c.date = l.date;
  c.crc32 = l.crc32;
  c.compressed_size = l.compressed_size;
  c.uncompressed_size = l.uncompressed_size;
  c.name_length = l.name_length;
  c.extra_length = l.extra_length;
  ZipEntryRecord e = FromCentral(c);
  e.local_header_offset = offset;
  return e;
}

struct CentralWalk {
  ZipEntryTable entries;
  uint64_t end = 0;  // the position after the last record
  bool cut = false;  // a record ran past the file, or could not be read
};

// The central records from start on, as long as they come, bounded by the
// file.
CentralWalk WalkCentralDirectory(ZipInput& in, uint64_t start, uint64_t size) {
  CentralWalk walk;
  uint64_t pos = start;
  for (;;) {
    std::array<uint8_t, kCentralHeaderSize> head{};
    if (pos + 4 > size) break;
    if (!ReadAt(in, pos, std::span(head).first(4))) {
      walk.cut = true;
      break;
    }
    if (!ZipHasSignature(head, kCentralSignature)) break;
    if (pos + kCentralHeaderSize > size || in.ReadBytes(std::span(head).subspan(4)) != kCentralFixedSize) {
      walk.cut = true;
      break;
    }
    const ZipCentralHeader c = ParseCentralHeader(std::span<const uint8_t, kCentralFixedSize>(head.data() + 4, kCentralFixedSize));
    const uint64_t length = uint64_t{kCentralHeaderSize} + c.name_length + c.extra_length + c.comment_length;
    if (pos + length > size) {
      walk.cut = true;
      break;
    }
    ZipEntryRecord e = FromCentral(c);
    e.name.resize(c.name_length);
    e.extra.resize(c.extra_length);
    e.comment.resize(c.comment_length);
    if (!ReadInto(in, e.name) || in.ReadBytes(e.extra) != e.extra.size() ||
        in.ReadBytes(e.comment) != e.comment.size()) {
      walk.cut = true;
      break;
    }
    const bool u = c.uncompressed_size == kEscape32, s = c.compressed_size == kEscape32;
    const bool o = c.local_header_offset == kEscape32, d = c.disk_number == kEscape16;
    if (u || s || o || d) {
      e.zip64 = ApplyZip64Extra(e.extra, u ? &e.uncompressed_size : nullptr, s ? &e.compressed_size : nullptr,
                                o ? &e.local_header_offset : nullptr, d ? &e.disk_number : nullptr);
    }
    walk.entries.push_back(e);
    pos += length;
  }
  walk.end = pos;
  return walk;
}

// The first position from `from` on (below limit) at which check accepts the
// bytes that start there; check sees at least `window` bytes unless the file
// ends sooner. Only positions holding "P" are offered.
template <class Check>
std::optional<uint64_t> ScanFor(host::File& file, uint64_t from, uint64_t limit, size_t window, Check check) {
  std::vector<uint8_t> buf(kScanPiece + window);
  for (uint64_t at = from; at < limit; at += kScanPiece) {
    if (!file.Seek(at)) return std::nullopt;
    const auto n = file.ReadFull(buf);
    if (!n) return std::nullopt;
    const size_t candidates = static_cast<size_t>(std::min<uint64_t>({*n, kScanPiece, limit - at}));
    for (size_t i = 0; i < candidates;) {
      const void* hit = std::memchr(buf.data() + i, 'P', candidates - i);
      if (!hit) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
      if (check(at + i, std::span<const uint8_t>(buf.data() + i, *n - i))) return at + i;
      ++i;
    }
    if (*n < buf.size()) break;  // the file ended
  }
  return std::nullopt;
}

struct Descriptor {
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t length = 0;
};

// The data descriptor that ends a member of unknown size: the first one whose
// recorded compressed size is its distance from the data's start (with 8-byte
// sizes for a ZIP64 member).
std::optional<Descriptor> FindDescriptor(host::File& file, uint64_t data, uint64_t size, bool zip64) {
  Descriptor d;
  const size_t length = zip64 ? kZip64DescriptorSize : kDescriptorSize;
  const auto at = ScanFor(file, data, size, length, [&](uint64_t p, std::span<const uint8_t> b) {
    if (b.size() < length || !ZipHasSignature(b, kDescriptorSignature)) return false;
    const uint64_t compressed = zip64 ? LoadLe64(&b[8]) : LoadLe32(&b[8]);
    if (compressed != p - data) return false;
    d.crc32 = LoadLe32(&b[4]);
    d.compressed_size = compressed;
    d.uncompressed_size = zip64 ? LoadLe64(&b[16]) : LoadLe32(&b[12]);
    d.length = length;
    return true;
  });
  if (!at) return std::nullopt;
  return d;
}

// How long the descriptor at pos is: with its signature, or without it when
// the next record follows the three fields.
uint64_t DescriptorLengthAt(ZipInput& in, uint64_t pos, bool zip64) {
  const uint64_t fields = zip64 ? kZip64DescriptorSize - 4 : kDescriptorSize - 4;
  std::array<uint8_t, kZip64DescriptorSize + 2> b{};
  if (ReadAt(in, pos, std::span(b).first(4)) && ZipHasSignature(b, kDescriptorSignature)) return fields + 4;
  if (ReadAt(in, pos + fields, std::span(b).first(2)) && b[0] == 'P' && b[1] == 'K') return fields;
  return 0;
}

// The members the local headers describe, one after another from the first
// local header in the file.
ZipEntryTable WalkLocalHeaders(host::File& file, ZipInput& in, uint64_t size) {
  ZipEntryTable entries;
  const auto first = ScanFor(file, 0, size, 4, [](uint64_t, std::span<const uint8_t> b) {
    return ZipHasSignature(b, kLocalSignature);
  });
  if (!first) return entries;
  for (uint64_t pos = *first; pos + kLocalHeaderSize <= size;) {
    std::array<uint8_t, kLocalHeaderSize> head{};
    if (!ReadAt(in, pos, head) || !ZipHasSignature(head, kLocalSignature)) break;
    const ZipLocalHeader l = ParseLocalHeader(std::span<const uint8_t, kLocalFixedSize>(head.data() + 4, kLocalFixedSize));
    const uint64_t data = pos + kLocalHeaderSize + l.name_length + l.extra_length;
    if (data > size) break;
    ZipEntryRecord e = FromLocal(l, pos);
    e.name.resize(l.name_length);
    e.extra.resize(l.extra_length);
    if (!ReadInto(in, e.name) || in.ReadBytes(e.extra) != e.extra.size()) break;
    const ZipSizes sizes = ZipLocalSizes(l, e.extra);
    e.compressed_size = sizes.compressed;
    e.uncompressed_size = sizes.uncompressed;
    e.zip64 = sizes.zip64;
    uint64_t next = 0;
    if ((l.flags & kFlagDataDescriptor) && e.compressed_size == 0) {
      const auto d = FindDescriptor(file, data, size, e.zip64);
      if (!d) {
        // Its end is unknown: the member runs to the end of the file, and
        // nothing after it can be found.
        e.compressed_size = size - data;
        entries.push_back(e);
        break;
      }
      e.recorded.crc32 = d->crc32;
      e.compressed_size = d->compressed_size;
      e.uncompressed_size = d->uncompressed_size;
      next = data + d->compressed_size + d->length;
    } else {
      if (e.compressed_size > size - data) {
        entries.push_back(e);  // the archive ends inside it
        break;
      }
      next = data + e.compressed_size;
      if (l.flags & kFlagDataDescriptor) next += DescriptorLengthAt(in, next, e.zip64);
    }
    entries.push_back(e);
    pos = next;
  }
  return entries;
}

struct Zip64End {
  uint64_t position = 0;
  ZipZip64EndRecord record;
};

// The ZIP64 end record the locator before the end record points to: where
// the locator says, or, behind leading data it does not count, right before
// the locator.
std::optional<Zip64End> FindZip64End(ZipInput& in, uint64_t end_at) {
  if (end_at < kZip64LocatorSize + kZip64EndRecordSize) return std::nullopt;
  const uint64_t locator_at = end_at - kZip64LocatorSize;
  std::array<uint8_t, kZip64LocatorSize> locator{};
  if (!ReadAt(in, locator_at, locator) || !ZipHasSignature(locator, kZip64LocatorSignature)) return std::nullopt;
  const uint64_t latest = locator_at - kZip64EndRecordSize;
  for (const uint64_t at : {LoadLe64(&locator[8]), latest}) {
    if (at > latest) continue;
    std::array<uint8_t, kZip64EndRecordSize> raw{};
    if (!ReadAt(in, at, raw) || !ZipHasSignature(raw, kZip64EndSignature)) continue;
    const ZipZip64EndRecord r =
        ParseZip64EndRecord(std::span<const uint8_t, kZip64EndFixedSize>(raw.data() + 4, kZip64EndFixedSize));
    // The record's size counts the bytes after that field; it ends before the locator.
    const uint64_t fixed = kZip64EndRecordSize - 12;
    if (r.record_size < fixed || r.record_size > locator_at - at - 12) continue;
    return Zip64End{at, r};
  }
  return std::nullopt;
}

bool Escaped(const ZipEndRecord& e) {
  return e.disk == kEscape16 || e.directory_disk == kEscape16 || e.entries_on_disk == kEscape16 ||
         e.total_entries == kEscape16 || e.directory_size == kEscape32 || e.directory_offset == kEscape32;
}

// Whether the central directory that ends at pos is followed by the record
// expected after it (a digital signature may stand between).
bool EndsAt(ZipInput& in, uint64_t pos, uint64_t expected) {
  if (pos == expected) return true;
  std::array<uint8_t, 6> b{};
  if (!ReadAt(in, pos, b) || !ZipHasSignature(b, kDigitalSignature)) return false;
  return pos + b.size() + LoadLe16(&b[4]) == expected;
}

// Takes the members of the local headers, when there are any.
bool UseLocalHeaders(ZipDirectory& dir, ZipEntryTable local) {
  if (local.empty() || local.size() <= dir.entries.size()) return false;
  dir.entries = std::move(local);
  dir.from_local_headers = true;
  dir.extra_bytes = 0;
  dir.empty_archive = false;
  return true;
}

}  // namespace

ZipSizes ZipLocalSizes(const ZipLocalHeader& l, std::span<const uint8_t> extra) {
  ZipSizes s{l.compressed_size, l.uncompressed_size, false};
  const bool u = l.uncompressed_size == kEscape32, c = l.compressed_size == kEscape32;
  if (u || c) {
    s.zip64 = ApplyZip64Extra(extra, u ? &s.uncompressed : nullptr, c ? &s.compressed : nullptr, nullptr, nullptr);
  }
  return s;
}

uint32_t ZipHostSystem(const ZipEntryRecord& e) { return std::min<uint32_t>(e.recorded.host_system, kMaxHostSystem); }

bool ZipIsVolumeLabel(const ZipCentralHeader& recorded) {
  const uint32_t host = std::min<uint32_t>(recorded.host_system, kMaxHostSystem);
  return (recorded.external_attributes & kExternalVolumeLabel) && (host == 0 || host == 6 || host == 11);
}

void ZipEntryTable::push_back(const ZipEntryRecord& e) {
  Fixed f;
  f.recorded = e.recorded;
  // Names, extra fields and comments come from records of 16-bit lengths.
  f.name_length = static_cast<uint16_t>(std::min<size_t>(e.name.size(), UINT16_MAX));
  f.extra_length = static_cast<uint16_t>(std::min<size_t>(e.extra.size(), UINT16_MAX));
  f.comment_length = static_cast<uint16_t>(std::min<size_t>(e.comment.size(), UINT16_MAX));
  const bool wide = e.compressed_size != e.recorded.compressed_size ||
                    e.uncompressed_size != e.recorded.uncompressed_size ||
                    e.local_header_offset != e.recorded.local_header_offset || e.disk_number != e.recorded.disk_number;
  f.flags = static_cast<uint8_t>((e.zip64 ? kZip64 : 0) | (wide ? kWide : 0));
  if (size_ % kChunk == 0) {
    if (chunks_.size() == size_ / kChunk) chunks_.push_back(std::make_unique<Fixed[]>(kChunk));
  }
  const size_t length = WideBytes(f) + size_t{f.name_length} + f.extra_length + f.comment_length;
  char* at = bytes_.Reserve(length);
  f.bytes = at;
  if (wide) {
    const Wide w{e.compressed_size, e.uncompressed_size, e.local_header_offset, e.disk_number};
    std::memcpy(at, &w, sizeof w);
    at += sizeof w;
  }
  std::memcpy(at, e.name.data(), f.name_length);
  at += f.name_length;
  if (f.extra_length) std::memcpy(at, e.extra.data(), f.extra_length);
  at += f.extra_length;
  if (f.comment_length) std::memcpy(at, e.comment.data(), f.comment_length);
  chunks_[size_ / kChunk][size_ % kChunk] = f;
  ++size_;
}

uint64_t ZipEntryTable::local_header_offset(size_t i) const {
  const Fixed& f = Slot(i);
  if (!(f.flags & kWide)) return f.recorded.local_header_offset;
  Wide w;
  std::memcpy(&w, f.bytes, sizeof w);
  return w.local_header_offset;
}

ZipEntryRecord ZipEntryTable::operator[](size_t i) const {
  const Fixed& f = Slot(i);
  ZipEntryRecord e;
  e.recorded = f.recorded;
  const auto* at = reinterpret_cast<const uint8_t*>(f.bytes);
  if (f.flags & kWide) {
    Wide w;
    std::memcpy(&w, at, sizeof w);
    e.compressed_size = w.compressed_size;
    e.uncompressed_size = w.uncompressed_size;
    e.local_header_offset = w.local_header_offset;
    e.disk_number = w.disk_number;
    at += sizeof w;
  } else {
    e.compressed_size = f.recorded.compressed_size;
    e.uncompressed_size = f.recorded.uncompressed_size;
    e.local_header_offset = f.recorded.local_header_offset;
    e.disk_number = f.recorded.disk_number;
  }
  e.zip64 = (f.flags & kZip64) != 0;
  e.name.assign(reinterpret_cast<const char*>(at), f.name_length);
  at += f.name_length;
  e.extra.assign(at, at + f.extra_length);
  at += f.extra_length;
  e.comment.assign(at, at + f.comment_length);
  return e;
}

std::string ZipNameText(std::string_view stored, bool volume_label, size_t max_chars) {
  std::string s(stored.substr(0, max_chars));
  if (!volume_label) {
    for (char& c : s) c = LowerAscii(c);
  } else if (s.size() > 8 && s[8] == '.') {
    // A FAT volume label keeps its name as eight characters, a dot and three.
    s.erase(8, 1);
  }
  // Names are zero-terminated texts: a zero byte ends the name.
  s.resize(strnlen(s.data(), s.size()));
  return s;
}

std::string ZipEntryName(const ZipEntryRecord& e) { return ZipNameText(e.name, ZipIsVolumeLabel(e), kZipNameChars); }

ZipDirectory ZipReadDirectory(host::File& file, ZipInput& in) {
  ZipDirectory dir;
  in.Start(&file);
  const auto file_size = file.Size();
  if (!file_size) {
    dir.result = ZipResult::kNoEndRecord;
    return dir;
  }
  const uint64_t size = *file_size;
  // Where the central directory cannot be had, the local headers tell what
  // the archive holds; when_none is the result when they tell nothing.
  auto from_local_headers = [&](ZipResult when_none) {
    const bool used = UseLocalHeaders(dir, WalkLocalHeaders(file, in, size));
    dir.result = Worst(dir.result, used ? ZipResult::kError : when_none);
  };

  const auto end_at = LocateEndRecord(file, size);
  std::array<uint8_t, kEndRecordSize> raw{};
  if (!end_at || !ReadAt(in, *end_at, raw)) {
    from_local_headers(ZipResult::kNoEndRecord);
    return dir;
  }
  const ZipEndRecord end = ParseEndRecord(std::span<const uint8_t, kEndFixedSize>(raw.data() + 4, kEndFixedSize));
  dir.end_offset = *end_at;
  dir.archive_comment.resize(static_cast<size_t>(std::min<uint64_t>(end.comment_length, size - *end_at - kEndRecordSize)));
  if (in.ReadBytes(dir.archive_comment) != dir.archive_comment.size()) dir.archive_comment.clear();

  // The directory's count, size and offset, from the ZIP64 end record for the
  // fields the end record escapes. The directory ends where that record lies.
  uint64_t count = end.total_entries;
  uint64_t directory_size = end.directory_size;
  uint64_t directory_offset = end.directory_offset;
  uint64_t end_position = *end_at;
  if (const auto z = FindZip64End(in, *end_at)) {
    // Writers that add the ZIP64 records when nothing needs them repeat the
    // end record's values in them.
    const bool repeats = z->record.total_entries == end.total_entries &&
                         z->record.directory_size == end.directory_size &&
                         z->record.directory_offset == end.directory_offset;
    if (Escaped(end) || repeats) {
      dir.zip64 = true;
      end_position = z->position;
      if (end.total_entries == kEscape16) count = z->record.total_entries;
      if (end.directory_size == kEscape32) directory_size = z->record.directory_size;
      if (end.directory_offset == kEscape32) directory_offset = z->record.directory_offset;
    }
  }

  // Leading data: the difference between where the directory's end lies and
  // where the directory's fields place it is added to every offset.
  ZipResult result = ZipResult::kOk;
  const int64_t extra = static_cast<int64_t>(end_position) - (Bounded(directory_offset) + Bounded(directory_size));
  struct Candidate {
    int64_t position;
    int64_t extra_bytes;
    bool worked_around;
  };
  std::array<Candidate, 2> candidates{};
  size_t candidate_count = 0;
  if (extra > 0 && directory_offset == 0 && directory_size != 0) {
    // A zero directory offset behind leading data: the directory starts at
    // the leading-byte count, and the recorded offsets are taken as they are.
    candidates[candidate_count++] = {extra, 0, true};
  } else {
    // A negative difference: the directory claims more bytes than there are.
    candidates[candidate_count++] = {Bounded(directory_offset) + extra, extra, extra < 0};
    if (extra != 0) candidates[candidate_count++] = {Bounded(directory_offset), 0, true};
  }
  if (extra > 0) result = ZipResult::kWarning;

  const Candidate* found = nullptr;
  for (size_t i = 0; i < candidate_count && !found; ++i) {
    const Candidate& c = candidates[i];
    std::array<uint8_t, 4> sig{};
    if (c.position >= 0 && ReadAt(in, static_cast<uint64_t>(c.position), sig) && ZipHasSignature(sig, kCentralSignature)) {
      found = &c;
    }
  }
  if (!found) {
    if (count == 0 && directory_size == 0) {
      // An empty archive as far as the end record tells; members in front of
      // it are still found.
      dir.empty_archive = true;
      dir.directory_offset = end_position;
      if (end_position > 0) from_local_headers(ZipResult::kOk);
      return dir;
    }
    from_local_headers(ZipResult::kBadStructure);
    return dir;
  }

  CentralWalk walk = WalkCentralDirectory(in, static_cast<uint64_t>(found->position), size);
  dir.entries = std::move(walk.entries);
  dir.extra_bytes = found->extra_bytes;
  dir.directory_offset = static_cast<uint64_t>(found->position);
  if (found->worked_around) result = Worst(result, ZipResult::kError);
  // An end record that disagrees with the records found.
  if (dir.entries.size() != count || walk.end - dir.directory_offset != directory_size) {
    result = Worst(result, ZipResult::kError);
  }
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    if (dir.entries.name(i).size() > kZipNameChars) result = Worst(result, ZipResult::kWarning);
  }
  // Leading data displaces the local headers as it displaces the directory;
  // when the first local header is not displaced, the end record was wrong
  // about the directory (extraction tries both places).
  if (dir.extra_bytes != 0 && !dir.entries.empty()) {
    std::array<uint8_t, 4> sig{};
    const int64_t first = Bounded(dir.entries.local_header_offset(0)) + dir.extra_bytes;
    if (first < 0 || !ReadAt(in, static_cast<uint64_t>(first), sig) || !ZipHasSignature(sig, kLocalSignature)) {
      result = Worst(result, ZipResult::kError);
    }
  }
  dir.result = result;
  // A directory that stops before its end: cut, or a record without its
  // signature. The local headers may tell more.
  if (walk.cut || !EndsAt(in, walk.end, end_position)) {
    dir.result = Worst(dir.result, walk.cut ? ZipResult::kReadFailed : ZipResult::kBadStructure);
    UseLocalHeaders(dir, WalkLocalHeaders(file, in, size));
    dir.result = Worst(dir.result, ZipResult::kError);
  }
  return dir;
}

}  // namespace kvarc
