#include "szdd/szdd_archive.h"

#include <string>

#include "host/lz_expand.h"
#include "host/path.h"
#include "host/platform.h"
#include "util/strings.h"

namespace kvarc {
namespace {

ArcStatus FromLzOpenError(int32_t code) {
  return code == host::kLzErrorNoMemory ? ArcStatus::kNoMemory : ArcStatus::kFileError;
}

// Closes an LZ handle when it goes out of scope.
class LzHandle {
 public:
  explicit LzHandle(int32_t h) : h_(h) {}
  ~LzHandle() {
    if (h_ >= 0) host::LzClose(h_);
  }
  LzHandle(const LzHandle&) = delete;
  LzHandle& operator=(const LzHandle&) = delete;
  int32_t get() const { return h_; }

 private:
  int32_t h_;
};

class SzddArchive final : public ArchiveFormat {
 public:
  // No context and no kept file: the file is reopened for every operation.
  bool Open(ArcHandle&, const std::string&) const override { return true; }
  void Close(ArcHandle&) const override {}

  // The one entry is the name the file expands to, lower-cased, reduced to its
  // file-name part.
  ArcStatus FindFirst(ArcHandle& h, ArcFindData& find) const override {
    std::string expanded;
    if (host::GetExpandedName(std::string(BufferText(h.archive_path)), &expanded) ==
        host::kLzErrorBadValue) {
      return ArcStatus::kNoEntry;
    }
    CopyBounded(h.requested_name, host::OutputNameOf(LowerAsciiCopy(expanded)));
    find.entry_name = h.requested_name;
    return ArcStatus::kOk;
  }

  ArcStatus Extract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output) const override {
    if (!find.entry_name) return ArcStatus::kBadArgument;
    const std::optional<std::string> path =
        output.directory().size() > kMaxNameChars ? std::nullopt : output.PathFor(find.entry_name);
    if (!path) return ArcStatus::kFileError;
    const LzHandle source(
        host::LzOpenFile(std::string(BufferText(h.archive_path)), host::LzOpenMode::kRead));
    if (source.get() < 0) return FromLzOpenError(source.get());
    // The expansion service makes the output as every format does and gives
    // it its name only once it is whole.
    const LzHandle dest(host::LzOpenFile(*path, host::LzOpenMode::kCreate, output.placement()));
    if (dest.get() < 0) return FromLzOpenError(dest.get());
    if (host::LzCopy(source.get(), dest.get()) < 0) return ArcStatus::kFileError;
    return ArcStatus::kOk;
  }

  // Deleting the one entry deletes the file; the handle then holds no archive.
  ArcStatus Delete(ArcHandle& h, ArcFindData&) const override {
    if (!host::DeleteFile(std::string(BufferText(h.archive_path)))) return ArcStatus::kFileError;
    h.archive_file = host::kInvalidHandle;
    h.archive_path[0] = '\0';
    h.requested_name[0] = '\0';
    SetType(h, ArcType::kNone);
    return ArcStatus::kOk;
  }

  ArcStatus Replace(ArcHandle&, ArcFindData&, const std::string&) const override {
    return ArcStatus::kFileError;
  }
};

}  // namespace

const ArchiveFormat& SzddFormat() {
  static const SzddArchive format;
  return format;
}

}  // namespace kvarc
