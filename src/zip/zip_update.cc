#include "zip/zip_update.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "deflate/deflate_encoder.h"
#include "host/archive_change.h"
#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/fault.h"
#include "util/strings.h"
#include "zip/zip_directory.h"
#include "zip/zip_records.h"

namespace kvarc {
namespace {

// New members are read in pieces of this size.
constexpr size_t kCopyPiece = 1 << 16;
// The local headers are checked through reads of this size.
constexpr size_t kHeaderWindow = 1 << 20;
// An end record holds counts up to this; more members take the ZIP64 end
// record (the ZIP application note 4.4.1.4).
constexpr uint64_t kMaxEndCount = 0xFFFF;
constexpr int kLevel = 9;
// Version made by for new members: 2.0 on a volume that keeps 8.3 names, else
// 2.1 on an NTFS host (11), whose external attributes carry the mode word.
constexpr uint16_t kMadeByDos = 20;
constexpr uint16_t kMadeByNtfs = 0x0B15;
constexpr uint16_t kNeededDeflated = 20;
constexpr uint16_t kNeededStored = 10;
// The ZIP64 end record is made by and needs version 4.5 (application note
// 4.4.3.2).
constexpr uint16_t kVersionZip64Records = kVersionZip64;
constexpr uint32_t kAttributeMask = 0x37;  // read-only, hidden, system, directory, archive
// A volume whose longest name component is below this keeps 8.3 names.
constexpr uint32_t kDosNameLimit = 13;

// The central record's fields that a ZIP64 extended information field can
// stand for, in the field's order (application note 4.5.3).
enum Zip64Field : uint8_t {
  kZip64Uncompressed = 1,
  kZip64Compressed = 2,
  kZip64Offset = 4,
  kZip64Disk = 8,
};

// ---- reading the archive -------------------------------------------------

struct ZipMember {
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flag = 0;  // as the central record has it
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t disk_number = 0;
  uint16_t internal_attributes = 0;
  uint16_t local_flag = 0;  // as the local header has it
  uint32_t external_attributes = 0;
  uint64_t local_header_offset = 0;  // in the archive read, then in the one written
  // The bytes of the member in the archive read: local header, data and
  // descriptor.
  uint64_t length = 0;
  // The fields the central record read left to its ZIP64 field (Zip64Field
  // bits); they stay there when the record is written again.
  uint8_t zip64_fields = 0;
  std::string internal_name;
  std::vector<uint8_t> central_extra;
  std::vector<uint8_t> comment;
  bool volume_label = false;
  bool mark = false;
};

struct ZipMembers {
  std::vector<ZipMember> members;  // in file order
  uint64_t prefix_length = 0;      // bytes before the first record
  std::vector<uint8_t> comment;
};

// The archive's bytes for the local headers, read forward in large pieces:
// the members lie one after another, so most headers are found in the piece
// read for an earlier one.
class HeaderReader {
 public:
  explicit HeaderReader(host::File& file) : file_(file) {}
  bool Init() {
    buf_ = AllocateArray<uint8_t>(kHeaderWindow);
    return buf_ != nullptr;
  }
  // The count bytes at offset (count at most kHeaderWindow), or an empty
  // span when the file ends before them or a read fails.
  std::span<const uint8_t> At(uint64_t offset, size_t count) {
    if (offset < start_ || offset - start_ + count > fill_) {
      fill_ = 0;
      if (!file_.Seek(offset)) return {};
      const auto n = file_.ReadFull(std::span(buf_.get(), kHeaderWindow));
      if (!n) return {};
      start_ = offset;
      fill_ = *n;
      if (count > fill_) return {};
    }
    return std::span<const uint8_t>(buf_.get() + (offset - start_), count);
  }

 private:
  host::File& file_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t start_ = 0;
  size_t fill_ = 0;
};

// A member as its central record describes it, checked against its local
// header, which must begin where expected: the local header repeats the
// central record's fields from version needed to name length (the flag's
// high byte in its low five bits; the sizes with the values of its ZIP64
// field), and a member with a data descriptor has the descriptor, with its
// signature, right after its data (with 8-byte sizes when the local header
// has a ZIP64 field for them, application note 4.3.9.2).
std::optional<ZipMember> CheckedMember(HeaderReader& in, ZipEntryRecord&& e, uint64_t expected_offset) {
  if (e.local_header_offset != expected_offset || e.name.empty()) return std::nullopt;
  const ZipCentralHeader& c = e.recorded;
  const std::span<const uint8_t> head = in.At(e.local_header_offset, kLocalHeaderSize);
  if (head.empty() || !ZipHasSignature(head, kLocalSignature)) return std::nullopt;
  const ZipLocalHeader local =
      ParseLocalHeader(std::span<const uint8_t, kLocalFixedSize>(head.data() + 4, kLocalFixedSize));
  const uint64_t names_at = e.local_header_offset + kLocalHeaderSize;
  const size_t names_length = size_t{local.name_length} + local.extra_length;
  const std::span<const uint8_t> names = in.At(names_at, names_length);
  if (names.size() != names_length || local.name_length != e.name.size() ||
      std::memcmp(names.data(), e.name.data(), e.name.size()) != 0) {
    return std::nullopt;
  }
  const ZipSizes sizes = ZipLocalSizes(local, names.subspan(local.name_length));
  uint32_t crc = local.crc32;
  uint64_t compressed = sizes.compressed, uncompressed = sizes.uncompressed;
  const uint64_t data_at = names_at + names_length;
  uint64_t descriptor_length = 0;
  if (local.flags & kFlagDataDescriptor) {
    descriptor_length = sizes.zip64 ? kZip64DescriptorSize : kDescriptorSize;
    const std::span<const uint8_t> d = in.At(data_at + e.compressed_size, static_cast<size_t>(descriptor_length));
    if (d.empty() || !ZipHasSignature(d, kDescriptorSignature)) return std::nullopt;
    crc = LoadLe32(&d[4]);
    compressed = sizes.zip64 ? LoadLe64(&d[8]) : LoadLe32(&d[8]);
    uncompressed = sizes.zip64 ? LoadLe64(&d[16]) : LoadLe32(&d[12]);
  }
  const bool same = c.version_needed == local.version_needed && c.version_needed_host == local.version_needed_host &&
                    (c.flags & 0x1FFF) == (local.flags & 0x1FFF) && c.method == local.method && c.time == local.time &&
                    c.date == local.date && c.crc32 == crc && e.compressed_size == compressed &&
                    e.uncompressed_size == uncompressed;
  if (!same) return std::nullopt;
  ZipMember m;
  m.version_made_by = static_cast<uint16_t>(c.version_made_by | c.host_system << 8);
  m.version_needed = static_cast<uint16_t>(local.version_needed | local.version_needed_host << 8);
  m.flag = c.flags;
  m.local_flag = local.flags;
  m.method = c.method;
  m.time = c.time;
  m.date = c.date;
  m.crc32 = c.crc32;
  m.compressed_size = compressed;
  m.uncompressed_size = uncompressed;
  m.disk_number = e.disk_number;
  m.internal_attributes = c.internal_attributes;
  m.external_attributes = c.external_attributes;
  m.local_header_offset = e.local_header_offset;
  m.length = data_at + compressed + descriptor_length - e.local_header_offset;
  if (e.zip64) {
    m.zip64_fields = static_cast<uint8_t>((c.uncompressed_size == kEscape32 ? kZip64Uncompressed : 0) |
                                          (c.compressed_size == kEscape32 ? kZip64Compressed : 0) |
                                          (c.local_header_offset == kEscape32 ? kZip64Offset : 0) |
                                          (c.disk_number == kEscape16 ? kZip64Disk : 0));
  }
  m.volume_label = ZipIsVolumeLabel(e);
  m.internal_name = std::move(e.name);
  m.central_extra = std::move(e.extra);
  m.comment = std::move(e.comment);
  return m;
}

// The archive's members, from the directory reader. Only an archive read
// exactly as its end record (or its ZIP64 end record) describes it is
// rewritten: no directory worked around, no leading data the offsets do not
// count; its members lie one after another from the first local header, and
// the central directory follows the last.
std::optional<ZipMembers> ReadMembers(host::File& file) {
  ZipDirectory dir;
  {
    ZipInput in;
    dir = ZipReadDirectory(file, in);
  }
  if (!Succeeded(dir.result) || dir.from_local_headers || dir.extra_bytes != 0) return std::nullopt;
  if (dir.entries.empty() && !dir.empty_archive) return std::nullopt;
  HeaderReader in(file);
  if (!in.Init()) return std::nullopt;
  ZipMembers out;
  out.prefix_length = dir.entries.empty() ? dir.directory_offset : dir.entries.front().local_header_offset;
  out.members.reserve(dir.entries.size());
  uint64_t next = out.prefix_length;
  for (ZipEntryRecord& e : dir.entries) {
    std::optional<ZipMember> m = CheckedMember(in, std::move(e), next);
    if (!m) return std::nullopt;
    next = m->local_header_offset + m->length;
    out.members.push_back(std::move(*m));
  }
  if (next != dir.directory_offset) return std::nullopt;
  out.comment = std::move(dir.archive_comment);
  return out;
}

// ---- writing the new archive ----------------------------------------------

// The temporary archive's stream: buffered, with its position known, able to
// go back to rewrite a local header. After a failed write nothing more is
// written.
class ArchiveWriter final : public DeflateOutput {
 public:
  explicit ArchiveWriter(host::File& file) : file_(file) {}
  bool Init() {
    buf_ = AllocateArray<uint8_t>(kBuffer);
    return buf_ != nullptr;
  }

  bool Write(std::span<const uint8_t> bytes) override {
    if (failed_) return false;
    while (!bytes.empty()) {
      if (fill_ == kBuffer && !Flush()) return false;
      const size_t n = std::min(bytes.size(), kBuffer - fill_);
      std::memcpy(buf_.get() + fill_, bytes.data(), n);
      fill_ += n;
      position_ += n;
      bytes = bytes.subspan(n);
    }
    return true;
  }
  bool CanReposition() override { return !failed_; }

  bool Flush() {
    if (failed_) return false;
    if (fill_ && !file_.Write(std::span(buf_.get(), fill_))) failed_ = true;
    fill_ = 0;
    return !failed_;
  }
  bool Seek(uint64_t position) {
    if (!Flush() || !file_.Seek(position)) {
      failed_ = true;
      return false;
    }
    position_ = position;
    return true;
  }
  // Appends length bytes of source from offset on.
  bool CopyFrom(host::File& source, uint64_t offset, uint64_t length) {
    if (!Flush()) return false;
    if (!file_.CopyRangeFrom(source, offset, length)) {
      failed_ = true;
      return false;
    }
    position_ += length;
    return true;
  }
  uint64_t position() const { return position_; }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kBuffer = 1 << 16;
  host::File& file_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t fill_ = 0;
  uint64_t position_ = 0;
  bool failed_ = false;
};

// The encoder's input: the source file, its CRC-32 and its length as read.
class SourceInput final : public DeflateInput {
 public:
  explicit SourceInput(host::File& file) : file_(file) {}
  size_t Read(std::span<uint8_t> dest) override {
    if (failed_) return 0;
    const auto n = file_.ReadFull(dest);
    if (!n) {
      failed_ = true;  // a read error is not the end of the file
      return 0;
    }
    crc_.Update(dest.first(*n));
    count_ += *n;
    return *n;
  }
  bool failed() const { return failed_; }
  uint32_t crc() const { return crc_.Value(); }
  uint64_t count() const { return count_; }

 private:
  host::File& file_;
  Crc32 crc_;
  uint64_t count_ = 0;
  bool failed_ = false;
};

void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size());
  if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
}
std::span<const uint8_t> AsBytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void PutLe64(std::vector<uint8_t>& out, uint64_t v) {
  PutLe32(out, static_cast<uint32_t>(v));
  PutLe32(out, static_cast<uint32_t>(v >> 32));
}

// A 32-bit field, or its escape when the value is in the ZIP64 field.
uint32_t Field32(uint64_t v, bool escaped) { return escaped ? kEscape32 : static_cast<uint32_t>(v); }

// The fields local and central records share, version needed to extra
// length; zip64_fields names the sizes written as escapes.
void PutSharedFields(std::vector<uint8_t>& h, const ZipMember& m, uint16_t flag, size_t extra_length,
                     uint8_t zip64_fields) {
  PutLe16(h, m.version_needed);
  PutLe16(h, flag);
  PutLe16(h, m.method);
  PutLe16(h, m.time);
  PutLe16(h, m.date);
  PutLe32(h, m.crc32);
  PutLe32(h, Field32(m.compressed_size, zip64_fields & kZip64Compressed));
  PutLe32(h, Field32(m.uncompressed_size, zip64_fields & kZip64Uncompressed));
  PutLe16(h, static_cast<uint32_t>(m.internal_name.size()));
  PutLe16(h, static_cast<uint32_t>(extra_length));
}

// A new member's local header: no extra field; its sizes fit their fields.
std::vector<uint8_t> LocalHeader(const ZipMember& m) {
  std::vector<uint8_t> h;
  h.reserve(kLocalHeaderSize + m.internal_name.size());
  PutBytes(h, kLocalSignature);
  PutSharedFields(h, m, m.local_flag, 0, 0);
  PutBytes(h, AsBytes(m.internal_name));
  return h;
}

// The fields of a central record that go to its ZIP64 field: those the
// record read had there, and those whose values do not fit (a value of all
// ones would read as an escape).
uint8_t Zip64Fields(const ZipMember& m) {
  uint8_t fields = m.zip64_fields;
  if (m.uncompressed_size >= kEscape32) fields |= kZip64Uncompressed;
  if (m.compressed_size >= kEscape32) fields |= kZip64Compressed;
  if (m.local_header_offset >= kEscape32) fields |= kZip64Offset;
  if (m.disk_number >= kEscape16) fields |= kZip64Disk;
  return fields;
}

// The central extra field with a ZIP64 field that holds the given fields'
// values, in the place of the one it had (first, when it had none); the
// other fields stay as they were.
std::vector<uint8_t> CentralExtra(const ZipMember& m, uint8_t fields) {
  std::vector<uint8_t> zip64;
  PutLe16(zip64, kZip64ExtraId);
  PutLe16(zip64, 0);  // the length, below
  if (fields & kZip64Uncompressed) PutLe64(zip64, m.uncompressed_size);
  if (fields & kZip64Compressed) PutLe64(zip64, m.compressed_size);
  if (fields & kZip64Offset) PutLe64(zip64, m.local_header_offset);
  if (fields & kZip64Disk) PutLe32(zip64, m.disk_number);
  StoreLe16(&zip64[2], static_cast<uint16_t>(zip64.size() - 4));
  std::vector<uint8_t> out;
  out.reserve(m.central_extra.size() + zip64.size());
  bool placed = false;
  const std::span<const uint8_t> extra = m.central_extra;
  size_t at = 0;
  for (; at + 4 <= extra.size();) {
    const size_t length = std::min<size_t>(LoadLe16(&extra[at + 2]), extra.size() - at - 4);
    const std::span<const uint8_t> field = extra.subspan(at, 4 + length);
    at += 4 + length;
    if (LoadLe16(field.data()) != kZip64ExtraId) {
      PutBytes(out, field);
    } else if (!placed) {
      PutBytes(out, zip64);
      placed = true;
    }
  }
  PutBytes(out, extra.subspan(at));  // a tail too short for a field header
  if (!placed) out.insert(out.begin(), zip64.begin(), zip64.end());
  return out;
}

// The member's central record, at its new local header offset. False when
// its extra field would not fit its length field.
bool AppendCentralRecord(std::vector<uint8_t>& h, const ZipMember& m) {
  const uint8_t fields = Zip64Fields(m);
  std::vector<uint8_t> rebuilt;
  if (fields) rebuilt = CentralExtra(m, fields);
  const std::span<const uint8_t> extra = fields ? std::span<const uint8_t>(rebuilt) : m.central_extra;
  if (extra.size() > 0xFFFF) return false;
  PutBytes(h, kCentralSignature);
  PutLe16(h, m.version_made_by);
  PutSharedFields(h, m, m.flag, extra.size(), fields);
  PutLe16(h, static_cast<uint32_t>(m.comment.size()));
  PutLe16(h, (fields & kZip64Disk) ? kEscape16 : m.disk_number);
  PutLe16(h, m.internal_attributes);
  PutLe32(h, m.external_attributes);
  PutLe32(h, Field32(m.local_header_offset, fields & kZip64Offset));
  PutBytes(h, AsBytes(m.internal_name));
  PutBytes(h, extra);
  PutBytes(h, m.comment);
  return true;
}

// The end of the archive after its central directory: the ZIP64 end record
// and its locator where the count, the directory's size or its offset do not
// fit the end record (application note 4.3.14, 4.3.15, 4.4.1.4), then the end
// record with the archive's comment.
void AppendEndRecords(std::vector<uint8_t>& h, uint64_t count, uint64_t directory_offset, uint64_t directory_size,
                      std::span<const uint8_t> comment) {
  const bool zip64 = count > kMaxEndCount || directory_size >= kEscape32 || directory_offset >= kEscape32;
  if (zip64) {
    const uint64_t zip64_end_at = directory_offset + directory_size;
    PutBytes(h, kZip64EndSignature);
    PutLe64(h, kZip64EndRecordSize - 12);  // the bytes after this field
    PutLe16(h, kVersionZip64Records);
    PutLe16(h, kVersionZip64Records);
    PutLe32(h, 0);  // this disk
    PutLe32(h, 0);  // the disk the directory starts on
    PutLe64(h, count);
    PutLe64(h, count);
    PutLe64(h, directory_size);
    PutLe64(h, directory_offset);
    PutBytes(h, kZip64LocatorSignature);
    PutLe32(h, 0);  // the disk of the ZIP64 end record
    PutLe64(h, zip64_end_at);
    PutLe32(h, 1);  // disks in all
  }
  const uint32_t end_count = count > kMaxEndCount ? kEscape16 : static_cast<uint32_t>(count);
  PutBytes(h, kEndSignature);
  PutLe16(h, 0);
  PutLe16(h, 0);
  PutLe16(h, end_count);
  PutLe16(h, end_count);
  PutLe32(h, Field32(directory_size, directory_size >= kEscape32));
  PutLe32(h, Field32(directory_offset, directory_offset >= kEscape32));
  PutLe16(h, static_cast<uint32_t>(comment.size()));
  PutBytes(h, comment);
}

// The prefix and the kept members, byte for byte (local headers, data and
// descriptors), each run of adjacent ones in one copy; every kept member
// learns its new local header offset.
bool CopyKept(host::File& in, ArchiveWriter& out, ZipMembers& dir) {
  uint64_t run_start = 0, run_end = dir.prefix_length;
  auto copy_run = [&] { return run_end == run_start || out.CopyFrom(in, run_start, run_end - run_start); };
  for (ZipMember& m : dir.members) {
    const uint64_t from = m.local_header_offset;
    if (m.mark) {
      if (!copy_run()) return false;
      run_start = run_end = from + m.length;
      continue;
    }
    m.local_header_offset = out.position() + (from - run_start);
    run_end = from + m.length;
  }
  return copy_run();
}

// A new member from a file.
bool AddMember(ArchiveWriter& out, const ZipAddition& add, const host::FileStatus& status,
               DeflateEncoder& encoder, std::span<uint8_t> piece, ZipMember* result) {
  const bool is_directory_entry = !add.entry.empty() && add.entry.back() == '/';
  const bool is_directory = (status.attributes & host::kAttrDirectory) != 0;
  if (is_directory_entry != is_directory) return false;
  ZipMember m;
  m.internal_name = add.entry;
  const auto max_component = host::MaxComponentLength(host::PathRemoveFileName(add.source));
  const bool dos_names = max_component && *max_component < kDosNameLimit;
  m.version_made_by = dos_names ? kMadeByDos : kMadeByNtfs;
  m.external_attributes = status.attributes & kAttributeMask;
  if (!dos_names) m.external_attributes |= uint32_t{ZipModeWord(status.attributes, add.source)} << 16;
  const uint32_t dos_time = host::ToDosDateTime(status.modified);
  m.time = static_cast<uint16_t>(dos_time & 0xFFFF);
  m.date = static_cast<uint16_t>(dos_time >> 16);
  const bool stored = is_directory || status.size == 0;
  m.method = static_cast<uint16_t>(stored ? ZipMethod::kStored : ZipMethod::kDeflated);
  m.version_needed = stored ? kNeededStored : kNeededDeflated;
  m.flag = m.local_flag = kFlagDataDescriptor;
  m.compressed_size = stored ? status.size : 0;
  m.uncompressed_size = status.size;
  m.local_header_offset = out.position();
  if (!out.Write(LocalHeader(m))) return false;
  const uint64_t data_start = out.position();

  host::File file;
  if (!is_directory) {
    file = host::File::Open(add.source, host::Access::kRead, host::Share::kReadWrite,
                            host::Disposition::kOpenExisting);
    if (!file.IsOpen()) return false;
  }
  SourceInput input(file);
  if (stored) {
    if (!is_directory) {
      for (;;) {
        const size_t n = input.Read(piece);
        if (n == 0) break;
        if (!out.Write(piece.first(n))) return false;
      }
    }
  } else {
    m.internal_attributes = 0xFFFF;
    encoder.OpenOutput(out);
    encoder.ResetTrees();
    m.flag = m.local_flag = encoder.StartInput(kLevel, m.flag, input);
    const DeflateOutcome outcome = encoder.Compress();
    if (outcome.failed) return false;
    if (outcome.raw) m.method = static_cast<uint16_t>(ZipMethod::kStored);
  }
  // A source that cannot be read to its end is not stored truncated.
  if (input.failed() || out.failed()) return false;
  const uint64_t compressed = out.position() - data_start;
  // A new member's local header has no ZIP64 field: its sizes must fit.
  if (compressed >= kEscape32 || input.count() >= kEscape32) return false;
  m.crc32 = input.crc();
  m.compressed_size = compressed;
  m.uncompressed_size = input.count();
  // The sizes are known now: the local header is written again with them,
  // without the descriptor bit.
  const uint64_t end = out.position();
  m.version_needed = m.method == static_cast<uint16_t>(ZipMethod::kStored) ? kNeededStored : kNeededDeflated;
  m.flag = m.local_flag = static_cast<uint16_t>(m.flag & ~kFlagDataDescriptor);
  if (!out.Seek(m.local_header_offset) || !out.Write(LocalHeader(m)) || !out.Seek(end)) return false;
  *result = std::move(m);
  return true;
}

// A name as the archive stores it: without a drive and leading separators,
// "/" as the separator, directory parts kept.
std::string InternalName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  const size_t first = s.find_first_not_of('/');
  s.erase(0, first == std::string::npos ? s.size() : first);
  return s;
}

// Marks every member the name designates, by the names a listing gives or by
// the stored name: first as the name is given, then in the converted form.
// Answers the first member marked, or nullptr.
const ZipMember* MarkName(std::vector<ZipMember>& members, std::string_view name) {
  const ZipMember* first = nullptr;
  for (const std::string& form : {std::string(name), InternalName(name)}) {
    for (ZipMember& m : members) {
      if (!ZipNameDesignates(m.internal_name, m.volume_label, form)) continue;
      m.mark = true;
      if (!first) first = &m;
    }
    if (first) break;
  }
  return first;
}

// Marks the deletions' members. A replacement whose name designated its
// member by a form other than the stored name (the listing's cut name, a
// volume label's) stores the new member under the member's whole name.
ZipUpdatePlan MarkDeletions(std::vector<ZipMember>& members, const ZipUpdatePlan& requested,
                            ZipUpdateOutcome* outcome) {
  ZipUpdatePlan plan = requested;
  for (size_t i = 0; i < requested.deletions.size(); ++i) {
    const std::string& name = requested.deletions[i];
    const ZipMember* m = MarkName(members, name);
    if (!m) {
      outcome->unmatched.push_back(i);
      continue;
    }
    ++outcome->deleted;
    if (EqualsIgnoreCase(m->internal_name, name) || EqualsIgnoreCase(m->internal_name, InternalName(name))) continue;
    for (ZipAddition& add : plan.additions) {
      if (add.entry == name) add.entry = m->internal_name;
    }
  }
  return plan;
}

}  // namespace

uint16_t ZipModeWord(uint32_t attributes, std::string_view path) {
  std::string_view rest = path;
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  const bool directory = (attributes & host::kAttrDirectory) || rest.empty() || rest == "/" || rest == "\\";
  uint32_t word = directory ? 0x4040 : 0x8000;
  word += (attributes & host::kAttrReadOnly) ? 0x100 : 0x180;
  const size_t dot = path.find_last_of('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = path.substr(dot);
    for (std::string_view x : {".exe", ".cmd", ".bat", ".com"}) {
      if (EqualsIgnoreCase(ext, x)) word += 0x40;
    }
  }
  word += (word & 0x1C0) >> 3;
  word += (word & 0x1C0) >> 6;
  return static_cast<uint16_t>(word);
}

ZipUpdateOutcome ZipUpdate(ArcHandle& h, ZipContext& ctx, const ZipUpdatePlan& requested) {
  ZipUpdateOutcome outcome;
  // A change through this handle: what the last walk learned no longer holds.
  ctx.catalog.reset();
  const std::string archive(BufferText(h.archive_path));
  // The archive as the last committed change left it, held against other
  // changes until this one is committed or abandoned.
  host::ChangeError change_error = host::ChangeError::kNone;
  auto change = host::ArchiveChange::Begin(archive, &change_error);
  if (!change) {
    if (change_error == host::ChangeError::kBusy) outcome.result = ZipUpdateResult::kBusy;
    return outcome;
  }
  host::File& in = change->archive();
  const auto archive_status = in.Status();
  if (!archive_status) return outcome;
  std::optional<ZipMembers> dir = ReadMembers(in);
  if (!dir) return outcome;

  const ZipUpdatePlan plan = MarkDeletions(dir->members, requested, &outcome);
  if (outcome.deleted == 0 && plan.additions.empty()) {
    outcome.result = ZipUpdateResult::kNoSuchMember;
    return outcome;
  }
  // Every source must be a file that can be read, and not the archive itself.
  std::vector<host::FileStatus> sources;
  for (const ZipAddition& add : plan.additions) {
    const auto s = host::StatusOf(add.source);
    if (!s || s->id == archive_status->id) return outcome;
    sources.push_back(*s);
  }

  // Removed on every return before the commit.
  auto temp = host::TempFile::ForReplacement(ctx.work_dir, archive, "ZIP");
  if (!temp) return outcome;
  ArchiveWriter out(temp->file());
  auto piece_buffer = AllocateArray<uint8_t>(kCopyPiece);
  if (!out.Init() || !piece_buffer) return outcome;
  const std::span<uint8_t> piece(piece_buffer.get(), kCopyPiece);

  if (!CopyKept(in, out, *dir)) return outcome;
  std::vector<ZipMember> added;
  if (!plan.additions.empty()) {
    auto encoder = AllocateObject<DeflateEncoder>();
    if (!encoder || !encoder->Init()) return outcome;
    for (size_t i = 0; i < plan.additions.size(); ++i) {
      ZipMember m;
      if (!AddMember(out, plan.additions[i], sources[i], *encoder, piece, &m)) return outcome;
      added.push_back(std::move(m));
    }
  }
  // The central directory, written in pieces, then the end records with the
  // archive's comment.
  const uint64_t directory_offset = out.position();
  uint64_t count = 0;
  std::vector<uint8_t> records;
  records.reserve(kCopyPiece + kCentralHeaderSize + 3 * 0xFFFF);
  auto append = [&](const ZipMember& m) {
    ++count;
    if (!AppendCentralRecord(records, m)) return false;
    if (records.size() < kCopyPiece) return true;
    const bool written = out.Write(records);
    records.clear();
    return written;
  };
  for (const ZipMember& m : dir->members) {
    if (!m.mark && !append(m)) return outcome;
  }
  for (const ZipMember& m : added) {
    if (!append(m)) return outcome;
  }
  const uint64_t directory_size = out.position() + records.size() - directory_offset;
  AppendEndRecords(records, count, directory_offset, directory_size, dir->comment);
  if (!out.Write(records) || !out.Flush()) return outcome;

  // The swap: one rename puts the new archive in the old one's place. The
  // handle's archive file lets the old one go first (a file held open cannot
  // be replaced everywhere) and then holds the new one as the open held the
  // old; after a failed swap it holds the old archive again.
  host::File kept = host::File::Adopt(h.archive_file);
  const bool swapped = change->Commit(*temp, host::Access::kRead, host::Share::kRead, kept);
  h.archive_file = kept.Release();
  if (!swapped) return outcome;
  outcome.result = ZipUpdateResult::kRewritten;
  return outcome;
}

}  // namespace kvarc
