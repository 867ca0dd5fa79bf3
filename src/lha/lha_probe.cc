#include "lha/lha_probe.h"

#include <cstring>
#include <vector>

#include "lha/lha_header.h"
#include "lha/lha_header_layout.h"
#include "util/bytes.h"

namespace kvarc {
namespace {

using namespace lha_layout;

// Level 3: a 16-bit word of 4 at offset 0, then the common fields, the CRC
// and system id, the 32-bit size of the whole header at 24 and of the first
// extended header at 28; extended headers end with 32-bit sizes.
constexpr size_t kLevel3Word = 4;
constexpr size_t kLevel3TotalAt = 24;
constexpr size_t kLevel3FirstExtensionAt = 28;
constexpr size_t kLevel3FixedBytes = 32;
constexpr size_t kLevel3ExtensionOverhead = 5;

bool IsMethodId(std::span<const uint8_t> id) {
  if (id[0] != '-' || id[4] != '-') return false;
  return (id[1] == 'l' && (id[2] == 'h' || id[2] == 'z')) || (id[1] == 'p' && id[2] == 'm');
}

bool Level0Or1At(std::span<const uint8_t> h) {
  const size_t header_size = h[0];
  const size_t base = header_size + 2;
  if (header_size < kMinBaseHeaderSize || base > h.size()) return false;
  uint8_t sum = 0;
  for (size_t i = 2; i < base; ++i) sum = static_cast<uint8_t>(sum + h[i]);
  if (sum != h[1]) return false;
  const size_t name_length = h[kNameLengthAt];
  if (name_length > header_size - kMinBaseHeaderSize) return false;
  const size_t rest = header_size - name_length;
  return rest == 20 || rest == 22 || rest >= 24;
}

// A chain of extended headers from the size at first_size_at, each ending
// with the size of the next (size_bytes wide), that ends inside total bytes.
bool ChainEndsInside(std::span<const uint8_t> h, size_t total, size_t fixed, size_t first_size_at,
                     size_t size_bytes) {
  auto size_at = [&](size_t i) -> uint64_t { return size_bytes == 2 ? LoadLe16(&h[i]) : LoadLe32(&h[i]); };
  size_t at = fixed;
  for (uint64_t next = size_at(first_size_at); next != 0;) {
    if (next < 1 + size_bytes || next > total - at) return false;
    at += static_cast<size_t>(next);
    next = size_at(at - size_bytes);
  }
  return true;
}

bool Level2At(std::span<const uint8_t> h) {
  const size_t total = LoadLe16(h.data());
  if (total < kLevel2FixedBytes || total > h.size()) return false;
  return ChainEndsInside(h, total, kLevel2FixedBytes, kLevel2FirstExtensionAt, 2);
}

bool Level3At(std::span<const uint8_t> h) {
  if (h.size() < kLevel3FixedBytes || LoadLe16(h.data()) != kLevel3Word) return false;
  const uint64_t total = LoadLe32(&h[kLevel3TotalAt]);
  if (total < kLevel3FixedBytes || total > h.size()) return false;
  return ChainEndsInside(h, static_cast<size_t>(total), kLevel3FixedBytes, kLevel3FirstExtensionAt,
                         kLevel3ExtensionOverhead - 1);
}

}  // namespace

bool LhaHeaderAt(std::span<const uint8_t> bytes, size_t at) {
  if (at >= bytes.size() || bytes.size() - at < kCommonBytes + 1) return false;
  const std::span<const uint8_t> h = bytes.subspan(at);
  if (!IsMethodId(h.subspan(kMethodAt, 5))) return false;
  switch (h[kLevelAt]) {
    case 0:
    case 1:
      return Level0Or1At(h);
    case 2:
      return Level2At(h);
    case 3:
      return Level3At(h);
    default:
      return false;
  }
}

std::optional<size_t> LhaFirstHeaderIn(std::span<const uint8_t> bytes) {
  for (size_t p = kMethodAt; p + 5 <= bytes.size(); ++p) {
    const void* dash = std::memchr(bytes.data() + p, '-', bytes.size() - p);
    if (!dash) break;
    p = static_cast<size_t>(static_cast<const uint8_t*>(dash) - bytes.data());
    if (p >= kMethodAt && LhaHeaderAt(bytes, p - kMethodAt)) return p - kMethodAt;
  }
  return std::nullopt;
}

std::optional<uint64_t> LhaScanFirstHeaderWide(LhaFile& archive) {
  // A header that starts near the end of the searched bytes is read whole.
  std::vector<uint8_t> b(kLhaWideScanBytes + kLhaHeaderScratch);
  archive.Seek(0);
  b.resize(archive.Read(b));
  const auto at = LhaFirstHeaderIn(b);
  if (!at || *at >= kLhaWideScanBytes) return std::nullopt;
  return *at;
}

}  // namespace kvarc
