#include "lha/lha_rewrite.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "host/archive_change.h"
#include "host/file_sink.h"
#include "host/temp_file.h"
#include "lha/lh5_encoder.h"
#include "lha/lha_extract.h"
#include "lha/lha_find.h"
#include "lha/lha_header_writer.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc {

namespace {

// The replacement is copied into the work file in pieces of this size.
constexpr size_t kSourcePiece = 4095;
// Zeros are written in pieces of this size.
constexpr size_t kZeroPiece = 32768;
// The buffer through which the work file is read.
constexpr size_t kCopyBufferBytes = 65536;

// The kept archive file is held as the open holds it: reading, sharing reading.
constexpr host::Access kKeptAccess = host::Access::kRead;
constexpr host::Share kKeptShare = host::Share::kRead;

// A file's bytes from its position to `left` more, through a buffer; a read
// failure ends the data (failed() tells).
class FileSource final : public ChunkSource {
 public:
  FileSource(host::File& file, std::span<uint8_t> buffer, uint64_t left) : file_(file), buffer_(buffer), left_(left) {}
  std::span<const uint8_t> NextChunk() override {
    if (left_ == 0 || failed_) return {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buffer_.size()));
    const std::optional<size_t> got = file_.Read(buffer_.first(want));
    if (!got || *got == 0) {
      failed_ = true;
      return {};
    }
    left_ -= *got;
    return buffer_.first(*got);
  }
  bool failed() const { return failed_; }

 private:
  host::File& file_;
  std::span<uint8_t> buffer_;
  uint64_t left_;
  bool failed_ = false;
};

// What a walk of the archive's headers found: where every entry lies, and the
// first one that bears the name.
struct Walk {
  LhaArchiveLayout layout;
  std::optional<size_t> found;
  LhaEntryHeader header;  // the found entry's
};

// Walks every header from the first one. Nothing when the walk stops
// anywhere but at an end marker or exactly at the end of the file, or an
// entry's extent does not lie inside the file.
std::optional<Walk> WalkArchive(LhaContext& ctx, std::string_view key) {
  Walk w;
  w.layout.file_size = ctx.archive.size();
  const std::optional<uint64_t> first = LhaScanFirstHeader(ctx.archive, ctx.wide);
  if (!first) {
    // No header at all: nothing to find, nothing to rewrite.
    w.layout.end = w.layout.file_size;
    return w;
  }
  uint64_t at = *first;
  for (;;) {
    if (at == w.layout.file_size) {
      w.layout.end = at;
      return w;
    }
    ctx.archive.Seek(at);
    uint8_t first_byte = 0;
    if (ctx.archive.Read(std::span<uint8_t>(&first_byte, 1)) != 1) return std::nullopt;
    if (first_byte == 0) {
      w.layout.end = at;
      w.layout.end_marker = true;
      return w;
    }
    LhaEntryHeader header;
    if (!LhaReadHeaderAt(ctx, at, &header) || header.sizes_beyond_32_bits) return std::nullopt;
    const uint64_t next = header.next_offset();
    if (next <= at || next > w.layout.file_size) return std::nullopt;
    w.layout.entries.push_back({at, next - at});
    if (!w.found && LhaNameKey(header.stored_name()) == key) {
      w.found = w.layout.entries.size() - 1;
      w.header = header;
    }
    at = next;
  }
}

bool WriteZeros(host::File& out, uint64_t count) {
  static constexpr std::array<uint8_t, kZeroPiece> kZeros{};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kZeroPiece));
    if (!out.Write(std::span<const uint8_t>(kZeros.data(), n))) return false;
    count -= n;
  }
  return true;
}

// The statuses of locating the entry that stop a change. The located entry is
// decoded as an extraction would, so that a corrupt one is not changed; an
// entry whose method is not decoded here, or whose data does not match its
// CRC, may still be deleted or replaced.
std::optional<ArcStatus> LocateStops(const LhaContext& ctx, ArcStatus located) {
  switch (located) {
    case ArcStatus::kOk:
    case ArcStatus::kUnsupported:
      return std::nullopt;
    case ArcStatus::kCorrupt:
      if (ctx.status == ArcStatus::kCorrupt) return ArcStatus::kCorrupt;
      return std::nullopt;
    default:
      return located;
  }
}

// A header of this record can be written again: a level of 0 to 2, and a
// name that fits the level's header.
bool CanRewrite(const LhaEntryHeader& record) {
  std::array<uint8_t, kLhaHeaderBuildBytes> scratch;
  return LhaBuildHeader(record, scratch).has_value();
}

// The replacement's data: the work file's copy of the source, and either
// that copy itself (stored) or its packed form.
struct NewData {
  std::optional<host::TempFile> packed;  // none: stored from the work file
  uint64_t size = 0;                     // original bytes
  uint64_t packed_size = 0;
  uint16_t crc = 0;
  const char* method = "-lh0-";
};

// Copies the source into the work file from its start and cuts the work file
// there. 0, 4 (the source could not be read) or 5 (a short write).
ArcStatus CopySource(host::File& source, host::File& work, std::span<uint8_t> buffer, uint64_t* size) {
  if (!work.Seek(0)) return ArcStatus::kFileError;
  uint64_t total = 0;
  for (;;) {
    const std::optional<size_t> got = source.Read(buffer.first(std::min(buffer.size(), kSourcePiece)));
    if (!got) return ArcStatus::kFileError;
    if (*got == 0) break;
    if (!work.Write(buffer.first(*got))) return ArcStatus::kShortWrite;
    total += *got;
  }
  if (!work.Truncate(total)) return ArcStatus::kFileError;
  *size = total;
  return ArcStatus::kOk;
}

// Compresses the work file's n bytes into a temporary file; stores them when
// that does not make them smaller or memory for the encoder is short.
std::optional<NewData> PackWorkFile(host::File& work, uint64_t n, const std::string& work_dir,
                                    std::span<uint8_t> buffer) {
  NewData d;
  d.size = n;
  auto encoder = AllocateObject<LhaEncoder>();
  const LhaEncodeMethod method = encoder ? encoder->Setup() : LhaEncodeMethod::kNone;
  if (method != LhaEncodeMethod::kNone && n > 0) {
    auto packed = host::TempFile::InDirectory(work_dir, "LHA");
    if (!packed || !work.Seek(0)) return std::nullopt;
    FileSource source(work, buffer, n);
    host::FileSink sink(packed->file());
    const LhaEncodeOutcome out = LhaEncode(*encoder, source, sink, n);
    if (out.write_failed || source.failed() || (!out.unpackable && out.bytes_read != n)) return std::nullopt;
    if (!out.unpackable && out.compressed_bytes < n) {
      d.packed = std::move(packed);
      d.packed_size = out.compressed_bytes;
      d.crc = out.crc;
      d.method = method == LhaEncodeMethod::kLh5 ? "-lh5-" : "-lh4-";
      return d;
    }
  }
  // Stored: the CRC of the work file's bytes.
  if (!work.Seek(0)) return std::nullopt;
  FileSource source(work, buffer, n);
  Crc16 crc;
  uint64_t seen = 0;
  for (auto chunk = source.NextChunk(); !chunk.empty(); chunk = source.NextChunk()) {
    crc.Update(chunk);
    seen += chunk.size();
  }
  if (source.failed() || seen != n) return std::nullopt;
  d.packed_size = n;
  d.crc = crc.Value();
  return d;
}

// The handle follows the archive at its path: a change by another handle or
// process may have put a new file there since this handle opened it. The
// handle's file is then opened again, as the open opened it.
bool FollowArchive(ArcHandle& h, LhaContext& ctx, host::File& locked, const std::string& path) {
  const auto now = locked.Status();
  const auto kept = host::File::Borrow(h.archive_file).Status();
  if (!now) return false;
  if (kept && kept->id == now->id) return true;
  host::File reopened = host::File::Open(path, kKeptAccess, kKeptShare, host::Disposition::kOpenExisting);
  if (!reopened.IsOpen()) return false;
  host::File::Adopt(h.archive_file).Close();
  h.archive_file = reopened.Release();
  ctx.archive.Rebind(h.archive_file);
  ctx.NoteArchiveChanged();
  return true;
}

// Deletes the entry named `name`, and appends it again with the contents of
// `source` when one is given.
ArcStatus ChangeArchive(ArcHandle& h, ArcFindData& find, const std::string* source) {
  LhaContext* ctx = ContextAs<LhaContext>(h);
  if (!ctx || !find.entry_name) return ArcStatus::kBadArgument;
  if (ctx->status == ArcStatus::kCorrupt) return ArcStatus::kCorrupt;
  const std::string name(find.entry_name, strnlen(find.entry_name, kMaxNameChars));
  const std::string archive_path(BufferText(h.archive_path));
  const std::string work_dir(BufferText(h.work_dir));

  // The archive as the last committed change left it, held against other
  // changes until this one is committed or abandoned.
  host::ChangeError change_error = host::ChangeError::kNone;
  auto change = host::ArchiveChange::Begin(archive_path, &change_error);
  if (!change) return change_error == host::ChangeError::kBusy ? ArcStatus::kReadOnly : ArcStatus::kFileError;
  if (!FollowArchive(h, *ctx, change->archive(), archive_path) || !ctx->BeginOperation()) {
    return ArcStatus::kFileError;
  }

  LhaLocated located = LhaLocateEntry(*ctx, name, {LhaWorkPlace::Kind::kWorkDirectory, work_dir});
  if (const auto stop = LocateStops(*ctx, located.status)) return *stop;
  // Every entry's extent, checked before anything is written.
  const std::optional<Walk> walk = WalkArchive(*ctx, LhaNameKey(name));
  if (!walk) return ArcStatus::kFileError;
  if (!walk->found) return ArcStatus::kNoEntry;
  if (source != nullptr && !CanRewrite(walk->header)) return ArcStatus::kFileError;

  auto buffer_storage = AllocateArray<uint8_t>(kCopyBufferBytes);
  if (!buffer_storage) return ArcStatus::kNoMemory;
  const std::span<uint8_t> buffer(buffer_storage.get(), kCopyBufferBytes);

  // The replacement, copied and packed before anything of the archive is
  // written.
  std::optional<host::TempFile> work_copy;
  std::optional<NewData> data;
  if (source != nullptr) {
    // Only read, and shared, as every format reads a replacement's source: a
    // read-only file serves, and so does one that others hold open. The
    // archive itself is no source.
    host::File in = host::File::Open(*source, host::Access::kRead, host::Share::kReadWrite,
                                     host::Disposition::kOpenExisting);
    if (!in.IsOpen()) return ArcStatus::kFileError;
    const auto source_status = in.Status();
    const auto archive_status = change->archive().Status();
    if (!source_status || !archive_status || source_status->id == archive_status->id) {
      return ArcStatus::kFileError;
    }
    if (located.work) {
      work_copy = std::move(located.work->temp);
    } else {
      work_copy = host::TempFile::InDirectory(work_dir, "LHA");
      if (!work_copy) return ArcStatus::kFileError;
    }
    uint64_t size = 0;
    if (const ArcStatus copied = CopySource(in, work_copy->file(), buffer, &size); copied != ArcStatus::kOk) {
      return copied;
    }
    if (size > UINT32_MAX) return ArcStatus::kFileError;
    data = PackWorkFile(work_copy->file(), size, work_dir, buffer);
    if (!data) return ArcStatus::kFileError;
  }

  std::array<uint8_t, kLhaHeaderBuildBytes> header_bytes;
  LhaNewEntry entry;
  if (data) {
    LhaEntryHeader record = walk->header;
    std::memcpy(record.method.data(), data->method, 5);
    record.compressed_size = static_cast<uint32_t>(data->packed_size);
    record.uncompressed_size = static_cast<uint32_t>(data->size);
    record.crc = data->crc;
    record.has_crc = true;
    record.system_id = 'U';
    const auto built = LhaBuildHeader(record, header_bytes);
    if (!built || uint64_t{record.compressed_size} + built->extension_bytes > UINT32_MAX) return ArcStatus::kFileError;
    entry.header = std::span<const uint8_t>(header_bytes.data(), built->size);
    entry.data = data->packed ? &data->packed->file() : &work_copy->file();
    entry.data_size = data->packed_size;
  }

  // The new archive, beside the old one until the commit.
  auto temp = host::TempFile::ForReplacement(work_dir, archive_path, "LHA");
  if (!temp) return ArcStatus::kFileError;
  std::optional<uint64_t> written = LhaDeleteInPlace(change->archive(), walk->layout, *walk->found, temp->file());
  if (!written) return ArcStatus::kFileError;
  if (data) {
    const std::optional<uint64_t> appended = LhaAppendEntry(temp->file(), entry, *written - 1);
    if (!appended) return ArcStatus::kFileError;
    *written += *appended;
  }
  if (!LhaFinishRewrite(change->archive(), walk->layout, *written, temp->file())) return ArcStatus::kFileError;

  // The swap: one rename puts the new archive in the old one's place; the new
  // file, held as the open held the old one, becomes the handle's archive
  // file (the old one let go first where a file held open cannot be
  // replaced), and nothing the context read of the old one is kept.
  host::File kept = host::File::Adopt(h.archive_file);
  const bool swapped = change->Commit(*temp, kKeptAccess, kKeptShare, kept);
  h.archive_file = kept.Release();
  ctx->archive.Rebind(h.archive_file);
  ctx->NoteArchiveChanged();
  return swapped ? ArcStatus::kOk : ArcStatus::kFileError;
}

}  // namespace

ArcStatus LhaDelete(ArcHandle& h, ArcFindData& find) { return ChangeArchive(h, find, nullptr); }

ArcStatus LhaReplace(ArcHandle& h, ArcFindData& find, const std::string& source) {
  return ChangeArchive(h, find, &source);
}

std::optional<uint64_t> LhaDeleteInPlace(host::File& archive, const LhaArchiveLayout& layout, size_t deleted,
                                         host::File& out) {
  if (deleted >= layout.entries.size() || !out.Seek(0)) return std::nullopt;
  if (!out.CopyRangeFrom(archive, 0, layout.entries[deleted].offset)) return std::nullopt;
  for (size_t i = deleted + 1; i < layout.entries.size(); ++i) {
    if (!out.CopyRangeFrom(archive, layout.entries[i].offset, layout.entries[i].length)) return std::nullopt;
  }
  const uint8_t end_marker = 0;
  if (!out.Write(std::span<const uint8_t>(&end_marker, 1))) return std::nullopt;
  return out.Position();
}

std::optional<uint64_t> LhaAppendEntry(host::File& out, const LhaNewEntry& entry, uint64_t end_marker_position) {
  if (!out.Seek(end_marker_position) || !out.Write(entry.header)) return std::nullopt;
  if (entry.data_size > 0 && !out.CopyRangeFrom(*entry.data, entry.data_offset, entry.data_size)) return std::nullopt;
  const uint8_t end_marker = 0;
  if (!out.Write(std::span<const uint8_t>(&end_marker, 1))) return std::nullopt;
  return entry.header.size() + entry.data_size;
}

bool LhaFinishRewrite(host::File& archive, const LhaArchiveLayout& layout, uint64_t written, host::File& out) {
  if (!out.Seek(written)) return false;
  const uint64_t old_end = layout.end + (layout.end_marker ? 1 : 0);
  if (written < old_end && !WriteZeros(out, old_end - written)) return false;
  const uint64_t tail = std::max(written, old_end);
  return tail >= layout.file_size || out.CopyRangeFrom(archive, tail, layout.file_size - tail);
}

bool LhaWriteHeader(host::File& out, const LhaEntryHeader& record) {
  auto buffer = AllocateArray<uint8_t>(kLhaHeaderBuildBytes);
  if (!buffer) return false;
  const auto built = LhaBuildHeader(record, std::span<uint8_t, kLhaHeaderBuildBytes>(buffer.get(), kLhaHeaderBuildBytes));
  return built && out.Write(std::span<const uint8_t>(buffer.get(), built->size));
}

}  // namespace kvarc
