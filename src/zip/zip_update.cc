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

// ---- reading the archive from its start ----------------------------------

class SequentialReader {
 public:
  explicit SequentialReader(host::File& file) : file_(file) {}

  bool Ok() const { return !failed_; }
  uint64_t Tell() const { return base_ + pos_; }

  // The next byte, or -1 at the end of the file (or after a read failure).
  int Byte() {
    if (pos_ == size_ && !Fill()) return -1;
    return buf_[pos_++];
  }
  // Exactly dest.size() bytes, or false.
  bool Read(std::span<uint8_t> dest) {
    size_t done = 0;
    while (done < dest.size()) {
      if (pos_ == size_ && !Fill()) return false;
      const size_t n = std::min(dest.size() - done, size_ - pos_);
      std::memcpy(dest.data() + done, buf_.get() + pos_, n);
      pos_ += n;
      done += n;
    }
    return true;
  }
  bool Seek(uint64_t offset) {
    if (offset >= base_ && offset <= base_ + size_) {
      pos_ = static_cast<size_t>(offset - base_);
      return true;
    }
    if (!file_.Seek(offset)) return false;
    base_ = offset;
    pos_ = size_ = 0;
    return true;
  }
  bool Skip(uint64_t count) { return Seek(Tell() + count); }
  bool Init() {
    buf_ = AllocateArray<uint8_t>(kBuffer);
    return buf_ != nullptr;
  }

 private:
  bool Fill() {
    if (failed_) return false;
    base_ += size_;
    pos_ = size_ = 0;
    if (!file_.Seek(base_)) {
      failed_ = true;
      return false;
    }
    const auto n = file_.Read(std::span(buf_.get(), kBuffer));
    if (!n) {
      failed_ = true;
      return false;
    }
    size_ = *n;
    return size_ > 0;
  }

  static constexpr size_t kBuffer = 1 << 16;
  host::File& file_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t base_ = 0;  // file offset of buf_[0]
  size_t pos_ = 0;
  size_t size_ = 0;
  bool failed_ = false;
};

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
  bool mark = false;
};

struct ZipDirectory {
  std::vector<ZipMember> members;  // in file order
  uint64_t prefix_length = 0;      // bytes before the first record
  std::vector<uint8_t> comment;
};

bool ReadSignature(SequentialReader& r, ZipSignature* sig) { return r.Read(*sig); }

// The descriptor that ends a member of unknown size: the first signature
// whose recorded compressed size is the distance from the data's start.
bool FindDescriptor(SequentialReader& r, uint64_t data_start, std::array<uint8_t, kDescriptorSize>* d) {
  for (;;) {
    const int c = r.Byte();
    if (c < 0) return false;  // the end of the file ends the search
    if (c != 'P') continue;
    const uint64_t at = r.Tell() - 1;
    std::array<uint8_t, 3> rest{};
    if (!r.Read(rest)) return false;
    if (rest[0] == 'K' && rest[1] == 7 && rest[2] == 8) {
      (*d)[0] = 'P';
      std::memcpy(d->data() + 1, rest.data(), 3);
      if (!r.Read(std::span(*d).subspan(4))) return false;
      if (LoadLe32(d->data() + 8) == at - data_start) return true;
    }
    if (!r.Seek(at + 1)) return false;
  }
}

std::optional<ZipDirectory> ReadDirectory(SequentialReader& r) {
  ZipDirectory dir;
  ZipSignature sig{};
  // The first record: a local header, or the end record of an empty archive.
  for (;;) {
    const int c = r.Byte();
    if (c < 0) return std::nullopt;
    if (c != 'P') continue;
    const uint64_t at = r.Tell() - 1;
    sig[0] = 'P';
    if (!r.Read(std::span(sig).subspan(1))) return std::nullopt;
    if (sig == kLocalSignature || sig == kEndSignature) {
      dir.prefix_length = at;
      break;
    }
    if (!r.Seek(at + 1)) return std::nullopt;
  }
  while (sig == kLocalSignature) {
    ZipMember m;
    m.local_header_offset = r.Tell() - 4;
    std::array<uint8_t, kLocalFixedSize> fixed{};
    if (!r.Read(fixed)) return std::nullopt;
    ZipLocalHeader local = ParseLocalHeader(fixed);
    if (local.name_length == 0) return std::nullopt;
    m.internal_name.resize(local.name_length);
    m.local_extra.resize(local.extra_length);
    if (!r.Read(std::span(reinterpret_cast<uint8_t*>(m.internal_name.data()), local.name_length)) ||
        !r.Read(m.local_extra)) {
      return std::nullopt;
    }
    const uint64_t data_start = r.Tell();
    if (local.flags & kFlagDataDescriptor) {
      std::array<uint8_t, kDescriptorSize> d{};
      if (local.compressed_size != 0) {
        if (!r.Skip(local.compressed_size) || !r.Read(d)) return std::nullopt;
        if (std::memcmp(d.data(), kDescriptorSignature.data(), 4) != 0) return std::nullopt;
      } else if (!FindDescriptor(r, data_start, &d)) {
        return std::nullopt;
      }
      local.crc32 = LoadLe32(&d[4]);
      local.compressed_size = LoadLe32(&d[8]);
      local.uncompressed_size = LoadLe32(&d[12]);
    } else if (!r.Skip(local.compressed_size)) {
      return std::nullopt;
    }
    m.version_needed = static_cast<uint16_t>(local.version_needed | local.version_needed_host << 8);
    m.local_flag = local.flags;
    m.method = local.method;
    m.time = local.time;
    m.date = local.date;
    m.crc32 = local.crc32;
    m.compressed_size = local.compressed_size;
    m.uncompressed_size = local.uncompressed_size;
    dir.members.push_back(std::move(m));
    if (!ReadSignature(r, &sig)) return std::nullopt;
  }
  const uint64_t directory_offset = r.Tell() - 4;
  size_t next = 0;
  while (sig == kCentralSignature) {
    if (next >= dir.members.size()) return std::nullopt;
    ZipMember& m = dir.members[next++];
    std::array<uint8_t, kCentralFixedSize> fixed{};
    if (!r.Read(fixed)) return std::nullopt;
    const ZipCentralHeader c = ParseCentralHeader(fixed);
    // The central record repeats the local header: version needed to name
    // length must agree (the flag's high byte in its low five bits).
    const bool same = c.version_needed == (m.version_needed & 0xFF) &&
                      c.version_needed_host == (m.version_needed >> 8) &&
                      (c.flags & 0x1FFF) == (m.local_flag & 0x1FFF) && c.method == m.method &&
                      c.time == m.time && c.date == m.date && c.crc32 == m.crc32 &&
                      c.compressed_size == m.compressed_size &&
                      c.uncompressed_size == m.uncompressed_size &&
                      c.name_length == m.internal_name.size() &&
                      c.local_header_offset == m.local_header_offset;
    if (!same) return std::nullopt;
    std::string name(c.name_length, '\0');
    m.central_extra.resize(c.extra_length);
    m.comment.resize(c.comment_length);
    if (!r.Read(std::span(reinterpret_cast<uint8_t*>(name.data()), name.size())) ||
        !r.Read(m.central_extra) || !r.Read(m.comment) || name != m.internal_name) {
      return std::nullopt;
    }
    m.version_made_by = static_cast<uint16_t>(c.version_made_by | c.host_system << 8);
    m.flag = c.flags;
    m.disk_number = c.disk_number;
    m.internal_attributes = c.internal_attributes;
    m.external_attributes = c.external_attributes;
    if (!ReadSignature(r, &sig)) return std::nullopt;
  }
  if (next != dir.members.size() || sig != kEndSignature) return std::nullopt;
  std::array<uint8_t, kEndFixedSize> fixed{};
  if (!r.Read(fixed)) return std::nullopt;
  const ZipEndRecord end = ParseEndRecord(fixed);
  if (end.entries_on_disk != dir.members.size() || end.directory_offset != directory_offset) {
    return std::nullopt;
  }
  dir.comment.resize(end.comment_length);
  if (!r.Read(dir.comment)) return std::nullopt;
  return dir;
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
  const bool is_directory_entry = !add.internal_name.empty() && add.internal_name.back() == '/';
  const bool is_directory = (status.attributes & host::kAttrDirectory) != 0;
  if (is_directory_entry != is_directory) return false;
  ZipMember m;
  m.internal_name = add.internal_name;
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

// Marks every member the name designates: first as it is stored, then in
// the converted form. Answers whether one was found.
bool MarkName(std::vector<ZipMember>& members, std::string_view name) {
  bool found = false;
  for (const std::string& form : {std::string(name), InternalName(name)}) {
    for (ZipMember& m : members) {
      if (EqualsIgnoreCase(m.internal_name, form)) found = m.mark = true;
    }
    if (found) break;
  }
  return found;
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

ZipUpdateOutcome ZipUpdate(ArcHandle& h, ZipContext& ctx, const ZipUpdatePlan& plan, bool require_match) {
  ZipUpdateOutcome outcome;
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
  SequentialReader reader(in);
  if (!archive_status || !reader.Init()) return outcome;
  std::optional<ZipDirectory> dir = ReadDirectory(reader);
  if (!dir) return outcome;

  for (const std::string& name : plan.deletions) {
    if (MarkName(dir->members, name)) ++outcome.deleted;
  }
  if (require_match && outcome.deleted == 0 && plan.additions.empty()) {
    outcome.result = ZipUpdateResult::kNoSuchMember;
    return outcome;
  }
  // Every source must be a file that can be read, and not the archive itself.
  std::vector<host::FileStatus> sources;
  for (const ZipAddition& add : plan.additions) {
    const auto s = host::StatusOf(add.source);
    if (!s || s->identity == archive_status->identity) return outcome;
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
