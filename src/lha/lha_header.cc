#include "lha/lha_header.h"

#include <algorithm>
#include <cstring>

#include "host/platform.h"
#include "lha/lha_header_layout.h"
#include "util/bytes.h"

namespace kvarc {
namespace {

using namespace lha_layout;

// The data an extended header must carry for its fields to be taken; a
// shorter one is passed over like an unknown type.
struct ExtensionRule {
  uint8_t type;
  uint8_t min_data;
};
constexpr ExtensionRule kExtensionRules[] = {
    {kDosAttribute, 2},
    {kLargeSizes, 16},
    {kUnixMode, 2},
    {kUnixOwner, 4},
    {kUnixTime, 4},
};

bool HasRoomFor(uint8_t type, size_t data_size) {
  for (const ExtensionRule& r : kExtensionRules) {
    if (r.type == type) return data_size >= r.min_data;
  }
  return true;
}

bool IsSeparator(char c) { return c == kLhaPathSeparator || c == '\\' || c == '/'; }

// A name field: the bytes up to the first zero, cut to kLhaMaxNameBytes.
struct NameBytes {
  std::array<char, kLhaMaxNameBytes + 1> bytes{};
  uint16_t length = 0;

  void Set(std::span<const uint8_t> raw) {
    size_t n = 0;
    while (n < raw.size() && n < kLhaMaxNameBytes && raw[n] != 0) ++n;
    if (n) std::memcpy(bytes.data(), raw.data(), n);
    bytes[n] = 0;
    length = static_cast<uint16_t>(n);
  }
  void Append(std::string_view s) {
    const size_t n = std::min(s.size(), kLhaMaxNameBytes - length);
    if (n) std::memcpy(bytes.data() + length, s.data(), n);
    length = static_cast<uint16_t>(length + n);
    bytes[length] = 0;
  }
  std::string_view view() const { return {bytes.data(), length}; }
};

// What the extended headers of one header said about its name.
struct NameParts {
  NameBytes file;
  NameBytes directory;
  bool has_directory = false;
};

void ApplyExtension(uint8_t type, std::span<const uint8_t> data, LhaEntryHeader& h, NameParts& names) {
  if (!HasRoomFor(type, data.size())) return;
  const bool unix_system = h.system_id == 'U';
  switch (type) {
    case kFileName:
      names.file.Set(data);
      break;
    case kDirectoryName:
      names.directory.Set(data);
      names.has_directory = true;
      break;
    case kLargeSizes:
      if (LoadLe32(data.data() + 4) != 0 || LoadLe32(data.data() + 12) != 0) h.sizes_beyond_32_bits = true;
      break;
    case kDosAttribute:
      if (h.system_id == 'M' || h.system_id == 'H' || h.system_id == 0) h.attribute = data[0];
      break;
    case kUnixMode:
      if (unix_system) h.unix_mode = LoadLe16(data.data());
      break;
    case kUnixOwner:
      if (unix_system) {
        h.unix_gid = LoadLe16(data.data());
        h.unix_uid = LoadLe16(data.data() + 2);
      }
      break;
    case kUnixTime:
      if (unix_system) h.unix_time = LoadLe32(data.data());
      break;
    default:  // the common header (a level-2 header's CRC), group and user names, others
      break;
  }
}

// One extended header, whole in `ext` (its size, at least 1 + size_bytes):
// applies it and answers the size of the next one, size_bytes wide (2; 4 at
// level 3).
uint32_t TakeExtension(std::span<const uint8_t> ext, LhaEntryHeader& h, NameParts& names, size_t size_bytes = 2) {
  ApplyExtension(ext[0], ext.subspan(1, ext.size() - 1 - size_bytes), h, names);
  return size_bytes == 2 ? LoadLe16(ext.data() + ext.size() - 2) : LoadLe32(ext.data() + ext.size() - 4);
}

// The name once the chain has been read: the directory, then the file name.
// A directory that does not end in a separator (as Amiga archivers write it)
// gets one, so that the two never run together.
void FinishName(const NameParts& names, LhaEntryHeader& h) {
  NameBytes full = names.file;
  if (names.has_directory) {
    full = names.directory;
    const std::string_view dir = names.directory.view();
    if (!dir.empty() && !IsSeparator(dir.back()) && names.file.length > 0) {
      full.Append(std::string_view(&kLhaPathSeparator, 1));
    }
    full.Append(names.file.view());
  }
  h.name = full.bytes;
  h.name_length = full.length;
}

void TakeCommonFields(std::span<const uint8_t> b, LhaEntryHeader& h) {
  std::memcpy(h.method.data(), b.data() + kMethodAt, 5);
  h.method[5] = 0;
  h.compressed_size = LoadLe32(b.data() + kCompressedAt);
  h.uncompressed_size = LoadLe32(b.data() + kOriginalAt);
  h.time_stamp = LoadLe32(b.data() + kTimeAt);
  h.attribute = b[kAttributeAt];
  h.level = b[kLevelAt];
}

// Levels 0 and 1 (and higher levels, read by the level-1 rules). b holds the
// first kCommonBytes bytes; the rest of the base header is read here.
LhaHeaderRead ReadLevel0Or1(LhaFile& in, std::span<uint8_t, kLhaHeaderScratch> b, LhaEntryHeader& h) {
  const size_t header_size = b[0];  // H
  const size_t base = header_size + 2;
  if (header_size < kMinBaseHeaderSize) return LhaHeaderRead::kRejected;
  if (in.Read(b.subspan(kCommonBytes, base - kCommonBytes)) != base - kCommonBytes) {
    return LhaHeaderRead::kTrailing;
  }
  uint8_t sum = 0;
  for (size_t i = 2; i < base; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  if (sum != b[1]) return LhaHeaderRead::kRejected;

  TakeCommonFields(b, h);
  const size_t name_length = b[kNameLengthAt];
  if (name_length > header_size - kMinBaseHeaderSize) return LhaHeaderRead::kRejected;
  const size_t rest = header_size - name_length;  // R
  if (rest != 20 && rest != 22 && rest < 24) return LhaHeaderRead::kRejected;
  NameParts names;
  names.file.Set(b.subspan(kNameLengthAt + 1, name_length));
  const size_t after_name = kNameLengthAt + 1 + name_length;
  // Fields past the base header's end read as zero.
  auto byte_at = [&](size_t i) -> uint32_t { return i < base ? b[i] : 0u; };
  auto le16_at = [&](size_t i) { return static_cast<uint16_t>(byte_at(i) | byte_at(i + 1) << 8); };
  if (rest >= 22) {
    h.has_crc = true;
    h.crc = le16_at(after_name);
  }
  if (rest >= 24) h.system_id = static_cast<char>(b[after_name + 2]);

  if (h.level == 0) {
    if (h.system_id == 'U') {
      const size_t u = after_name + 3;
      h.unix_minor_version = static_cast<uint8_t>(byte_at(u));
      h.unix_time = le16_at(u + 1) | uint32_t{le16_at(u + 3)} << 16;
      h.unix_mode = le16_at(u + 5);
      h.unix_uid = le16_at(u + 7);
      h.unix_gid = le16_at(u + 9);
    }
    FinishName(names, h);
    h.header_span = static_cast<uint32_t>(base);
    return LhaHeaderRead::kHeader;
  }

  // The extended headers follow in the file; their sizes count in the packed
  // size, which cannot be smaller than they are.
  uint64_t extensions = 0;
  for (size_t next = LoadLe16(b.data() + header_size); next != 0;) {
    if (next < kExtensionOverhead) return LhaHeaderRead::kRejected;
    extensions += next;
    if (extensions > h.compressed_size) return LhaHeaderRead::kRejected;
    const std::span<uint8_t> ext = b.first(next);
    if (in.Read(ext) != next) return LhaHeaderRead::kTrailing;
    next = TakeExtension(ext, h, names);
  }
  h.compressed_size -= static_cast<uint32_t>(extensions);
  FinishName(names, h);
  h.header_span = static_cast<uint32_t>(base + extensions);
  return LhaHeaderRead::kHeader;
}

// A level-3 header: its level, and the word size where other levels have
// their header size. Other levels above 2 are read by the level-1 rules.
bool IsLevel3(std::span<const uint8_t> b) {
  return b.size() > kLevelAt && b[kLevelAt] == kLevel3 && LoadLe16(b.data()) == kLevel3WordSize;
}

// Where levels 2 and 3 keep the chain of extended headers in a header held
// whole: from the fixed part's end, the first size at first_size_at, each
// size size_bytes wide.
struct ChainLayout {
  size_t fixed;
  size_t first_size_at;
  size_t size_bytes;
};
constexpr ChainLayout kLevel2Chain{kLevel2FixedBytes, kLevel2FirstExtensionAt, 2};
constexpr ChainLayout kLevel3Chain{32, 28, 4};

// Takes the fields of a level-2 or level-3 header's chain, which lies in
// b.first(total); false when the chain runs past it.
bool TakeChain(std::span<const uint8_t> b, size_t total, const ChainLayout& layout, LhaEntryHeader& h,
               NameParts& names) {
  size_t at = layout.fixed;
  const uint8_t* first = b.data() + layout.first_size_at;
  for (size_t next = layout.size_bytes == 2 ? LoadLe16(first) : LoadLe32(first); next != 0;) {
    if (next < 1 + layout.size_bytes || next > total - at) return false;
    const std::span<const uint8_t> ext = b.subspan(at, next);
    at += next;
    next = TakeExtension(ext, h, names, layout.size_bytes);
  }
  return true;
}

// The fields levels 2 and 3 share after the common ones: the CRC and the
// system id; the UNIX time is the time stamp.
void TakeWholeHeaderFields(std::span<const uint8_t> b, LhaEntryHeader& h) {
  TakeCommonFields(b, h);
  h.unix_time = h.time_stamp;
  h.has_crc = true;
  h.crc = LoadLe16(b.data() + kLevel2CrcAt);
  h.system_id = static_cast<char>(b[kLevel2SystemAt]);
}

LhaHeaderRead ReadLevel2(LhaFile& in, std::span<uint8_t, kLhaHeaderScratch> b, LhaEntryHeader& h) {
  size_t total = LoadLe16(b.data());  // T
  if (total < kLevel2FixedBytes) return LhaHeaderRead::kRejected;
  if (in.Read(b.subspan(kCommonBytes, total - kCommonBytes)) != total - kCommonBytes) {
    return LhaHeaderRead::kTrailing;
  }
  TakeWholeHeaderFields(b, h);
  NameParts names;
  bool fits = TakeChain(b, total, kLevel2Chain, h, names);
  if (!fits && h.system_id == kOs9SystemId && total + kOs9Shortfall <= b.size()) {
    // The OS-9/68k archiver states a total that leaves out the chain's last
    // size field: the header goes on for those bytes.
    if (in.Read(b.subspan(total, kOs9Shortfall)) != kOs9Shortfall) return LhaHeaderRead::kTrailing;
    total += kOs9Shortfall;
    names = NameParts{};
    fits = TakeChain(b, total, kLevel2Chain, h, names);
  }
  if (!fits) return LhaHeaderRead::kRejected;
  FinishName(names, h);
  h.header_span = static_cast<uint32_t>(total);
  return LhaHeaderRead::kHeader;
}

// Level 3 (IsLevel3): the whole header, T bytes (32-bit at offset 24), holds
// the CRC and system id at 21 and 23 and the chain of extended headers from
// 32, each ending with the 32-bit size of the next.
LhaHeaderRead ReadLevel3(LhaFile& in, std::span<uint8_t, kLhaHeaderScratch> b, LhaEntryHeader& h) {
  constexpr size_t kTotalAt = 24;
  const size_t fixed = kLevel3Chain.fixed;
  if (in.Read(b.subspan(kCommonBytes, fixed - kCommonBytes)) != fixed - kCommonBytes) return LhaHeaderRead::kTrailing;
  const uint32_t total = LoadLe32(b.data() + kTotalAt);
  if (total < fixed || total > b.size()) return LhaHeaderRead::kRejected;
  if (in.Read(b.subspan(fixed, total - fixed)) != total - fixed) return LhaHeaderRead::kTrailing;
  TakeWholeHeaderFields(b, h);
  NameParts names;
  if (!TakeChain(b, total, kLevel3Chain, h, names)) return LhaHeaderRead::kRejected;
  FinishName(names, h);
  h.header_span = total;
  return LhaHeaderRead::kHeader;
}

}  // namespace

bool LhaLooksLikeMethodId(std::span<const uint8_t> id) {
  return id.size() >= 5 && id[0] == '-' && id[1] == 'l' && id[4] == '-';
}

std::optional<uint64_t> LhaScanFirstHeader(LhaFile& in, bool wide) {
  std::array<uint8_t, kLhaScanBytes> b;
  in.Seek(0);
  const size_t n = in.Read(b);
  const std::span<const uint8_t> read(b.data(), n);
  for (size_t p = 2; p + 5 < n; ++p) {
    const bool pm = wide && read[p] == '-' && read[p + 1] == 'p' && read[p + 2] == 'm' && read[p + 4] == '-';
    if (!LhaLooksLikeMethodId(read.subspan(p)) && !pm) continue;
    // At the start of the file the header is taken whatever size it states
    // (a level-2 total, a level-3 word size, a level-0 or level-1 size
    // byte): the reader judges it. Behind a program only the 8-bit sum of
    // levels 0 and 1 tells a header from bytes that happen to look like one.
    if (p == 2) return 0;
    const size_t h = b[p - 2];
    if (h <= kMinBaseHeaderSize || h > n - p) continue;
    uint8_t sum = 0;
    for (size_t i = 0; i < h; ++i) sum = static_cast<uint8_t>(sum + b[p + i]);
    if (sum == b[p - 1]) return p - 2;
  }
  return std::nullopt;
}

LhaHeaderRead LhaReadHeader(LhaFile& in, std::span<uint8_t, kLhaHeaderScratch> scratch, LhaEntryHeader* out,
                            bool level3) {
  LhaEntryHeader& h = *out;
  h = LhaEntryHeader{};
  h.offset = in.Position();
  const size_t n = in.Read(scratch.first(kCommonBytes));
  if (n == 0 || scratch[0] == 0) return LhaHeaderRead::kEnd;
  if (n < kCommonBytes) return LhaHeaderRead::kTrailing;
  // Bytes without a method id are no header that went wrong (padding after
  // the last entry); the id is looked at before the level-1 chain reuses the
  // scratch.
  const bool has_id = LhaLooksLikeMethodId(scratch.subspan(kMethodAt, 5));
  const bool level3_header = has_id && IsLevel3(scratch.first(kCommonBytes));
  if (level3_header && !level3) return LhaHeaderRead::kLevel3;
  LhaHeaderRead r = level3_header             ? ReadLevel3(in, scratch, h)
                    : scratch[kLevelAt] == 2 ? ReadLevel2(in, scratch, h)
                                             : ReadLevel0Or1(in, scratch, h);
  if (r == LhaHeaderRead::kRejected && !has_id) r = LhaHeaderRead::kTrailing;
  if (r != LhaHeaderRead::kHeader) h = LhaEntryHeader{.offset = h.offset};
  return r;
}

std::optional<int64_t> LhaModifiedTime(const LhaEntryHeader& header) {
  if (header.level >= 2 || header.unix_time != 0) return header.unix_time;
  return host::FromDosDateTime(static_cast<uint16_t>(header.time_stamp >> 16),
                               static_cast<uint16_t>(header.time_stamp));
}

void LhaListedName(const LhaEntryHeader& header, char (&out)[kLhaMaxNameBytes + 1]) {
  for (size_t i = 0; i < header.name_length; ++i) {
    out[i] = header.name[i] == kLhaPathSeparator ? '\\' : header.name[i];
  }
  out[header.name_length] = 0;
}

}  // namespace kvarc
