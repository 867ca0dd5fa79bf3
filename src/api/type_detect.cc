// Archive type detection from a file's name and its first and last bytes.
#include "api/type_detect.h"

#include <array>
#include <cstring>
#include <string>

#include "api/wide_detect.h"
#include "host/lz_expand.h"
#include "host/platform.h"
#include "util/bytes.h"
#include "util/strings.h"

namespace kvarc {
namespace {

// Files smaller than this are never classified.
constexpr uint64_t kMinimumSize = 150;
// Reads are of at most 511 bytes into a 512-byte buffer, so a zero byte always
// follows the data read.
constexpr size_t kBlock = 511;
// The self-extracting LHA search looks at this many blocks, plain LHA at one.
constexpr int kLhaSfxBlocks = 5;
// The UUE probe looks for "begin" in this many blocks.
constexpr int kUueBlocks = 7;

enum class Probe { kZip = 1, kCabSzdd = 2, kLha = 3, kUue = 4 };

struct Outcome {
  ArcType type = ArcType::kUnknown;
  ArcStatus status = ArcStatus::kFileError;
};

bool BeginsWith(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

using ProbeBuffer = std::array<uint8_t, kBlock + 1>;

class Prober {
 public:
  Prober(host::File& file, uint64_t size, const std::string& path)
      : file_(file), size_(size), path_(path) {}

  bool Run(Probe probe, Outcome* out) {
    switch (probe) {
      case Probe::kZip:
        return Zip(out);
      case Probe::kCabSzdd:
        return CabSzdd(out);
      case Probe::kLha:
        return Lha(out);
      case Probe::kUue:
        return Uue(out);
    }
    return false;
  }

  // Last resort: a self-extracting ZIP archive whose end record lies somewhere
  // in the final 511 bytes (behind an archive comment).
  bool ZipSfxSearch(Outcome* out) {
    buf_.fill(0);
    const auto n = ReadAt(0, kBlock);
    if (!n || !BeginsWith(std::span(buf_).first(*n), "MZ") || size_ < kBlock) return false;
    const auto m = ReadAt(size_ - kBlock, kBlock);
    if (!m || *m < 4) return false;
    for (size_t p = 0; p + 4 <= *m; ++p) {
      if (std::memcmp(&buf_[p], "PK\x05\x06", 4) == 0) {
        *out = {ArcType::kZipSfx2, ArcStatus::kReadOnlyType};
        return true;
      }
    }
    return false;
  }

 private:
  std::optional<size_t> ReadAt(uint64_t offset, size_t count) {
    if (!file_.Seek(offset)) return std::nullopt;
    return ReadNext(count);
  }
  std::optional<size_t> ReadNext(size_t count) {
    return file_.ReadFull(std::span(buf_).first(count));
  }

  // The end record in the last 22 bytes, and a local header (or the spanning
  // marker and a local header) or a program stub at the start.
  bool Zip(Outcome* out) {
    const auto tail = ReadAt(size_ - 22, 22);
    if (!tail || *tail == 0 || !BeginsWith(std::span(buf_).first(*tail), "PK\x05\x06")) return false;
    const auto head = ReadAt(0, 32);
    if (!head || *head < 32) return false;
    const auto bytes = std::span(buf_).first(32);
    if (BeginsWith(bytes, "PK\x03\x04") || BeginsWith(bytes, "PK00PK\x03\x04")) {
      *out = {ArcType::kZip, ArcStatus::kOk};
      return true;
    }
    if (BeginsWith(bytes, "MZ")) {
      *out = {ArcType::kZipSfx, ArcStatus::kReadOnlyType};
      return true;
    }
    return false;
  }

  bool CabSzdd(Outcome* out) {
    const auto n = ReadAt(0, 60);
    if (!n || *n != 60) return false;
    const auto bytes = std::span(buf_).first(60);
    // A cabinet states its own total length at byte 8.
    if (BeginsWith(bytes, "MSCF") && LoadLe32(bytes.data() + 8) == size_) {
      *out = {ArcType::kCab, ArcStatus::kReadOnlyType};
      return true;
    }
    if (BeginsWith(bytes, "SZDD")) {
      const int32_t lz = host::LzOpenFile(path_, host::LzOpenMode::kRead);
      if (lz >= 0) host::LzClose(lz);
      if (lz > 1) {
        *out = {ArcType::kSzdd, ArcStatus::kOk};
        return true;
      }
    }
    return false;
  }

  // An LHA method id ("-lh", any byte, "-") in the first block, or in the
  // first five blocks behind a program stub. An id that straddles two blocks
  // or starts in a block's last ten bytes is not seen.
  bool Lha(Outcome* out) {
    buf_.fill(0);
    auto n = ReadAt(0, kBlock);
    if (!n) return false;
    const bool sfx = BeginsWith(std::span(buf_).first(*n), "MZ");
    const int blocks = sfx ? kLhaSfxBlocks : 1;
    for (int block = 0; block < blocks; ++block) {
      if (*n > 10) {
        for (size_t p = 0; p + 11 <= *n; ++p) {
          if (buf_[p] == '-' && buf_[p + 1] == 'l' && buf_[p + 2] == 'h' && buf_[p + 4] == '-') {
            *out = {sfx ? ArcType::kLhaSfx : ArcType::kLha, ArcStatus::kOk};
            return true;
          }
        }
      }
      if (block + 1 < blocks) {
        n = ReadNext(kBlock);
        if (!n) return false;
      }
    }
    return false;
  }

  // "begin" at the start of, or inside, one of the first blocks, and both "`"
  // and "end" in the last 32 bytes. The blocks are searched as zero-terminated
  // text in a buffer that is zeroed once, as the format's own readers did.
  bool Uue(Outcome* out) {
    buf_.fill(0);
    if (!file_.Seek(0)) return false;
    for (int step = 0; step < kUueBlocks; ++step) {
      if (!ReadNext(kBlock)) continue;
      const std::string_view text(reinterpret_cast<const char*>(buf_.data()));
      ArcType candidate = ArcType::kUnknown;
      if (StartsWith(text, "begin")) {
        candidate = ArcType::kUue;
      } else if (Contains(text, "begin")) {
        candidate = ArcType::kUue2;
      } else {
        continue;
      }
      buf_.fill(0);
      const auto tail = ReadAt(size_ - 32, 32);
      if (tail && *tail > 0) {
        const std::string_view last(reinterpret_cast<const char*>(buf_.data()), *tail);
        if (Contains(last, "`") && Contains(last, "end")) {
          *out = {candidate, ArcStatus::kOk};
          return true;
        }
      }
      // The file is now positioned at its end: every later step would examine
      // these same final bytes again, so none of them can succeed.
      return false;
    }
    return false;
  }

  host::File& file_;
  uint64_t size_;
  const std::string& path_;
  ProbeBuffer buf_{};
};

// The probe the file's name suggests. The "extension" is the path from its
// last "." on (the whole path when it has none); containment is a plain
// substring test on the lower-cased path.
Probe HintedProbe(std::string_view lower_path) {
  const size_t dot = lower_path.find_last_of('.');
  const std::string_view ext = dot == std::string_view::npos ? lower_path : lower_path.substr(dot);
  if (Contains(ext, "zip")) return Probe::kZip;
  if (Contains(ext, "cab") || Contains(ext, "_")) return Probe::kCabSzdd;
  if (Contains(ext, "lha") || Contains(lower_path, "lzh")) return Probe::kLha;
  if (Contains(ext, "uu") || Contains(lower_path, "txt")) return Probe::kUue;
  return Probe::kZip;
}

// The archive interface's detection: the probes, on files of at least
// kMinimumSize bytes.
bool DetectStrictly(host::File& file, uint64_t size, const std::string& path, const std::string& lower_path,
                    Outcome* outcome) {
  if (size < kMinimumSize) return false;
  Prober prober(file, size, path);
  const Probe hint = HintedProbe(lower_path);
  std::array<Probe, 5> order = {hint, Probe::kZip, Probe::kCabSzdd, Probe::kLha, Probe::kUue};
  const size_t first = hint == Probe::kZip ? 1 : 0;
  bool found = false;
  for (size_t i = first; i < order.size() && !found; ++i) found = prober.Run(order[i], outcome);
  if (!found) found = prober.ZipSfxSearch(outcome);
  return found;
}

}  // namespace

Detection DetectArchiveType(const std::string& path, Reading reading) {
  Detection result{ArcType::kUnknown, ArcStatus::kFileError};
  // A path the handle cannot hold whole is refused, never cut to name another file.
  if (path.size() > kMaxNameChars) return result;
  const std::string lower_path = LowerAsciiCopy(path);

  host::File file =
      host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting);
  if (!file.IsOpen()) return result;
  const auto size = file.Size();
  if (!size) return result;

  Outcome outcome;
  if (!DetectStrictly(file, *size, path, lower_path, &outcome)) {
    // Wide detection answers only for what the probes leave unrecognised, so
    // every file they recognise keeps their answer.
    if (reading == Reading::kWide) {
      if (const auto wide = DetectWide(file, *size, path)) return *wide;
    }
    return result;
  }
  file.Close();

  result = {outcome.type, outcome.status};

  // An archive on a medium where nothing can be written cannot be changed.
  if (lower_path.size() > 4 && result.status == ArcStatus::kOk &&
      host::IsReadOnlyFileSystem(path)) {
    result.status = ArcStatus::kNotWritable;
  }
  return result;
}

}  // namespace kvarc
