// POSIX backend of the LZ expansion service (host/lz_expand.h): the
// library's own SZDD expander.
#include "host/lz_expand.h"

#include <memory>
#include <new>
#include <optional>

#include "host/file_numbers.h"
#include "host/platform.h"
#include "host/szdd_expander.h"
#include "host/temp_file.h"
#include "util/fault.h"

namespace kvarc::host {
namespace {

// One entry type serves both ends of a copy, told apart by mode: a source uses file and header, a
// destination uses output and path.
struct LzFile final : NumberedFile {
  LzFile() : NumberedFile(Kind::kLzExpand) {}
  // A destination: named path once a copy into it succeeded. A source reads
  // through the numbered file itself.
  std::optional<TempFile> output;
  std::string path;
  LzOpenMode mode = LzOpenMode::kRead;
  SzddHeader header;
};

// The LZ handle of a number, or nullptr when the number is not one.
LzFile* FindLzFile(int32_t handle) {
  NumberedFile* file = FindNumberedFile(handle);
  return file && file->kind() == NumberedFile::Kind::kLzExpand ? static_cast<LzFile*>(file) : nullptr;
}

// Counts bytes only after the file took them; LzCopy returns this count as its result.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(File& file) : file_(file) {}
  bool Write(std::span<const uint8_t> bytes) override {
    if (!file_.Write(bytes)) return false;
    written_ += bytes.size();
    return true;
  }
  int64_t written() const { return static_cast<int64_t>(written_); }

 private:
  File& file_;
  uint64_t written_ = 0;
};

constexpr size_t kCopyChunk = 1 << 16;

}  // namespace

int32_t LzOpenFile(const std::string& path, LzOpenMode mode, TempFile::Placement placement) {
  try {
    auto lz = AllocateObject<LzFile>();
    if (!lz) return kLzErrorNoMemory;
    lz->path = path;
    lz->mode = mode;
    if (mode == LzOpenMode::kCreate) {
      lz->output = TempFile::ForOutput(path, placement);
      if (!lz->output) return kLzErrorBadOutHandle;
    } else {
      lz->file = File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting);
      if (!lz->file.IsOpen()) return kLzErrorBadInHandle;
      uint8_t first[kSzddHeaderSize];
      const auto n = lz->file.ReadFull(first);
      if (!n) return kLzErrorRead;
      lz->header = ParseSzddHeader(std::span<const uint8_t>(first, *n));
      if (lz->header.kind == SzddKind::kUnknownMethod) return kLzErrorUnknownMethod;
      // A plain file is read from its start, a compressed one after its header.
      if (lz->header.kind == SzddKind::kNotSzdd && !lz->file.Seek(0)) return kLzErrorRead;
    }
    const int32_t handle = AddNumberedFile(std::move(lz));
    return handle < 0 ? kLzErrorNoMemory : handle;
  } catch (const std::bad_alloc&) {
    return kLzErrorNoMemory;
  }
}

int64_t LzCopy(int32_t source, int32_t dest) {
  LzFile* in = FindLzFile(source);
  LzFile* out = FindLzFile(dest);
  if (!in || in->mode != LzOpenMode::kRead) return kLzErrorBadInHandle;
  // A destination takes one copy. After a success it is committed, after a failed copy output is
  // empty, and both are refused here.
  if (!out || out->mode != LzOpenMode::kCreate || !out->output || out->output->committed()) {
    return kLzErrorBadOutHandle;
  }
  auto buffer = AllocateArray<uint8_t>(kCopyChunk);
  if (!buffer) return kLzErrorNoMemory;
  const std::span<uint8_t> chunk(buffer.get(), kCopyChunk);
  FileSink sink(out->output->file());
  int64_t result = 0;
  if (in->header.kind == SzddKind::kNotSzdd) {
    for (;;) {
      const auto n = in->file.Read(chunk);
      if (!n) {
        result = kLzErrorRead;
        break;
      }
      if (*n == 0) break;
      if (!sink.Write(chunk.first(*n))) {
        result = kLzErrorWrite;
        break;
      }
    }
  } else {
    SzddExpander expander(in->header.expanded_length);
    // Nothing has been written yet, so the destination keeps its output and can be used for
    // another copy.
    if (!expander.Init()) return kLzErrorNoMemory;
    for (;;) {
      const auto n = in->file.Read(chunk);
      if (!n) {
        result = kLzErrorRead;
        break;
      }
      // Only the end of the input shows whether the data gave the stated length. Data that does
      // not match it is blamed on the source and reported as kLzErrorRead; kOk leaves result at 0.
      if (*n == 0) {
        switch (expander.Finish(sink)) {
          case SzddExpander::Result::kOk:
            break;
          case SzddExpander::Result::kOutputFailed:
            result = kLzErrorWrite;
            break;
          case SzddExpander::Result::kTruncated:
          case SzddExpander::Result::kLengthMismatch:
            result = kLzErrorRead;
            break;
        }
        // The breaks above leave only the switch; this one ends the read loop, whatever Finish
        // answered.
        break;
      }
      if (!expander.Feed(chunk.first(*n), sink)) {
        result = kLzErrorWrite;
        break;
      }
    }
  }
  // Up to here result is 0 or an error code, never a length; the length comes from the sink, and
  // only after the commit.
  if (result < 0) {
    // No partial output: the destination never takes its name.
    out->output.reset();
    return result;
  }
  if (!out->output->CommitAsOutput(out->path)) return kLzErrorWrite;
  return sink.written();
}

// The kind check leaves plain file numbers alone. Removing the entry destroys it, which closes a
// source's file.
void LzClose(int32_t handle) {
  if (FindLzFile(handle)) RemoveNumberedFile(handle);
}

int32_t GetExpandedName(const std::string& path, std::string* expanded) {
  if (!expanded) return kLzErrorBadValue;
  File file = File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting);
  if (!file.IsOpen()) return kLzErrorBadValue;
  uint8_t first[kSzddHeaderSize];
  const auto n = file.ReadFull(first);
  if (!n) return kLzErrorBadValue;
  // An unknown method is not refused here as it is in LzOpenFile, and *expanded is not changed on
  // the failure paths above.
  const SzddHeader header = ParseSzddHeader(std::span<const uint8_t>(first, *n));
  *expanded = ExpandedNameOf(path, header);
  return 1;
}

}  // namespace kvarc::host
