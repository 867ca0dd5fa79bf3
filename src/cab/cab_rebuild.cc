// The cabinet rebuild behind deletion and replacement.
//
// A cabinet cannot be edited in place: the rebuild takes the archive's change
// lock, reads the file list of the cabinet as it stands then, extracts every
// kept entry into a private directory of its own, adds the kept entries (and
// the replacement) to a new cabinet with the writer engine, MSZIP-compressed,
// and puts the new cabinet in the archive's place in one atomic rename, its
// data flushed to the disk first, while the lock is still held. Until that
// rename nothing of the archive changes; every temporary file is one the
// platform layer owns (unnamed where the file system allows it), so a
// failure or a killed process leaves nothing behind.
//
// Kept entries keep their dates, times and attributes and are stored under
// their listed (lower-cased) names in list order; a replacement takes the
// date, time and attributes of the caller's file. Entries of the same name
// each keep their own data.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "cab/cab_adapter.h"
#include "host/archive_change.h"
#include "host/path.h"
#include "util/strings.h"

namespace kvarc {
namespace {

// The rebuilt cabinet: one cabinet file of at most 30000000 bytes, folders
// closed after 900000 compressed bytes, no reserve areas, set id 12345.
constexpr uint32_t kRebuildMaxSize = 30000000;
constexpr uint32_t kRebuildFolderThreshold = 900000;
constexpr uint16_t kRebuildSetId = 12345;
constexpr uint16_t kMszipTypeWord = static_cast<uint16_t>(CabMethod::kMszip);

// A rebuilt cabinet must fit into one cabinet file: a rebuild that would need
// a second one stops.
class RebuildProgress final : public CabWriterProgress {
 public:
  explicit RebuildProgress(CabWriterFiles& files) : files_(files) {}
  int32_t NextCabinet(CabSetParams&, uint32_t) noexcept override { return -1; }
  int32_t Status(CabStatusKind, uint32_t, uint32_t) noexcept override { return 0; }
  int32_t OpenInfo(const char* path, uint16_t& date, uint16_t& time, uint16_t& attributes,
                   int32_t& error) noexcept override {
    return files_.OpenSource(path, date, time, attributes, error);
  }

 private:
  CabWriterFiles& files_;
};

// The rebuild's own directory, removed with what is left in it.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  ~PrivateDirectory() { host::RemoveWorkDirectory(path_); }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where the rebuild's own directory goes: beside the handle's work directory
// when that is one the library made (so that what a killed process leaves in
// either is reclaimed from the same place), else in it.
std::string PrivateDirectoryBase(const std::string& work_dir) {
  if (host::IsTempName(host::PathGetFileName(work_dir), "KVT")) return host::PathRemoveFileName(work_dir);
  return work_dir;
}

// The writer goes when the rebuild ends, whatever the outcome.
class WriterScope {
 public:
  explicit WriterScope(CabContext& c) : c_(c) {}
  ~WriterScope() {
    c_.writer.reset();
    c_.writer_files.reset();
  }
  WriterScope(const WriterScope&) = delete;
  WriterScope& operator=(const WriterScope&) = delete;

 private:
  CabContext& c_;
};

// The header of the file, when it is a cabinet.
std::optional<CabHeader> HeaderOf(host::File& file) {
  uint8_t bytes[kCabHeaderSize];
  const auto n = file.Seek(0) ? file.ReadFull(bytes) : std::nullopt;
  if (!n || *n != kCabHeaderSize || !HasCabSignature(bytes)) return std::nullopt;
  return ParseCabHeader(bytes);
}

// The new cabinet is complete: its signature is there and it is as long as
// its header says.
bool IsComplete(host::File& cabinet) {
  const auto header = HeaderOf(cabinet);
  const auto size = cabinet.Size();
  return header && size && header->cabinet_size == *size;
}

template <size_t N>
void CopyText(char (&to)[N], std::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  text.copy(to, n);
  to[n] = '\0';
}

// Adds every entry but those named (which the replacement takes the place
// of, or which go) to the handle's writer and flushes it. False when
// anything failed.
bool WriteRebuiltCabinet(ArcHandle& h, CabContext& c, std::string_view name, const char* replacement,
                         const std::string& dir) {
  RebuildProgress progress(*c.writer_files);
  for (size_t i = 0; i < c.entries.size(); ++i) {
    const std::string in_cabinet = LowerAsciiCopy(c.entries[i].name);
    std::string source;
    if (EqualsIgnoreCase(c.entries[i].name, name)) {
      if (!replacement) continue;
      source = replacement;
    } else {
      // The kept entry's copy: a private file of the rebuild's directory,
      // gone once the writer has read it.
      auto copy = host::TempFile::InDirectory(dir, kCabTempPrefix);
      CabEntryStamp stamp;
      if (!copy || CabAdapterExtractEntryTo(h, i, copy->AccessPath(), &stamp) != ArcStatus::kOk) return false;
      source = "xx:entry" + std::to_string(i);
      if (!c.writer_files->AddSource(source, std::move(*copy), stamp.date, stamp.time, stamp.attributes)) {
        return false;
      }
    }
    if (!CabWriterAddFile(*c.writer, source.c_str(), in_cabinet.c_str(), false, progress, kMszipTypeWord)) {
      return false;
    }
  }
  return CabWriterFlushCabinet(*c.writer, false, progress);
}

}  // namespace

bool CabEnsureWriter(ArcHandle& h, const std::string& work_dir) {
  CabContext* c = ContextAs<CabContext>(h);
  if (!c) return false;
  if (c->writer) return true;
  const std::string archive(BufferText(h.archive_path));
  CabSetParams p;
  p.max_cabinet_size = kRebuildMaxSize;
  p.folder_threshold = kRebuildFolderThreshold;
  p.cabinet_number = 1;
  p.set_id = kRebuildSetId;
  CopyText(p.disk_name, "MyDisk");
  // The cabinet's name as the writer knows it; the new cabinet is written to
  // a temporary file of its own, never under this name.
  CopyText(p.cabinet_name, std::string(host::PathRemoveExtension(host::PathGetFileName(archive))) + ".CAO");
  std::string dir = host::PathRemoveFileName(archive);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  CopyText(p.cabinet_path, dir);
  c->writer_params = p;
  c->writer_files = std::make_unique<CabWriterFiles>(CabWriterTempDirectory(work_dir),
                                                     CabWriterFiles::CabinetOutput::kKeep, archive,
                                                     std::string(BufferText(h.work_dir)));
  c->writer.reset(CabWriterCreate(*c->writer_files, c->writer_params, c->writer_error));
  return c->writer != nullptr;
}

ArcStatus CabAdapterRebuild(ArcHandle& h, ArcFindData& find, const char* replacement) {
  CabContext* c = ContextAs<CabContext>(h);
  if (!c || !find.entry_name) return ArcStatus::kBadArgument;
  const std::string archive(BufferText(h.archive_path));
  const std::string name = find.entry_name;

  // Held until the new cabinet has taken the archive's name: another change
  // of the archive waits for this one's result, or answers busy.
  host::ChangeError change_error = host::ChangeError::kNone;
  auto change = host::ArchiveChange::Begin(archive, &change_error);
  if (!change) return change_error == host::ChangeError::kBusy ? ArcStatus::kReadOnly : ArcStatus::kFileError;
  // A cabinet of a set is not rebuilt: its files continue into its
  // neighbours, which a single new cabinet would cut off.
  const auto header = HeaderOf(change->archive());
  if (!header) return ArcStatus::kFileError;
  if ((header->flags & (kCabFlagPrevious | kCabFlagNext)) != 0) return ArcStatus::kUnsupported;
  // The list of the cabinet as it stands under the lock, which is the
  // listing's unless another process changed the archive since.
  if (!CabAdapterRefresh(h) || c->index_end != ArcStatus::kOk || c->stopped_at_partial) {
    return ArcStatus::kFileError;
  }
  size_t named = 0;
  for (const CabContext::Entry& e : c->entries) named += EqualsIgnoreCase(e.name, name) ? 1 : 0;
  if (named == 0) return ArcStatus::kNoEntry;
  if (!replacement && named == c->entries.size()) {
    // Nothing would be left: the cabinet goes.
    return host::DeleteFile(archive) ? ArcStatus::kOk : ArcStatus::kFileError;
  }

  const auto dir = host::CreateWorkDirectory(PrivateDirectoryBase(std::string(BufferText(h.work_dir))));
  if (!dir) return ArcStatus::kFileError;
  const PrivateDirectory private_dir(*dir);
  const WriterScope writer_scope(*c);
  if (!CabEnsureWriter(h, private_dir.path())) return ArcStatus::kFileError;
  const bool written = WriteRebuiltCabinet(h, *c, name, replacement, private_dir.path());
  // A temporary file the writer could not remove does not spoil the cabinet.
  CabWriterDestroy(c->writer.release());
  auto cabinet = c->writer_files->TakeCabinet();
  if (!written || !cabinet || !IsComplete(cabinet->file()) || !change->Commit(*cabinet)) {
    return ArcStatus::kFileError;
  }
  return ArcStatus::kOk;
}

ArcStatus CabAdapterDelete(ArcHandle& h, ArcFindData& find) { return CabAdapterRebuild(h, find, nullptr); }

}  // namespace kvarc
