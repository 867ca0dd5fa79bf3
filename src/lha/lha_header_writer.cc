#include "lha/lha_header_writer.h"

#include <cstring>
#include <string_view>

#include "host/platform.h"
#include "lha/lha_header_layout.h"
#include "util/bytes.h"
#include "util/crc16.h"

namespace kvarc {

namespace {

using namespace lha_layout;

constexpr size_t kNameAt = kNameLengthAt + 1;  // levels 0 and 1
// The largest H a level-0 or level-1 header's size byte holds.
constexpr size_t kMaxBaseHeaderSize = 255;

constexpr uint8_t kSystemUnix = 'U';
constexpr uint8_t kLevel12Attribute = 0x20;

// The stored name split at its last 0xFF: the directory part with that byte,
// and the file name after it.
struct SplitName {
  std::string_view directory;
  std::string_view file;
};
SplitName Split(std::string_view name) {
  const size_t last = name.rfind(kLhaPathSeparator);
  if (last == std::string_view::npos) return {{}, name};
  return {name.substr(0, last + 1), name.substr(last + 1)};
}

// Writes extended headers one after another: each is its type, its data and
// the size of the next one, which the next Add fills in.
class ExtensionChain {
 public:
  ExtensionChain(uint8_t* buf, size_t next_size_at) : buf_(buf), at_(next_size_at + 2), size_field_(next_size_at) {}

  void Add(uint8_t type, std::span<const uint8_t> data) {
    const size_t size = 1 + data.size() + 2;
    StoreLe16(buf_ + size_field_, static_cast<uint16_t>(size));
    buf_[at_] = type;
    if (!data.empty()) std::memcpy(buf_ + at_ + 1, data.data(), data.size());
    size_field_ = at_ + 1 + data.size();
    at_ += size;
    total_ += static_cast<uint32_t>(size);
  }
  void Add(uint8_t type, std::string_view text) {
    Add(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Ends the chain with a next size of 0; answers the end.
  size_t End() {
    StoreLe16(buf_ + size_field_, 0);
    return at_;
  }
  uint32_t total() const { return total_; }

 private:
  uint8_t* buf_;
  size_t at_;          // where the next extended header goes
  size_t size_field_;  // the size field that announces it
  uint32_t total_ = 0;
};

// The UNIX fields every level writes, ahead of the directory and the time.
void AddUnixFields(ExtensionChain& chain, const LhaEntryHeader& r) {
  uint8_t mode[2];
  StoreLe16(mode, r.unix_mode);
  chain.Add(kUnixMode, mode);
  uint8_t owner[4];
  StoreLe16(owner, r.unix_gid);
  StoreLe16(owner + 2, r.unix_uid);
  chain.Add(kUnixOwner, owner);
}

// The UNIX time of a level-0 or level-1 header: the record's, or, for an entry
// that came without one, its MS-DOS time, so that readers which prefer the
// UNIX time still show the entry's own.
uint32_t UnixTimeOf(const LhaEntryHeader& r) {
  const std::optional<int64_t> t = LhaModifiedTime(r);
  return t && *t > 0 && *t <= 0xFFFFFFFF ? static_cast<uint32_t>(*t) : 0;
}

void PutCommon(uint8_t* h, const LhaEntryHeader& r, uint32_t compressed, uint32_t time, uint8_t attribute) {
  std::memcpy(h + kMethodAt, r.method.data(), 5);
  StoreLe32(h + kCompressedAt, compressed);
  StoreLe32(h + kOriginalAt, r.uncompressed_size);
  StoreLe32(h + kTimeAt, time);
  h[kAttributeAt] = attribute;
  h[kLevelAt] = r.level;
}

uint8_t Checksum(const uint8_t* h, size_t base_size) {
  uint32_t sum = 0;
  for (size_t i = 2; i < 2 + base_size; ++i) sum += h[i];
  return static_cast<uint8_t>(sum);
}

}  // namespace

std::optional<LhaBuiltHeader> LhaBuildHeader(const LhaEntryHeader& r, std::span<uint8_t, kLhaHeaderBuildBytes> out,
                                             LhaHeaderBuildError* error) {
  const auto fail = [error](LhaHeaderBuildError e) -> std::optional<LhaBuiltHeader> {
    if (error != nullptr) *error = e;
    return std::nullopt;
  };
  uint8_t* const h = out.data();
  const std::string_view name = r.stored_name();
  std::memset(h, 0, kLhaHeaderBuildBytes);

  if (r.level == 0) {
    // A level-0 header has no room for a directory of its own: the whole
    // name, 0xFF bytes and all, stays in the name field.
    const size_t base = 34 + name.size();
    if (base > kMaxBaseHeaderSize) return fail(LhaHeaderBuildError::kTooLong);
    PutCommon(h, r, r.compressed_size, r.time_stamp, r.attribute);
    h[kNameLengthAt] = static_cast<uint8_t>(name.size());
    std::memcpy(h + kNameAt, name.data(), name.size());
    uint8_t* p = h + kNameAt + name.size();
    StoreLe16(p, r.crc);
    p[2] = kSystemUnix;
    p[3] = 0;  // minor version
    StoreLe32(p + 4, UnixTimeOf(r));
    StoreLe16(p + 8, r.unix_mode);
    StoreLe16(p + 10, r.unix_uid);
    StoreLe16(p + 12, r.unix_gid);
    h[0] = static_cast<uint8_t>(base);
    h[1] = Checksum(h, base);
    return LhaBuiltHeader{base + 2, 0};
  }

  const SplitName parts = Split(name);
  if (r.level == 1) {
    const size_t base = 25 + parts.file.size();
    if (base > kMaxBaseHeaderSize) return fail(LhaHeaderBuildError::kTooLong);
    h[kNameLengthAt] = static_cast<uint8_t>(parts.file.size());
    std::memcpy(h + kNameAt, parts.file.data(), parts.file.size());
    uint8_t* p = h + kNameAt + parts.file.size();
    StoreLe16(p, r.crc);
    p[2] = kSystemUnix;
    ExtensionChain chain(h, base);  // the base header ends with the first size
    AddUnixFields(chain, r);
    if (!parts.directory.empty()) chain.Add(kDirectoryName, parts.directory);
    uint8_t time[4];
    StoreLe32(time, UnixTimeOf(r));
    chain.Add(kUnixTime, time);
    const size_t end = chain.End();
    PutCommon(h, r, r.compressed_size + chain.total(), r.time_stamp, kLevel12Attribute);
    h[0] = static_cast<uint8_t>(base);
    h[1] = Checksum(h, base);
    return LhaBuiltHeader{end, chain.total()};
  }

  if (r.level != 2) return fail(LhaHeaderBuildError::kLevel);
  PutCommon(h, r, r.compressed_size, r.unix_time, kLevel12Attribute);
  StoreLe16(h + kLevel2CrcAt, r.crc);
  h[kLevel2SystemAt] = kSystemUnix;
  ExtensionChain chain(h, kLevel2FirstExtensionAt);
  AddUnixFields(chain, r);
  if (!parts.directory.empty()) chain.Add(kDirectoryName, parts.directory);
  chain.Add(kFileName, parts.file);
  const uint8_t no_crc_yet[2] = {0, 0};
  chain.Add(kCommon, no_crc_yet);
  size_t total = chain.End();
  const size_t crc_at = total - 4;  // the data of the last extended header
  if (total % 256 == 0) h[total++] = 0;
  static_assert(kLevel2FixedBytes + 5 + 7 + (kLhaMaxNameBytes + 4) + (kLhaMaxNameBytes + 3) + 5 + 1 <
                kLhaHeaderBuildBytes);
  StoreLe16(h, static_cast<uint16_t>(total));
  StoreLe16(h + crc_at, ComputeCrc16(std::span<const uint8_t>(h, total)));
  return LhaBuiltHeader{total, 0};
}

}  // namespace kvarc
