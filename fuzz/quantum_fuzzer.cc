// The Quantum decoder directly: a folder of frames decoded by two handles,
// one with the window in memory and one with the window paged to a spill
// file with few page buffers. Both must answer the same for every frame and
// produce the same bytes; a frame that decodes yields exactly its count; a
// failure sticks until the reset. Every frame and output is an exact-size
// block, so a read or write beyond one is caught.
//
// Input: the window bits (10 + byte 0 % 12), the spill handle's page buffers
// (3 + byte 1 % 6), then frames: a 16-bit little-endian count (0xFFFF: reset
// both handles instead), a 16-bit size and that many bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cab/codec/quantum_decoder.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Memory from the heap (refusing one allocation, and any beyond a number of
// live blocks, when asked), and one spill file in memory.
class Callbacks final : public kvarc::CabCallbacks {
 public:
  Callbacks(int refuse_at, int max_blocks) : refuse_at_(refuse_at), max_blocks_(max_blocks) {}

  void* Alloc(size_t size) noexcept override {
    if (++allocations_ == refuse_at_ || blocks_ >= max_blocks_) return nullptr;
    ++blocks_;
    return std::malloc(size);
  }
  void Free(void* block) noexcept override {
    if (!block) return;
    --blocks_;
    std::free(block);
  }
  int32_t Open(const char*, int32_t, int32_t) noexcept override { return open_ ? -1 : (open_ = true, kFile); }
  int32_t Read(int32_t file, std::span<uint8_t> dest) noexcept override {
    if (file != kFile || !open_) return -1;
    const size_t n = position_ < bytes_.size() ? std::min(dest.size(), bytes_.size() - position_) : 0;
    std::memcpy(dest.data(), bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(int32_t file, std::span<const uint8_t> bytes) noexcept override {
    if (file != kFile || !open_) return -1;
    if (bytes_.size() < position_ + bytes.size()) bytes_.resize(position_ + bytes.size());
    std::memcpy(bytes_.data() + position_, bytes.data(), bytes.size());
    position_ += bytes.size();
    return static_cast<int32_t>(bytes.size());
  }
  int32_t Close(int32_t file) noexcept override {
    if (file != kFile || !open_) return -1;
    open_ = false;
    return 0;
  }
  int64_t Seek(int32_t file, int64_t offset, int32_t origin) noexcept override {
    if (file != kFile || !open_ || origin != kvarc::kCabSeekBegin || offset < 0) return -1;
    position_ = static_cast<size_t>(offset);
    return offset;
  }

  int blocks() const { return blocks_; }
  bool open() const { return open_; }

 private:
  static constexpr int32_t kFile = 3;
  int refuse_at_;
  int max_blocks_;
  int allocations_ = 0;
  int blocks_ = 0;
  bool open_ = false;
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

struct Decoder {
  Decoder(Callbacks& c, uint32_t window_bits) : callbacks(c) {
    uint32_t max = 0;
    uint32_t capacity = 0;
    Check(kvarc::QuantumDecoderCreate(max, kvarc::CabDecoderConfig{window_bits, 1}, callbacks, capacity,
                                      &handle) == kvarc::CabDecodeResult::kOk);
  }
  ~Decoder() {
    Check(kvarc::QuantumDecoderDestroy(handle) == kvarc::CabDecodeResult::kOk);
    Check(callbacks.blocks() == 0 && !callbacks.open());
  }
  Callbacks& callbacks;
  kvarc::CabDecoderHandle* handle = nullptr;
  bool failed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t window_bits = 10 + data[0] % 12;
  const int buffers = 3 + data[1] % 6;
  Callbacks in_memory(0, 1 << 30);
  // The second allocation is the window; the state and the paging are live
  // before the page buffers.
  Callbacks paged(2, 2 + buffers);
  Decoder a(in_memory, window_bits);
  Decoder b(paged, window_bits);
  Check(paged.open());

  size_t at = 2;
  while (at + 4 <= size) {
    const uint32_t count = data[at] | uint32_t{data[at + 1]} << 8;
    const size_t n = std::min<size_t>(data[at + 2] | size_t{data[at + 3]} << 8, size - at - 4);
    at += 4;
    if (count == 0xFFFF) {
      for (Decoder* d : {&a, &b}) {
        Check(kvarc::QuantumDecoderReset(d->handle) == kvarc::CabDecodeResult::kOk);
        d->failed = false;
      }
      continue;
    }
    const auto frame = std::make_unique<uint8_t[]>(n);
    std::memcpy(frame.get(), data + at, n);
    at += n;
    const std::span<const uint8_t> input(frame.get(), n);
    const size_t out_size = std::min<uint32_t>(count, kvarc::kCabBlockMax);
    std::unique_ptr<uint8_t[]> outputs[2];
    kvarc::CabDecodeResult results[2];
    uint32_t produced[2];
    for (int k = 0; k < 2; ++k) {
      Decoder& d = k == 0 ? a : b;
      outputs[k] = std::make_unique<uint8_t[]>(out_size);
      produced[k] = count;
      results[k] = kvarc::QuantumDecoderDecode(d.handle, input, std::span<uint8_t>(outputs[k].get(), out_size),
                                              produced[k]);
      const bool bad_count = count > kvarc::kCabBlockMax;
      Check(bad_count == (results[k] == kvarc::CabDecodeResult::kBadCounts));
      if (bad_count) continue;
      if (d.failed) Check(results[k] == kvarc::CabDecodeResult::kBadData);
      Check(results[k] == kvarc::CabDecodeResult::kOk || results[k] == kvarc::CabDecodeResult::kBadData);
      if (results[k] == kvarc::CabDecodeResult::kOk) Check(produced[k] == count);
      d.failed = d.failed || results[k] != kvarc::CabDecodeResult::kOk;
    }
    Check(results[0] == results[1]);
    if (results[0] == kvarc::CabDecodeResult::kOk) {
      Check(std::memcmp(outputs[0].get(), outputs[1].get(), count) == 0);
    }
  }
  return 0;
}
