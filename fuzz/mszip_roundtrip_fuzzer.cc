// Round trip of the MSZIP compressor: the input is a recipe for folders of
// data (literal runs taken from the input, copies of earlier data at any
// distance, long runs, padding up to a block boundary, folder ends), so that a few kilobytes of input make
// folders of several 32768-byte blocks whose matches reach back into earlier
// blocks. Every folder is cut into blocks as the cabinet writer cuts it (all
// full but the last), compressed block by block with history, and each block
// must fit the 32780-byte capacity and decode, with this library's MSZIP
// decoder and with zlib, to exactly its bytes. One compressor and one decoder
// serve every run, reset at each folder as the writer and the reader reset
// theirs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "cab/codec/cab_decoder.h"
#include "cab/codec/mszip_encoder.h"
#include "support/zlib_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxFolder = 6 * kvarc::kCabBlockMax;

class Heap final : public kvarc::CabCallbacks {
 public:
  void* Alloc(size_t size) noexcept override { return std::malloc(size == 0 ? 1 : size); }
  void Free(void* block) noexcept override { std::free(block); }
  int32_t Open(const char*, int32_t, int32_t) noexcept override { return -1; }
  int32_t Read(int32_t, std::span<uint8_t>) noexcept override { return -1; }
  int32_t Write(int32_t, std::span<const uint8_t>) noexcept override { return -1; }
  int32_t Close(int32_t) noexcept override { return -1; }
  int64_t Seek(int32_t, int64_t, int32_t) noexcept override { return -1; }
};

struct Codecs {
  Codecs() {
    uint32_t max = 0;
    if (kvarc::MszipCompressorCreate(max, heap, capacity, &compressor) != kvarc::CabCompressResult::kOk) std::abort();
    uint32_t input_capacity = 0;
    max = 0;
    if (decoder_ops->create(max, {}, heap, input_capacity, &decoder) != kvarc::CabDecodeResult::kOk) std::abort();
    if (input_capacity != capacity) std::abort();
    output.resize(capacity);
  }
  Heap heap;
  uint32_t capacity = 0;
  kvarc::CabCompressorHandle* compressor = nullptr;
  const kvarc::CabDecoderOps* decoder_ops = kvarc::CabDecoderFor(1);
  kvarc::CabDecoderHandle* decoder = nullptr;
  std::array<uint8_t, kvarc::kCabBlockMax> window{};
  Bytes output;
};

// Compresses one folder and checks every block.
void RoundTrip(Codecs& c, const Bytes& folder) {
  if (kvarc::MszipCompressorReset(c.compressor) != kvarc::CabCompressResult::kOk) __builtin_trap();
  if (c.decoder_ops->reset(c.decoder) != kvarc::CabDecodeResult::kOk) __builtin_trap();
  c.window.fill(0);
  std::span<const uint8_t> history;
  for (size_t at = 0; at < folder.size() || at == 0; at += kvarc::kCabBlockMax) {
    const size_t n = std::min<size_t>(kvarc::kCabBlockMax, folder.size() - at);
    const std::span<const uint8_t> block(folder.data() + at, n);
    uint32_t count = 0;
    if (kvarc::MszipCompressorCompress(c.compressor, block, c.output, count) != kvarc::CabCompressResult::kOk ||
        count > c.capacity) {
      __builtin_trap();
    }
    const std::span<const uint8_t> compressed(c.output.data(), count);
    uint32_t produced = kvarc::kCabBlockMax;
    if (c.decoder_ops->decode(c.decoder, compressed, c.window, produced) != kvarc::CabDecodeResult::kOk ||
        produced != n || !std::equal(block.begin(), block.end(), c.window.begin())) {
      __builtin_trap();
    }
    const auto peer = kvarc::testing::ZlibInflateRaw(compressed.subspan(2), n, history);
    if (!peer || !std::equal(peer->begin(), peer->end(), block.begin(), block.end())) __builtin_trap();
    history = block;
    if (n < kvarc::kCabBlockMax) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Codecs* codecs = new Codecs;
  Bytes folder;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  // Big-endian numbers of `bytes` input bytes, read in order.
  auto number = [&](int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | next();
    return v;
  };
  while (i < size) {
    const uint8_t op = next();
    if (op < 0xC0) {
      // A literal run of the next op + 1 input bytes.
      const size_t n = std::min<size_t>(op + 1u, size - i);
      folder.insert(folder.end(), data + i, data + i + n);
      i += n;
    } else if (op == 0xFD) {
      // Earlier data repeated up to a chosen distance before the next block
      // boundary, so that the next ops write a block's last bytes and the
      // next block's first.
      const uint32_t before = next();
      const size_t boundary = (folder.size() / kvarc::kCabBlockMax + 1) * kvarc::kCabBlockMax;
      const size_t target = std::min(kMaxFolder, boundary - std::min<size_t>(before, boundary));
      const uint32_t distance = 1 + number(2);
      if (folder.size() < distance) continue;
      while (folder.size() < target) folder.push_back(folder[folder.size() - distance]);
    } else if (op < 0xFE) {
      if (folder.empty()) continue;
      // A copy of earlier data, possibly overlapping: distance and length
      // from the next bytes, lengths scaled so runs span blocks.
      const uint32_t distance = 1 + static_cast<uint32_t>(number(3) % folder.size());
      const uint32_t length = (1 + number(2)) * (1u + (op & 0x07));
      for (uint32_t k = 0; k < length && folder.size() < kMaxFolder; ++k) {
        folder.push_back(folder[folder.size() - distance]);
      }
    } else if (op == 0xFE) {
      // A run of one byte value.
      const uint32_t length = 1 + number(2);
      const uint8_t value = next();
      folder.insert(folder.end(), std::min<size_t>(length, kMaxFolder - std::min(kMaxFolder, folder.size())), value);
    } else {
      RoundTrip(*codecs, folder);
      folder.clear();
    }
    if (folder.size() > kMaxFolder) folder.resize(kMaxFolder);
  }
  RoundTrip(*codecs, folder);
  return 0;
}
