// The reading pass over a ZIP archive: the end record, the leading data that
// displaces every recorded offset, and the walk through the central
// directory, which lists every entry or selects the one to extract.
#include "zip/zip_scan.h"

#include <algorithm>
#include <cstring>

#include "archive/entry_list.h"
#include "util/fault.h"
#include "util/strings.h"
#include "zip/zip_extract.h"

namespace kvarc {
namespace {

// The end record lies in the last 66000 bytes (22 bytes, a comment of at most
// 65535 bytes, and some slack), read backward in whole blocks.
constexpr uint64_t kEndSearchLength = 66000;
constexpr size_t kBlock = ZipInput::kBlock;
// Archives the 32-bit offsets of these records can describe.
constexpr uint64_t kMaxArchiveSize = 0xFFFFFFFFu;

bool IsSignature(std::span<const uint8_t, 4> bytes, const ZipSignature& sig) {
  return std::memcmp(bytes.data(), sig.data(), 4) == 0;
}

// Reads four bytes; false when they cannot be read.
bool ReadSignature(ZipContext& ctx, std::array<uint8_t, 4>& sig) {
  return ctx.input.ReadBytes(sig) == sig.size();
}

// Finds the end record nearest the end of the file and reads it.
bool LocateEndRecord(ZipContext& ctx, host::File& file) {
  const uint64_t size = ctx.archive_size;
  const uint64_t search = std::min(size, kEndSearchLength);
  if (size < kEndRecordSize) return false;
  // Every position with at least 22 bytes after it is a candidate.
  const uint64_t last_candidate = size - kEndRecordSize;
  std::array<uint8_t, kBlock + 3> buf{};
  int64_t found = -1;
  // Scans buf[0, count) (plus up to three bytes kept after it) from its end.
  auto scan = [&](uint64_t start, size_t count) {
    for (size_t i = count; i-- > 0;) {
      const uint64_t p = start + i;
      if (p > last_candidate) continue;
      if (std::memcmp(&buf[i], kEndSignature.data(), 4) == 0) {
        found = static_cast<int64_t>(p);
        return true;
      }
    }
    return false;
  };
  auto read_at = [&](uint64_t offset, size_t count) -> bool {
    if (!file.Seek(offset)) return false;
    const auto n = file.ReadFull(std::span(buf).first(count));
    return n && *n == count;
  };
  if (size <= kBlock) {
    if (!read_at(0, static_cast<size_t>(size))) return false;
    scan(0, static_cast<size_t>(size));
  } else {
    const uint64_t tail = size % kBlock;
    const uint64_t base = size - tail;
    // A tail of 18 bytes or less cannot hold the start of a record.
    if (tail > 18) {
      if (!read_at(base, static_cast<size_t>(tail))) return false;
      scan(base, static_cast<size_t>(tail));
    }
    const uint64_t blocks = (search - tail + kBlock - 1) / kBlock;
    std::array<uint8_t, 3> later{};  // the first bytes of the block read before
    if (tail > 0) std::memcpy(later.data(), buf.data(), std::min<size_t>(3, static_cast<size_t>(tail)));
    for (uint64_t i = 1; found < 0 && i <= blocks; ++i) {
      const uint64_t start = base - kBlock * i;
      if (!read_at(start, kBlock)) return false;
      // A signature may start in this block and end in the one after it.
      std::memcpy(&buf[kBlock], later.data(), 3);
      scan(start, kBlock);
      std::memcpy(later.data(), buf.data(), 3);
    }
  }
  if (found < 0) return false;
  if (ctx.input.Seek(found) != ZipResult::kOk) return false;
  std::array<uint8_t, kEndRecordSize> record{};
  if (ctx.input.ReadBytes(record) == 0) return false;
  ctx.end = ParseEndRecord(std::span<const uint8_t, kEndFixedSize>(record.data() + 4, kEndFixedSize));
  ctx.end_offset = found;
  ctx.expected_end_offset =
      static_cast<int64_t>(ctx.end.directory_offset) + static_cast<int64_t>(ctx.end.directory_size);
  return true;
}

// The central directory's place, checked: the result so far, or the result
// that ends the pass.
ZipResult CheckEndRecord(ZipContext& ctx, int64_t* directory) {
  ZipResult result = ZipResult::kWarning;
  int64_t directory_offset = ctx.end.directory_offset;
  ctx.extra_bytes = ctx.end_offset - ctx.expected_end_offset;
  if (ctx.extra_bytes < 0) {
    // The directory claims more bytes than there are.
    result = ZipResult::kError;
  } else if (ctx.extra_bytes > 0 && directory_offset == 0 && ctx.end.directory_size != 0) {
    directory_offset = ctx.extra_bytes;
    ctx.extra_bytes = 0;
    result = ZipResult::kError;
  }
  if (ctx.expected_end_offset == 0 && ctx.end.directory_size == 0) return ZipResult::kNothingDone;
  std::array<uint8_t, 4> sig{};
  ZipResult seek = ctx.input.Seek(directory_offset + ctx.extra_bytes);
  if (seek != ZipResult::kOk) return seek;
  if (!ReadSignature(ctx, sig) || !IsSignature(sig, kCentralSignature)) {
    ctx.extra_bytes = 0;
    seek = ctx.input.Seek(directory_offset);
    if (seek != ZipResult::kOk) return seek;
    if (!ReadSignature(ctx, sig) || !IsSignature(sig, kCentralSignature)) {
      return ZipResult::kBadStructure;
    }
    result = ZipResult::kError;
  }
  *directory = directory_offset + ctx.extra_bytes;
  return result;
}

bool Matches(const ZipContext& ctx) {
  const std::string_view name(ctx.current_name, ctx.current_name_length);
  if (EqualsIgnoreCase(name, ctx.requested_name)) return true;
  // A name that was cut to 259 characters when read is listed cut to 258: the
  // listed name must still find the entry.
  return ctx.current_name_length == ZipContext::kNameChars &&
         ctx.requested_name.size() == kMaxNameChars &&
         EqualsIgnoreCase(name.substr(0, kMaxNameChars), ctx.requested_name);
}

bool AcceptedMethod(uint16_t method) {
  return method == static_cast<uint16_t>(ZipMethod::kStored) ||
         method == static_cast<uint16_t>(ZipMethod::kShrunk) ||
         method == static_cast<uint16_t>(ZipMethod::kImploded) ||
         method == static_cast<uint16_t>(ZipMethod::kDeflated);
}

ZipResult WalkDirectory(ArcHandle& h, ZipContext& ctx) {
  ZipResult result = ZipResult::kOk;
  bool selected = false;
  uint32_t counted = 0;
  const bool listing = ActivityOf(h) == ArcActivity::kListing;
  for (uint32_t i = 0; i < ctx.end.total_entries && !selected; ++i) {
    std::array<uint8_t, 4> sig{};
    if (!ReadSignature(ctx, sig)) return ZipResult::kReadFailed;
    if (!IsSignature(sig, kCentralSignature)) return ZipResult::kBadStructure;
    std::array<uint8_t, kCentralFixedSize> fixed{};
    if (ctx.input.ReadBytes(fixed) != fixed.size()) return ZipResult::kReadFailed;
    ctx.central = ParseCentralHeader(fixed);
    ctx.entry.host_system = std::min<uint32_t>(ctx.central.host_system, kMaxHostSystem);
    ctx.entry.lower_case_name = true;
    ctx.entry.volume_label = false;
    const uint32_t host = ctx.entry.host_system;
    if ((ctx.central.external_attributes & kExternalVolumeLabel) && (host == 0 || host == 6 || host == 11)) {
      ctx.entry.volume_label = true;
      ctx.entry.lower_case_name = false;
    }
    for (ZipResult r : {ZipReadName(ctx, ctx.central.name_length),
                        ZipReadExtra(ctx, ctx.central.extra_length),
                        ctx.input.Skip(ctx.central.comment_length)}) {
      if (!Succeeded(r)) return r;
      result = Worst(result, r);
    }
    if (listing) {
      EntryListAppend(h, std::string_view(ctx.current_name, ctx.current_name_length), true);
      ++counted;
    } else if (ctx.extracting && Matches(ctx)) {
      if (ctx.central.version_needed > kMaxVersionNeeded) continue;
      if (!AcceptedMethod(ctx.central.method)) {
        SetStatus(h, ArcStatus::kUnsupported);
        continue;
      }
      if (ctx.central.flags & kFlagEncrypted) {
        SetStatus(h, ArcStatus::kEncrypted);
        continue;
      }
      ctx.entry.local_header_offset = ctx.central.local_header_offset;
      ctx.entry.compressed_size = ctx.central.compressed_size;
      selected = true;
      const ZipExtraction extracted = ZipExtractSelected(h, ctx);
      result = Worst(result, extracted.result);
      if (extracted.ends_walk) return result;
    } else {
      ++counted;
    }
  }
  std::array<uint8_t, 4> sig{};
  const bool read = ReadSignature(ctx, sig);
  if (!read) result = ZipResult::kReadFailed;
  if (read && !IsSignature(sig, kEndSignature) && result == ZipResult::kOk) {
    result = ZipResult::kWarning;
    if (!selected) return ZipResult::kNothingDone;
  } else if (!selected && static_cast<int>(result) < static_cast<int>(ZipResult::kError)) {
    return ZipResult::kNothingDone;
  }
  if (result == ZipResult::kOk && counted > 0) result = ZipResult::kWarning;
  return result;
}

}  // namespace

ZipResult ZipReadName(ZipContext& ctx, uint16_t length) {
  ctx.current_name_length = 0;
  ctx.current_name[0] = '\0';
  if (length == 0) return ZipResult::kOk;
  const size_t take = std::min<size_t>(length, ZipContext::kNameChars);
  const size_t got = ctx.input.ReadBytes(std::span(reinterpret_cast<uint8_t*>(ctx.current_name), take));
  if (got != take) return ZipResult::kReadFailed;
  ZipResult result = ZipResult::kOk;
  if (length > take) {
    const ZipResult skip = ctx.input.Skip(length - take);
    if (skip != ZipResult::kOk) return skip;
    result = ZipResult::kWarning;
  }
  ctx.current_name[take] = '\0';
  size_t n = take;
  if (ctx.entry.lower_case_name) {
    for (size_t i = 0; i < n; ++i) ctx.current_name[i] = LowerAscii(ctx.current_name[i]);
  }
  // A FAT volume label keeps its name as eight characters, a dot and three.
  if (ctx.entry.volume_label && n > 8 && ctx.current_name[8] == '.') {
    std::memmove(ctx.current_name + 8, ctx.current_name + 9, n - 8);
    --n;
  }
  // Names are zero-terminated texts: a zero byte ends the name.
  ctx.current_name_length = strnlen(ctx.current_name, n);
  return result;
}

ZipResult ZipReadExtra(ZipContext& ctx, uint16_t length) {
  if (length == 0) return ZipResult::kOk;
  if (length > ctx.extra_capacity) {
    auto block = AllocateArray<uint8_t>(length);
    // Without a block the field is skipped: it is never interpreted.
    if (!block) return ctx.input.Skip(length);
    ctx.extra_field = std::move(block);
    ctx.extra_capacity = length;
  }
  const size_t got = ctx.input.ReadBytes(std::span(ctx.extra_field.get(), length));
  return got == length ? ZipResult::kOk : ZipResult::kReadFailed;
}

ZipResult ZipScanArchive(ArcHandle& h, ZipContext& ctx) {
  host::File file = host::File::Borrow(h.archive_file);
  if (!file.IsOpen()) return ZipResult::kNoContext;
  ctx.input.Start(&file);
  ctx.written_path.clear();
  const auto size = file.Size();
  if (!size) return ZipResult::kNoEndRecord;
  ctx.archive_size = *size;
  // Larger archives need records this reader does not read.
  if (ctx.archive_size > kMaxArchiveSize) {
    if (ctx.extracting) SetStatus(h, ArcStatus::kUnsupported);
    return ZipResult::kNoEndRecord;
  }
  if (!LocateEndRecord(ctx, file)) return ZipResult::kNoEndRecord;
  int64_t directory = 0;
  ZipResult result = CheckEndRecord(ctx, &directory);
  if (!Succeeded(result) && result != ZipResult::kError) return result;
  const ZipResult seek = ctx.input.Seek(directory);
  if (seek != ZipResult::kOk) return seek;
  return Worst(result, WalkDirectory(h, ctx));
}

}  // namespace kvarc
