// UUE files: a text file that carries one uuencoded file between a begin line
// and an end line, treated as an archive of one entry. Deleting or replacing
// the entry writes a new file holding only an encoded section (empty, or the
// source file) in the archive's place.
#include "uue/uue_archive.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "archive/reading.h"
#include "host/archive_change.h"
#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "uue/uue_codec.h"
#include "uue/uue_io.h"
#include "uue/uue_section.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc {
namespace {

// Lines are read whole through a buffer of this size; of a longer line (a
// begin line included) only this much is looked at.
constexpr size_t kLineBuffer = size_t{1} << 18;
// Decoded bytes and encoded text are written in blocks of this size.
constexpr size_t kOutputBuffer = size_t{1} << 18;
// The source of a replacement is read in pieces of whole 45-byte lines.
constexpr size_t kSourceChunk = kUueBytesPerLine * 4096;
constexpr size_t kNameChars = 290;
// The mode of a begin line that gave none.
constexpr int32_t kNoMode = -1;
// The permission bits a rewrite writes when the file's begin line gives none
// it could use: read and write for the owner, read for the others.
constexpr unsigned kDefaultPermissions = 0644;

// What a begin line gives: the number after "begin" (its digits read as
// decimal; kNoMode until one was read) and the name (empty until one was).
struct BeginFields {
  int32_t mode = kNoMode;
  char name[kNameChars + 1] = {};
  bool base64 = false;  // a "begin-base64" line: base64 lines follow, up to "===="
};

class UueContext final : public FormatContext {
 public:
  static constexpr uint32_t kTag = MakeTag("UUEC");
  explicit UueContext(std::string path) : FormatContext(kTag), archive_path(std::move(path)) {}

  std::string archive_path;
  // Wide reading (include/kvarc_ext.h): a file without a uuencoded section
  // is read for a "begin-base64" one.
  bool wide = false;
  // From the last scan's begin line. A fixed buffer, so the name pointer a
  // find-first hands out stays valid while later scans rewrite it.
  BeginFields begin;
};

// Where a line ends for the format: at its first carriage return, the one of
// a "\r\n" line end or any other.
std::string_view CutAtCarriageReturn(std::string_view line) {
  const void* cr = std::memchr(line.data(), '\r', line.size());
  if (!cr) return line;
  return line.substr(0, static_cast<size_t>(static_cast<const char*>(cr) - line.data()));
}

enum class ScanResult { kOk, kNoLine, kBeginLineTooLong, kNoMemory, kFailed };

// A white-space separated word, a decimal number and a second word, in the
// way a "%s%d%s" scan reads them: a field that cannot be read leaves the
// previous values of it and of every later field alone. Two lines are refused
// and change nothing: one whose name is longer than the context holds (cut,
// it would name another file), and one that is not whole (longer than the
// reader's buffer) where the scan runs into the end of what was read.
ScanResult ScanBeginLine(std::string_view line, bool whole, BeginFields& fields) {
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
  // Where the scan stops: the same as in the whole line unless it ran into
  // the end of a line that is not whole.
  auto stop = [&] {
    return whole || i < line.size() ? ScanResult::kOk : ScanResult::kBeginLineTooLong;
  };
  if (word().empty()) return stop();
  skip_space();
  const size_t start = i;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits) return stop();
  int64_t value = 0;
  const bool negative = line[start] == '-';
  for (size_t k = digits; k < i; ++k) {
    value = value * 10 + (line[k] - '0');
    if (value > INT32_MAX) value = INT32_MAX;  // saturate instead of overflowing
  }
  const std::string_view name = word();
  if (stop() != ScanResult::kOk || name.size() > kNameChars) return ScanResult::kBeginLineTooLong;
  fields.mode = static_cast<int32_t>(negative ? -value : value);
  if (!name.empty()) CopyBounded(fields.name, name, kNameChars);
  return ScanResult::kOk;
}

// What a section's begin line starts with: "begin " (uuencoded lines follow)
// or "begin-base64 " (base64 lines, POSIX uuencode -m).
using Encoding = UueEncoding;

// A begin line as uuencode writes it (POSIX uuencode, uue_section.h). A
// "begin" anywhere else (a mail's "Subject: notes for beginners") is text.
bool IsBeginLine(std::string_view line, Encoding encoding) { return UueBeginLine(line) == encoding; }

// Reads lines up to and including the first in uuencode's form of a begin
// line of the encoding and scans it into fields; kNoLine when no line has
// that form.
ScanResult FindBeginLine(TextLineReader& reader, Encoding encoding, BeginFields& fields) {
  while (const std::optional<std::string_view> line = reader.Next()) {
    const std::string_view cut = CutAtCarriageReturn(*line);
    if (IsBeginLine(cut, encoding)) {
      fields.base64 = encoding == Encoding::kBase64;
      return ScanBeginLine(cut, !reader.truncated() || cut.size() < line->size(), fields);
    }
  }
  return reader.failed() ? ScanResult::kFailed : ScanResult::kNoLine;
}

// The begin line of a file where no line has uuencode's form: the first line
// (type 9), or the first line holding "begin" and else the last line (type
// 10), scanned into fields.
ScanResult ReadLooseBeginLine(TextLineReader& reader, ArcType type, BeginFields& fields) {
  auto scan = [&fields](std::string_view line, bool truncated) {
    const std::string_view cut = CutAtCarriageReturn(line);
    return ScanBeginLine(cut, !truncated || cut.size() < line.size(), fields);
  };
  std::optional<std::string_view> line = reader.Next();
  if (!line) return reader.failed() ? ScanResult::kFailed : ScanResult::kNoLine;
  if (type == ArcType::kUue2) {
    std::string last;
    while (line->find("begin") == std::string_view::npos) {
      last.assign(*line);
      const bool last_truncated = reader.truncated();
      line = reader.Next();
      if (!line) return reader.failed() ? ScanResult::kFailed : scan(last, last_truncated);
    }
  }
  return scan(*line, reader.truncated());
}

// Finds the begin line of the file in and scans it into fields; *reader is
// left just after it. In wide reading a file without a uuencoded section's
// begin line is read for a base64 one before the looser rules are tried.
ScanResult ReadBeginLine(host::File& in, std::span<uint8_t> buffer, ArcType type, bool wide, BeginFields& fields,
                         std::optional<TextLineReader>& reader) {
  fields.base64 = false;
  reader.emplace(in, buffer);
  const ScanResult strict = FindBeginLine(*reader, Encoding::kUuencode, fields);
  if (strict != ScanResult::kNoLine) return strict;
  if (wide) {
    if (!in.Seek(0)) return ScanResult::kFailed;
    reader.emplace(in, buffer);
    const ScanResult base64 = FindBeginLine(*reader, Encoding::kBase64, fields);
    if (base64 != ScanResult::kNoLine) return base64;
  }
  if (!in.Seek(0)) return ScanResult::kFailed;
  reader.emplace(in, buffer);
  return ReadLooseBeginLine(*reader, type, fields);
}

// Decodes data lines into out until the file ends or a line is not one: its
// first character is below 32 or above 127, its count is 0, or it is "end"
// (which closes the data even where the zero-count line before it is
// missing). False when a read or a write failed.
bool DecodeLines(TextLineReader& reader, host::File& out, std::span<uint8_t> buffer) {
  BlockWriter writer(out, buffer);
  while (const std::optional<std::string_view> line = reader.Next()) {
    if (line->empty()) break;
    const auto first = static_cast<unsigned char>((*line)[0]);
    if (first < 32 || first > 127) break;
    const std::string_view text = CutAtCarriageReturn(*line);
    if (text == "end") break;
    const std::span<uint8_t> room = writer.Reserve(kUueMaxDecodedBytes);
    if (room.empty()) return false;
    const size_t count = UueDecodeLine(text, room.first<kUueMaxDecodedBytes>());
    if (count == 0) break;
    writer.Commit(count);
  }
  return !reader.failed() && writer.Flush();
}

// Decodes base64 lines into out until the file ends, a line is "====", or
// the data ends (padding, or a character outside the alphabet). False when a
// read or a write failed.
bool DecodeBase64Lines(TextLineReader& reader, host::File& out, std::span<uint8_t> buffer) {
  BlockWriter writer(out, buffer);
  Base64Decoder decoder;
  while (const std::optional<std::string_view> line = reader.Next()) {
    const std::string_view text = CutAtCarriageReturn(*line);
    if (text == "====") break;
    // A line longer than the buffer holds decoded (never one a tool writes)
    // is taken as far as it holds.
    std::string_view take = text;
    if (Base64Decoder::Bound(take.size()) > buffer.size()) take = take.substr(0, (buffer.size() - 3) / 3 * 4);
    const std::span<uint8_t> room = writer.Reserve(Base64Decoder::Bound(take.size()));
    if (room.empty()) return false;
    writer.Commit(decoder.Decode(take, room));
    if (decoder.ended()) break;
  }
  return !reader.failed() && writer.Flush();
}

enum class ScanMode { kListing, kExtraction };

// Reads the begin line of the file at path into fields and, when extracting,
// decodes the data lines into a file that output names for the entry.
ScanResult UueScan(const std::string& path, ArcType type, bool wide, ScanMode mode, const ExtractOutput* output,
                   BeginFields& fields) {
  host::File in = host::File::Open(path, host::Access::kRead, host::Share::kRead,
                                   host::Disposition::kOpenExisting);
  if (!in.IsOpen()) return ScanResult::kFailed;
  const auto line_buffer = AllocateArray<uint8_t>(kLineBuffer);
  if (!line_buffer) return ScanResult::kNoMemory;
  std::optional<TextLineReader> reader;
  if (const ScanResult r = ReadBeginLine(in, std::span(line_buffer.get(), kLineBuffer), type, wide, fields, reader);
      r != ScanResult::kOk) {
    return r;
  }
  if (mode == ScanMode::kListing) return ScanResult::kOk;

  // An extraction into a directory needs one named.
  if (!output || (output->into_directory() && output->directory().empty())) return ScanResult::kFailed;
  // The begin line's name comes from outside: in a directory only its last
  // component is used.
  const std::optional<std::string> target = output->PathFor(BufferText(fields.name));
  if (!target) return ScanResult::kFailed;
  const auto output_buffer = AllocateArray<uint8_t>(kOutputBuffer);
  if (!output_buffer) return ScanResult::kNoMemory;
  // A failed read or write leaves no partial output behind: the file takes
  // its name only once it is whole.
  auto out = host::TempFile::ForOutput(*target, output->placement());
  if (!out) return ScanResult::kFailed;
  const std::span<uint8_t> decoded(output_buffer.get(), kOutputBuffer);
  if (!(fields.base64 ? DecodeBase64Lines(*reader, out->file(), decoded) : DecodeLines(*reader, out->file(), decoded)) ||
      !output->Commit(*out, *target)) {
    return ScanResult::kFailed;
  }
  return ScanResult::kOk;
}

// The permission bits of a begin line's mode (read as decimal digits, as it
// is written back): the owner, group and other bits of an octal number; the
// default where the mode is none or not octal.
unsigned PermissionsOf(int32_t mode) {
  if (mode < 0) return kDefaultPermissions;
  unsigned bits = 0;
  unsigned shift = 0;
  for (int32_t digits = mode; digits != 0; digits /= 10, shift += 3) {
    const int32_t digit = digits % 10;
    if (digit > 7) return kDefaultPermissions;
    if (shift < 32) bits |= static_cast<unsigned>(digit) << shift;
  }
  // Set-user-id, set-group-id and sticky bits are never written.
  return bits & 0777u;
}

// The new file: the begin line, the source encoded (nothing for a deletion)
// and the trailer. False when a read or a write failed.
bool WriteSection(host::File& out, unsigned permissions, std::string_view name, host::File* source,
                  std::span<uint8_t> output_buffer, std::span<uint8_t> source_buffer) {
  // The platform's printing has no octal conversion: the three digits are
  // printed as the decimal number they spell.
  const int mode = static_cast<int>((permissions >> 6 & 7u) * 100 + (permissions >> 3 & 7u) * 10 + (permissions & 7u));
  const auto begin = host::FormatText("begin %d %s\r\n", mode, std::string(name).c_str());
  if (!begin) return false;
  BlockWriter writer(out, output_buffer);
  writer.Put(*begin);
  if (source) {
    for (;;) {
      const auto n = source->ReadFull(source_buffer);
      if (!n) return false;  // a read error is not the end of the file
      for (size_t at = 0; at < *n; at += kUueBytesPerLine) {
        const std::span<uint8_t> room = writer.Reserve(kUueMaxEncodedLine);
        if (room.empty()) return false;
        const size_t length = std::min(kUueBytesPerLine, *n - at);
        writer.Commit(UueEncodeLine(source_buffer.subspan(at, length),
                                    std::span<char, kUueMaxEncodedLine>(
                                        reinterpret_cast<char*>(room.data()), kUueMaxEncodedLine)));
      }
      if (*n < source_buffer.size()) break;
    }
  }
  // The end line is a whole line: decoders that read lines (POSIX uudecode
  // among them) reject a file whose "end" has no line end.
  writer.Put("`\r\nend\r\n");
  return writer.Flush();
}

// Writes the new file with write_section and puts it in the archive's place
// in one atomic rename, holding the archive against other changes until the
// new file is in place. Until that rename the archive stays as it was, and a
// failure leaves no temporary file behind.
template <class WriteSectionTo>
ArcStatus ReplaceArchive(const UueContext& ctx, const ArcHandle& h, WriteSectionTo write_section) {
  host::ChangeError change_error = host::ChangeError::kNone;
  auto change = host::ArchiveChange::Begin(ctx.archive_path, &change_error);
  if (!change) return change_error == host::ChangeError::kBusy ? ArcStatus::kReadOnly : ArcStatus::kFileError;
  auto out = host::TempFile::ForReplacement(BufferText(h.work_dir), ctx.archive_path, "UUE");
  if (!out) return ArcStatus::kFileError;
  return write_section(out->file()) && change->Commit(*out) ? ArcStatus::kOk : ArcStatus::kFileError;
}

// Writes a new UUE file holding only the encoded source (nothing for a
// deletion) in the archive's place.
ArcStatus UueRewrite(UueContext& ctx, const ArcHandle& h, ArcType type, const std::string* source,
                     std::string_view name) {
  // The archive's read-only attribute forbids replacing it.
  const auto attributes = host::AttributesOf(ctx.archive_path);
  if (!attributes || (*attributes & host::kAttrReadOnly)) return ArcStatus::kFileError;
  host::File in;
  if (source) {
    // Only read, and shared, as every format reads a replacement's source: a
    // read-only file serves, and so does one that others hold open.
    in = host::File::Open(*source, host::Access::kRead, host::Share::kReadWrite,
                          host::Disposition::kOpenExisting);
    if (!in.IsOpen()) return ArcStatus::kFileError;
  }
  const auto output_buffer = AllocateArray<uint8_t>(kOutputBuffer);
  const auto source_buffer = source ? AllocateArray<uint8_t>(kSourceChunk) : nullptr;
  if (!output_buffer || (source && !source_buffer)) return ArcStatus::kNoMemory;
  ArcStatus read_status = ArcStatus::kOk;
  const ArcStatus status = ReplaceArchive(ctx, h, [&](host::File& out) {
    // The mode is the one the file's begin line holds now, read under the
    // change (whatever an earlier listing of this handle saw, or none): the
    // new section never gives more access than the old one did.
    BeginFields now;
    const ScanResult r = UueScan(ctx.archive_path, type, ctx.wide, ScanMode::kListing, nullptr, now);
    if (r == ScanResult::kNoMemory || r == ScanResult::kFailed) {
      read_status = r == ScanResult::kNoMemory ? ArcStatus::kNoMemory : ArcStatus::kFileError;
      return false;
    }
    return WriteSection(out, PermissionsOf(r == ScanResult::kOk ? now.mode : kNoMode), name, source ? &in : nullptr,
                        std::span(output_buffer.get(), kOutputBuffer),
                        std::span(source_buffer.get(), source ? kSourceChunk : 0));
  });
  return read_status != ArcStatus::kOk ? read_status : status;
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
    ctx->wide = ReadsWide(h);
    StoreContext(h, ctx.release());
    // A text only wide detection recognised keeps its read-only status.
    if (!FoundWide(h)) SetStatus(h, ArcStatus::kOk);
    return true;
  }

  void Close(ArcHandle&) const override {}  // the context's destructor releases it

  ArcStatus FindFirst(ArcHandle& h, ArcFindData& find) const override {
    UueContext* ctx = ContextAs<UueContext>(h);
    if (!ctx) return ArcStatus::kBadArgument;
    const ScanResult r = UueScan(ctx->archive_path, TypeOf(h), ctx->wide, ScanMode::kListing, nullptr, ctx->begin);
    if (r != ScanResult::kOk) return ScanStatus(r, ArcStatus::kNoEntry);
    find.entry_name = ctx->begin.name;
    return ArcStatus::kOk;
  }

  // The only entry is always the one extracted, whatever name the find
  // record holds.
  ArcStatus Extract(ArcHandle& h, ArcFindData&, const ExtractOutput& output) const override {
    UueContext* ctx = ContextAs<UueContext>(h);
    if (!ctx) return ArcStatus::kBadArgument;
    return ScanStatus(UueScan(ctx->archive_path, TypeOf(h), ctx->wide, ScanMode::kExtraction, &output, ctx->begin),
                    ArcStatus::kFileError);
  }

  ArcStatus Delete(ArcHandle& h, ArcFindData& find) const override {
    return Rewrite(h, find, nullptr);
  }

  ArcStatus Replace(ArcHandle& h, ArcFindData& find, const std::string& source) const override {
    return Rewrite(h, find, &source);
  }

 private:
  // A begin line that cannot be read as it stands is refused with the status
  // of a limit, never reported as an empty file; other failures give the
  // operation's own status.
  static ArcStatus ScanStatus(ScanResult r, ArcStatus failed) {
    switch (r) {
      case ScanResult::kOk:
        return ArcStatus::kOk;
      case ScanResult::kBeginLineTooLong:
        return ArcStatus::kUnsupported;
      case ScanResult::kNoMemory:
        return ArcStatus::kNoMemory;
      case ScanResult::kNoLine:
      case ScanResult::kFailed:
        break;
    }
    return failed;
  }

  static ArcStatus Rewrite(ArcHandle& h, ArcFindData& find, const std::string* source) {
    UueContext* ctx = ContextAs<UueContext>(h);
    if (!ctx) return ArcStatus::kFileError;
    // A section needs a name: none is refused as a missing argument.
    if (!find.entry_name || !*find.entry_name) return ArcStatus::kBadArgument;
    return UueRewrite(*ctx, h, TypeOf(h), source, find.entry_name);
  }
};

}  // namespace

const ArchiveFormat& UueFormat() {
  static const UueArchive format;
  return format;
}

}  // namespace kvarc
