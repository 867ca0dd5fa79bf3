// ZIP method 14: LZMA (the ZIP application note 5.8). The data opens with a
// header of its own: the LZMA SDK's version (two bytes), the size of the
// properties (two bytes, little-endian: 5) and the five-byte properties (the
// lc/lp/pb byte and the dictionary size). General purpose bit 1 says an
// end-of-stream marker ends the data; without it the data ends at the
// member's uncompressed size.
//
// liblzma's decoder of the .lzma format reads the properties, a 64-bit
// uncompressed size (all ones: unknown, an end marker ends the data) and the
// data: it is handed that header, made from the member's, and then the rest.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "util/bytes.h"
#include "zip/zip_lzma_stream.h"

namespace kvarc {
namespace {

constexpr size_t kZipHeaderSize = 4;
constexpr size_t kPropertiesSize = 5;
constexpr uint16_t kFlagEndMarker = 0x0002;
// The smallest dictionary the format has (the LZMA SDK rounds smaller ones up).
constexpr uint32_t kMinDictionary = 4096;

// The member's bytes with the .lzma header in place of the ZIP one: the
// header first, then the chunks of the member after its own header.
class AloneSource final : public ChunkSource {
 public:
  AloneSource(ChunkSource& in, std::span<const uint8_t> rest) : in_(in), rest_(rest) {}
  std::array<uint8_t, kPropertiesSize + 8>& header() { return header_; }
  std::span<const uint8_t> NextChunk() override {
    if (!header_given_) {
      header_given_ = true;
      return header_;
    }
    if (!rest_.empty()) return std::exchange(rest_, {});
    return in_.NextChunk();
  }

 private:
  ChunkSource& in_;
  std::span<const uint8_t> rest_;  // what the chunk holding the ZIP header had after it
  std::array<uint8_t, kPropertiesSize + 8> header_{};
  bool header_given_ = false;
};

}  // namespace

ZipStreamResult ZipLzmaDecode(const ZipStreamMember& member, ChunkSource& in, ByteSink& out) {
  // The ZIP header, which may straddle chunks.
  std::array<uint8_t, kZipHeaderSize + kPropertiesSize> zip_header{};
  size_t have = 0;
  std::span<const uint8_t> chunk;
  while (have < zip_header.size()) {
    chunk = in.NextChunk();
    if (chunk.empty()) return ZipStreamResult::kCorrupt;
    const size_t n = std::min(chunk.size(), zip_header.size() - have);
    std::memcpy(zip_header.data() + have, chunk.data(), n);
    have += n;
    chunk = chunk.subspan(n);
  }
  if (LoadLe16(&zip_header[2]) != kPropertiesSize) return ZipStreamResult::kCorrupt;
  AloneSource source(in, chunk);
  auto& header = source.header();
  std::memcpy(header.data(), zip_header.data() + kZipHeaderSize, kPropertiesSize);
  // No distance reaches further back than the output is long: a dictionary
  // beyond the declared size is never needed and is not allocated.
  const uint32_t dictionary = LoadLe32(&header[1]);
  const uint64_t needed = std::max<uint64_t>(member.declared_size, kMinDictionary);
  if (dictionary > needed) StoreLe32(&header[1], static_cast<uint32_t>(needed));
  const uint64_t size = (member.flags & kFlagEndMarker) ? ~uint64_t{0} : member.declared_size;
  StoreLe64(&header[kPropertiesSize], size);

  ZipLzmaStream z;
  const ZipStreamResult setup = ZipLzmaStream::SetupResult(lzma_alone_decoder(z.get(), kZipStreamMemoryLimit));
  if (setup != ZipStreamResult::kOk) return setup;
  return ZipRunStream(source, out, [&](ZipStreamStep& step) { return z.Step(step); });
}

}  // namespace kvarc
