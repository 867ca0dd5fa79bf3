// UUE files: a text file that carries one uuencoded file between a begin line
// and an end line, treated as an archive of one entry. Deleting or replacing
// the entry writes a new file holding only an encoded section (empty, or the
// source file) in the archive's place.
#include "uue/uue_archive.h"

#include <charconv>
#include <string>
#include <vector>

#include "host/archive_change.h"
#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "uue/text_lines.h"
#include "uue/uue_codec.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc {
namespace {

// Lines are read with these limits: the begin line in pieces of 78
// characters, data lines in pieces of 63.
constexpr size_t kBeginLineChars = 78;
constexpr size_t kDataLineChars = 63;
constexpr size_t kNameChars = 290;
constexpr int32_t kDefaultMode = 777;

class UueContext final : public FormatContext {
 public:
  static constexpr uint32_t kTag = MakeTag("UUEC");
  explicit UueContext(std::string path) : FormatContext(kTag), archive_path(std::move(path)) {}

  std::string archive_path;
  // From the begin line; empty until one was read. A fixed buffer, so the
  // pointer a find-first hands out stays valid while later scans rewrite it.
  char entry_name[kNameChars + 1] = {};
  int32_t mode = kDefaultMode;
};

std::string_view CutAtLineEnd(std::string_view line) {
  const size_t end = line.find_first_of("\r\n");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

// A white-space separated word, a decimal number and a second word, in the
// way a "%s%d%s" scan reads them: a field that cannot be read leaves the
// previous values of it and of every later field alone.
void ScanBeginLine(std::string_view line, UueContext& ctx) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && is_space(line[i])) ++i;
  };
  auto word = [&]() -> std::string_view {
    skip_space();
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  if (word().empty()) return;
  skip_space();
  const size_t start = i;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits) return;
  int64_t value = 0;
  const bool negative = line[start] == '-';
  for (size_t k = digits; k < i; ++k) {
    value = value * 10 + (line[k] - '0');
    if (value > INT32_MAX) value = INT32_MAX;  // saturate instead of overflowing
  }
  ctx.mode = static_cast<int32_t>(negative ? -value : value);
  const std::string_view name = word();
  if (!name.empty()) CopyBounded(ctx.entry_name, name, kNameChars);
}

enum class ScanMode { kListing, kExtraction };

// Reads the begin line and, when extracting, decodes the data lines into a
// file in directory. On success *written names the file.
bool UueScan(UueContext& ctx, ArcType type, ScanMode mode, const std::string& directory,
             std::string* written) {
  host::File in = host::File::Open(ctx.archive_path, host::Access::kRead, host::Share::kRead,
                                   host::Disposition::kOpenExisting);
  if (!in.IsOpen()) return false;
  TextLineReader reader(in);
  std::string line;
  line.reserve(kBeginLineChars + 1);
  if (type == ArcType::kUue) {
    if (!reader.ReadLine(kBeginLineChars, line)) return false;
  } else {
    // The first line holding "begin"; the last line when none does.
    std::string last;
    bool any = false;
    while (reader.ReadLine(kBeginLineChars, line)) {
      any = true;
      if (line.find("begin") != std::string::npos) break;
      last.swap(line);
    }
    if (!any) return false;
    if (line.empty()) line.swap(last);
  }
  ScanBeginLine(CutAtLineEnd(line), ctx);
  if (mode == ScanMode::kListing) return true;

  if (directory.empty()) return false;
  // The begin line's name comes from outside: only its last component is used.
  const std::string_view name = host::OutputNameOf(BufferText(ctx.entry_name));
  std::string output = directory;
  if (!host::IsSafeOutputName(name) || !host::PathAppendName(output, name)) return false;
  // A failed write leaves no partial output behind: the file takes its name
  // only once it is whole.
  auto out = host::TempFile::ForOutput(output);
  if (!out) return false;

  while (reader.ReadLine(kDataLineChars, line)) {
    const auto first = static_cast<unsigned char>(line[0]);
    if (first < 32 || first > 127) break;
    const UueDecodedLine decoded = UueDecodeLine(CutAtLineEnd(line));
    if (decoded.count == 0) break;
    if (!out->file().Write(std::span(decoded.bytes).first(decoded.count))) return false;
  }
  if (!out->CommitAsOutput(output)) return false;
  *written = output;
  return true;
}

// Buffered output of the new file, with one error state.
class LineWriter {
 public:
  explicit LineWriter(host::File& file) : file_(file) { buf_.reserve(kChunk); }
  void Put(std::string_view text) {
    buf_.insert(buf_.end(), text.begin(), text.end());
    if (buf_.size() >= kChunk) Flush();
  }
  bool Flush() {
    if (ok_ && !buf_.empty()) {
      ok_ = file_.Write(std::span(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
    }
    buf_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  static constexpr size_t kChunk = 1 << 16;
  host::File& file_;
  std::vector<char> buf_;
  bool ok_ = true;
};

// Writes a new UUE file holding only the encoded source (nothing for a
// deletion) and puts it in the archive's place in one atomic rename.
ArcStatus UueRewrite(UueContext& ctx, const ArcHandle& h, const std::string* source,
                     std::string_view name) {
  // The archive's read-only attribute forbids replacing it.
  const auto attributes = host::AttributesOf(ctx.archive_path);
  if (!attributes || (*attributes & host::kAttrReadOnly)) return ArcStatus::kFileError;
  // Held against other changes until the new file is in place.
  host::ChangeError change_error = host::ChangeError::kNone;
  auto change = host::ArchiveChange::Begin(ctx.archive_path, &change_error);
  if (!change) return change_error == host::ChangeError::kBusy ? ArcStatus::kReadOnly : ArcStatus::kFileError;
  auto out = host::TempFile::ForReplacement(BufferText(h.work_dir), ctx.archive_path, "UUE");
  if (!out) return ArcStatus::kFileError;

  host::File in;
  if (source) {
    // The source is opened as the format always did: for reading and writing,
    // not shared, so a read-only source is refused.
    in = host::File::Open(*source, host::Access::kReadWrite, host::Share::kNone,
                          host::Disposition::kOpenExisting);
    if (!in.IsOpen()) return ArcStatus::kFileError;
  }

  LineWriter writer(out->file());
  writer.Put("begin ");
  writer.Put(std::to_string(ctx.mode));
  writer.Put(" ");
  writer.Put(name);
  writer.Put("\r\n");
  bool read_ok = true;
  if (source) {
    uint8_t piece[kUueBytesPerLine];
    std::array<char, kUueMaxEncodedLine> encoded{};
    for (;;) {
      const auto n = in.ReadFull(piece);
      if (!n) {
        read_ok = false;  // a read error is not the end of the file
        break;
      }
      if (*n == 0) break;
      const size_t length = UueEncodeLine(std::span<const uint8_t>(piece, *n), encoded);
      writer.Put(std::string_view(encoded.data(), length));
      if (*n < kUueBytesPerLine) break;
    }
  }
  // The end line is a whole line: decoders that read lines (POSIX uudecode
  // among them) reject a file whose "end" has no line end.
  writer.Put("`\r\nend\r\n");
  return writer.Flush() && read_ok && change->Commit(*out) ? ArcStatus::kOk : ArcStatus::kFileError;
}

class UueArchive final : public ArchiveFormat {
 public:
  bool Open(ArcHandle& h, const std::string& path) const override {
    if (path.empty()) {
      SetStatus(h, ArcStatus::kFileError);
      return false;
    }
    auto ctx = AllocateObject<UueContext>(path);
    if (!ctx) {
      SetStatus(h, ArcStatus::kNoMemory);
      return false;
    }
    StoreContext(h, ctx.release());
    SetStatus(h, ArcStatus::kOk);
    return true;
  }

  void Close(ArcHandle&) const override {}  // the context's destructor releases it

  ArcStatus FindFirst(ArcHandle& h, ArcFindData& find) const override {
    UueContext* ctx = ContextAs<UueContext>(h);
    if (!ctx) return ArcStatus::kBadArgument;
    if (!UueScan(*ctx, TypeOf(h), ScanMode::kListing, std::string(), nullptr)) {
      return ArcStatus::kNoEntry;
    }
    find.entry_name = ctx->entry_name;
    return ArcStatus::kOk;
  }

  // The only entry is always the one extracted, whatever name the find
  // record holds.
  ArcStatus Extract(ArcHandle& h, ArcFindData&, const std::string& directory,
                    std::string* written) const override {
    UueContext* ctx = ContextAs<UueContext>(h);
    if (!ctx) return ArcStatus::kBadArgument;
    return UueScan(*ctx, TypeOf(h), ScanMode::kExtraction, directory, written)
               ? ArcStatus::kOk
               : ArcStatus::kFileError;
  }

  ArcStatus Delete(ArcHandle& h, ArcFindData& find) const override {
    return Rewrite(h, find, nullptr);
  }

  ArcStatus Replace(ArcHandle& h, ArcFindData& find, const std::string& source) const override {
    return Rewrite(h, find, &source);
  }

 private:
  static ArcStatus Rewrite(ArcHandle& h, ArcFindData& find, const std::string* source) {
    UueContext* ctx = ContextAs<UueContext>(h);
    if (!ctx) return ArcStatus::kFileError;
    const std::string_view name = find.entry_name ? std::string_view(find.entry_name) : "";
    return UueRewrite(*ctx, h, source, name);
  }
};

}  // namespace

const ArchiveFormat& UueFormat() {
  static const UueArchive format;
  return format;
}

}  // namespace kvarc
