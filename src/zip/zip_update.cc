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
// The fields of the records written hold at most this many members and
// offsets below 4 GiB.
constexpr size_t kMaxMembers = 0xFFFF;
constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;
constexpr int kLevel = 9;
// Version made by for new members: 2.0 on a volume that keeps 8.3 names, else
// 2.1 on an NTFS host (11), whose external attributes carry the mode word.
constexpr uint16_t kMadeByDos = 20;
constexpr uint16_t kMadeByNtfs = 0x0B15;
constexpr uint16_t kNeededDeflated = 20;
constexpr uint16_t kNeededStored = 10;
constexpr uint32_t kAttributeMask = 0x37;  // read-only, hidden, system, directory, archive
// A volume whose longest name component is below this keeps 8.3 names.
constexpr uint32_t kDosNameLimit = 13;

// ---- reading the archive -------------------------------------------------

struct ZipMember {
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flag = 0;  // as the central record has it
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t disk_number = 0;
  uint16_t internal_attributes = 0;
  uint16_t local_flag = 0;  // as the local header has it
  uint32_t external_attributes = 0;
  uint64_t local_header_offset = 0;  // in the archive read, then in the one written
  std::string internal_name;
  std::vector<uint8_t> local_extra;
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

// A member as its central record describes it, checked against its local
// header, which must begin where expected: the local header repeats the
// central record's fields from version needed to name length (the flag's
// high byte in its low five bits), and a member with a data descriptor has
// the descriptor, with its signature, right after its data.
std::optional<ZipMember> CheckedMember(ZipInput& in, const ZipEntryRecord& e, uint64_t expected_offset) {
  if (e.local_header_offset != expected_offset) return std::nullopt;
  const ZipCentralHeader& c = e.recorded;
  std::array<uint8_t, kLocalHeaderSize> head{};
  if (in.Seek(static_cast<int64_t>(e.local_header_offset)) != ZipResult::kOk || in.ReadBytes(head) != head.size() ||
      std::memcmp(head.data(), kLocalSignature.data(), 4) != 0) {
    return std::nullopt;
  }
  const ZipLocalHeader local =
      ParseLocalHeader(std::span<const uint8_t, kLocalFixedSize>(head.data() + 4, kLocalFixedSize));
  ZipMember m;
  m.internal_name.resize(local.name_length);
  m.local_extra.resize(local.extra_length);
  if (in.ReadBytes(std::span(reinterpret_cast<uint8_t*>(m.internal_name.data()), local.name_length)) !=
          local.name_length ||
      in.ReadBytes(m.local_extra) != m.local_extra.size() || m.internal_name.empty() ||
      m.internal_name != e.name) {
    return std::nullopt;
  }
  uint32_t crc = local.crc32, compressed = local.compressed_size, uncompressed = local.uncompressed_size;
  if (local.flags & kFlagDataDescriptor) {
    std::array<uint8_t, kDescriptorSize> d{};
    if (in.Skip(e.compressed_size) != ZipResult::kOk || in.ReadBytes(d) != d.size() ||
        std::memcmp(d.data(), kDescriptorSignature.data(), 4) != 0) {
      return std::nullopt;
    }
    crc = LoadLe32(&d[4]);
    compressed = LoadLe32(&d[8]);
    uncompressed = LoadLe32(&d[12]);
  }
  const bool same = c.version_needed == local.version_needed && c.version_needed_host == local.version_needed_host &&
                    (c.flags & 0x1FFF) == (local.flags & 0x1FFF) && c.method == local.method && c.time == local.time &&
                    c.date == local.date && c.crc32 == crc && e.compressed_size == compressed &&
                    e.uncompressed_size == uncompressed;
  if (!same) return std::nullopt;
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
  m.disk_number = static_cast<uint16_t>(e.disk_number);
  m.internal_attributes = c.internal_attributes;
  m.external_attributes = c.external_attributes;
  m.local_header_offset = e.local_header_offset;
  m.central_extra = e.extra;
  m.comment = e.comment;
  m.volume_label = ZipIsVolumeLabel(e);
  return m;
}

// The archive's members, from the directory reader. Only an archive read
// exactly as its end record describes it is rewritten: no directory worked
// around, no leading data the offsets do not count, no ZIP64 records; its
// members lie one after another from the first local header, and the central
// directory follows the last.
std::optional<ZipMembers> ReadMembers(host::File& file) {
  ZipInput in;
  const ZipDirectory dir = ZipReadDirectory(file, in);
  if (!Succeeded(dir.result) || dir.zip64 || dir.from_local_headers || dir.extra_bytes != 0) return std::nullopt;
  if (dir.entries.empty() && !dir.empty_archive) return std::nullopt;
  ZipMembers out;
  out.prefix_length = dir.entries.empty() ? dir.directory_offset : dir.entries.front().local_header_offset;
  uint64_t next = out.prefix_length;
  for (const ZipEntryRecord& e : dir.entries) {
    if (e.zip64) return std::nullopt;
    std::optional<ZipMember> m = CheckedMember(in, e, next);
    if (!m) return std::nullopt;
    next = m->local_header_offset + kLocalHeaderSize + m->internal_name.size() + m->local_extra.size() +
           m->compressed_size + ((m->local_flag & kFlagDataDescriptor) ? kDescriptorSize : 0);
    out.members.push_back(std::move(*m));
  }
  if (next != dir.directory_offset) return std::nullopt;
  out.comment = dir.archive_comment;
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

// The fields local and central records share, version needed to extra length.
void PutSharedFields(std::vector<uint8_t>& h, const ZipMember& m, uint16_t flag, size_t extra_length) {
  PutLe16(h, m.version_needed);
  PutLe16(h, flag);
  PutLe16(h, m.method);
  PutLe16(h, m.time);
  PutLe16(h, m.date);
  PutLe32(h, m.crc32);
  PutLe32(h, m.compressed_size);
  PutLe32(h, m.uncompressed_size);
  PutLe16(h, static_cast<uint32_t>(m.internal_name.size()));
  PutLe16(h, static_cast<uint32_t>(extra_length));
}

std::vector<uint8_t> LocalHeader(const ZipMember& m) {
  std::vector<uint8_t> h;
  h.reserve(kLocalHeaderSize + m.internal_name.size() + m.local_extra.size());
  PutBytes(h, kLocalSignature);
  PutSharedFields(h, m, m.local_flag, m.local_extra.size());
  PutBytes(h, AsBytes(m.internal_name));
  PutBytes(h, m.local_extra);
  return h;
}

void AppendCentralRecord(std::vector<uint8_t>& h, const ZipMember& m) {
  PutBytes(h, kCentralSignature);
  PutLe16(h, m.version_made_by);
  PutSharedFields(h, m, m.flag, m.central_extra.size());
  PutLe16(h, static_cast<uint32_t>(m.comment.size()));
  PutLe16(h, m.disk_number);
  PutLe16(h, m.internal_attributes);
  PutLe32(h, m.external_attributes);
  PutLe32(h, static_cast<uint32_t>(m.local_header_offset));
  PutBytes(h, AsBytes(m.internal_name));
  PutBytes(h, m.central_extra);
  PutBytes(h, m.comment);
}

// A kept member: its local header, data and descriptor, byte for byte.
bool CopyMember(host::File& in, ArchiveWriter& out, ZipMember& m) {
  const uint64_t length = kLocalHeaderSize + m.internal_name.size() + m.local_extra.size() +
                          m.compressed_size +
                          ((m.local_flag & kFlagDataDescriptor) ? kDescriptorSize : 0);
  const uint64_t from = m.local_header_offset;
  m.local_header_offset = out.position();
  return out.CopyFrom(in, from, length);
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
  m.compressed_size = stored ? static_cast<uint32_t>(status.size) : 0;
  m.uncompressed_size = static_cast<uint32_t>(status.size);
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
  if (compressed > kMaxOffset || input.count() > kMaxOffset) return false;
  m.crc32 = input.crc();
  m.compressed_size = static_cast<uint32_t>(compressed);
  m.uncompressed_size = static_cast<uint32_t>(input.count());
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

  if (!out.CopyFrom(in, 0, dir->prefix_length)) return outcome;
  std::vector<ZipMember> written;
  for (ZipMember& m : dir->members) {
    if (m.mark) continue;
    if (!CopyMember(in, out, m)) return outcome;
    written.push_back(std::move(m));
  }
  if (!plan.additions.empty()) {
    auto encoder = AllocateObject<DeflateEncoder>();
    if (!encoder || !encoder->Init()) return outcome;
    for (size_t i = 0; i < plan.additions.size(); ++i) {
      ZipMember m;
      if (!AddMember(out, plan.additions[i], sources[i], *encoder, piece, &m)) return outcome;
      written.push_back(std::move(m));
    }
  }
  // The central directory and the end record, with the archive's comment.
  const uint64_t directory_offset = out.position();
  if (written.size() > kMaxMembers || directory_offset > kMaxOffset) return outcome;
  std::vector<uint8_t> records;
  for (const ZipMember& m : written) {
    if (m.local_header_offset > kMaxOffset) return outcome;
    AppendCentralRecord(records, m);
  }
  const uint64_t directory_size = records.size();
  if (directory_offset + directory_size > kMaxOffset) return outcome;
  PutBytes(records, kEndSignature);
  PutLe16(records, 0);
  PutLe16(records, 0);
  PutLe16(records, static_cast<uint32_t>(written.size()));
  PutLe16(records, static_cast<uint32_t>(written.size()));
  PutLe32(records, static_cast<uint32_t>(directory_size));
  PutLe32(records, static_cast<uint32_t>(directory_offset));
  PutLe16(records, static_cast<uint32_t>(dir->comment.size()));
  PutBytes(records, dir->comment);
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
