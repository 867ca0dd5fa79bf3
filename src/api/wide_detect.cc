// Wide detection. Every probe looks at the bytes a reader of the format
// starts from: the header at the start of the file, the ZIP end record in
// the file's last 64 KiB and 22 bytes, LHA headers in the file's first 128
// KiB, encoded text sections there and anywhere in a text. The structure
// found decides the type; a weaker one is looked for only where a stronger
// one is absent.
#include "api/wide_detect.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "host/lz_expand.h"
#include "lha/lha_probe.h"
#include "util/bytes.h"
#include "uue/uue_section.h"
#include "zip/zip_records.h"

namespace kvarc {
namespace {

// The end record lies behind at most a comment of 65535 bytes; trailing data
// of a little more is found too.
constexpr uint64_t kZipTailBytes = (uint64_t{64} << 10) + kEndRecordSize;
// The start of the file that the LHA and text probes look at, and room for
// a header that starts near its end.
constexpr size_t kHeadBytes = kLhaWideScanBytes;
constexpr size_t kHeadRead = kHeadBytes + (size_t{64} << 10);
// A text is read in pieces of this size past kHeadBytes.
constexpr size_t kTextPiece = size_t{1} << 20;
// The header bytes the cabinet reader takes (a cabinet holding one file has
// more), and the one version word readers accept.
constexpr size_t kCabHeaderBytes = 60;
constexpr uint16_t kCabVersion = 0x0103;
constexpr std::string_view kSzddMagic = "SZDD\x88\xF0\x27\x33";

bool Is(std::span<const uint8_t> bytes, size_t at, std::string_view text) {
  return at + text.size() <= bytes.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}
bool Is(std::span<const uint8_t> bytes, size_t at, const ZipSignature& sig) {
  return Is(bytes, at, std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

std::vector<uint8_t> ReadRange(host::File& file, uint64_t offset, size_t count) {
  std::vector<uint8_t> b(count);
  if (!file.Seek(offset)) return {};
  const auto n = file.ReadFull(b);
  b.resize(n ? *n : 0);
  return b;
}

class WideProber {
 public:
  WideProber(host::File& file, uint64_t size, const std::string& path)
      : file_(file),
        size_(size),
        path_(path),
        head_(ReadRange(file, 0, static_cast<size_t>(std::min<uint64_t>(size, kHeadRead)))) {}

  std::optional<Detection> Run() {
    // The format's own header at the start of the file.
    if (Cabinet()) return Found(ArcType::kCab);
    if (Szdd()) return Found(ArcType::kSzdd);
    if (Is(head_, 0, kLocalSignature) || (Is(head_, 0, "PK00") && Is(head_, 4, kLocalSignature))) {
      return Found(ArcType::kZip);
    }
    if (LhaHeaderAt(head_, 0)) return Found(ArcType::kLha);
    // An end record that describes a directory, or an empty archive.
    if (const auto end = ZipEndRecordAt()) {
      if (*end == 0) return Found(ArcType::kZip);
      return Found(*end + kEndRecordSize == size_ ? ArcType::kZipSfx : ArcType::kZipSfx2);
    }
    // Headers behind a prefix, then encoded text.
    if (const auto at = LhaFirstHeaderIn(head_); at && *at < kHeadBytes) return Found(ArcType::kLhaSfx);
    if (const auto at = TextSection()) return Found(*at == 0 ? ArcType::kUue : ArcType::kUue2);
    return std::nullopt;
  }

 private:
  static Detection Found(ArcType type) { return {type, ArcStatus::kReadOnlyType, /*found_wide=*/true}; }

  // "MSCF" and the version readers accept; the length field may differ from
  // the file's size (a cut or padded cabinet is read as far as it goes).
  bool Cabinet() const {
    return head_.size() >= kCabHeaderBytes && Is(head_, 0, "MSCF") && LoadLe16(&head_[24]) == kCabVersion;
  }

  bool Szdd() const {
    if (!Is(head_, 0, kSzddMagic)) return false;
    const int32_t lz = host::LzOpenFile(path_, host::LzOpenMode::kRead);
    if (lz >= 0) host::LzClose(lz);
    return lz > 1;
  }

  // Where the end record nearest the end of the file lies, when what it
  // records holds: its central directory is where it says (behind leading
  // data or not), it is an empty archive's, or it escapes its fields to a
  // ZIP64 locator right before it.
  std::optional<uint64_t> ZipEndRecordAt() {
    if (size_ < kEndRecordSize) return std::nullopt;
    const uint64_t start = size_ - std::min(size_, kZipTailBytes);
    const std::vector<uint8_t> tail = ReadRange(file_, start, static_cast<size_t>(size_ - start));
    for (size_t i = tail.size() >= kEndRecordSize ? tail.size() - kEndRecordSize + 1 : 0; i-- > 0;) {
      if (!Is(tail, i, kEndSignature)) continue;
      const uint64_t at = start + i;
      const kvarc::ZipEndRecord end =
          ParseEndRecord(std::span<const uint8_t, kEndFixedSize>(tail.data() + i + 4, kEndFixedSize));
      if (DescribesArchive(at, end)) return at;
    }
    return std::nullopt;
  }

  bool DescribesArchive(uint64_t at, const kvarc::ZipEndRecord& end) {
    // An empty archive: its end record is the whole archive, at the start
    // of the file or with its comment ending the file.
    if (end.total_entries == 0 && end.directory_size == 0) {
      return at == 0 || at + kEndRecordSize + end.comment_length == size_;
    }
    if (end.directory_offset == kEscape32 || end.total_entries == kEscape16) {
      const std::vector<uint8_t> locator = ReadRange(file_, at >= 20 ? at - 20 : 0, 4);
      return at >= 20 && Is(locator, 0, "PK\x06\x07");
    }
    // Behind leading data the directory ends where the end record starts;
    // otherwise it is where its offset says.
    for (const uint64_t directory : {at >= end.directory_size ? at - end.directory_size : size_,
                                     uint64_t{end.directory_offset}}) {
      if (directory >= at) continue;
      if (Is(ReadRange(file_, directory, 4), 0, kCentralSignature)) return true;
    }
    return false;
  }

  // Where the first encoded section starts: in the first kHeadBytes of any
  // file, and further on in a text (no zero byte met), read in pieces that
  // overlap by the last two lines of the piece before.
  std::optional<uint64_t> TextSection() {
    std::span<const uint8_t> piece = std::span(head_).first(std::min(head_.size(), kHeadBytes));
    if (const auto section = UueFindSection(piece)) return section->offset;
    std::vector<uint8_t> more;
    for (uint64_t start = 0;;) {
      if (piece.empty() || std::memchr(piece.data(), 0, piece.size()) || start + piece.size() >= size_) {
        return std::nullopt;
      }
      // The last two line ends: a begin line and its data line may lie after the first.
      size_t keep = piece.size();
      for (int ends = 0; keep > 0 && ends < 2; ) {
        --keep;
        if (piece[keep] == '\n') ++ends;
      }
      if (keep == 0) return std::nullopt;  // no lines to step over: not a text
      start += keep + 1;
      more = ReadRange(file_, start, kTextPiece);
      if (more.empty()) return std::nullopt;
      piece = more;
      if (const auto section = UueFindSection(piece)) return start + section->offset;
    }
  }

  host::File& file_;
  uint64_t size_;
  const std::string& path_;
  std::vector<uint8_t> head_;
};

}  // namespace

std::optional<Detection> DetectWide(host::File& file, uint64_t size, const std::string& path) {
  return WideProber(file, size, path).Run();
}

}  // namespace kvarc
