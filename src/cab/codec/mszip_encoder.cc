#include "cab/codec/mszip_encoder.h"

#include <algorithm>
#include <cstring>

#include "cab/codec/cab_decoder.h"
#include "cab/codec/mszip_codec.h"
#include "deflate/deflate_core.h"

namespace kvarc {
namespace {

using deflate::kWindowSize;

// The cabinet side's match finder: lazy evaluation at every position, a
// search after a match of 32 bytes goes a quarter as deep.
constexpr deflate::DeflateTuning kMszipTuning = {32, 258, 258, 128, true};
// Deflate blocks of up to 32767 symbols (or 32768 matches), ended early when
// they compress well; no raw fallback, since a block must always be a deflate
// stream.
constexpr deflate::DeflateFraming kMszipFraming = {kCabBlockMax, true, 0};

static_assert(kMszipOutputMargin == kMszipInputMargin, "the decoder must accept every block the encoder makes");
static_assert(kCabBlockMax == kWindowSize, "a full block is exactly the next block's history");

struct MszipCompressorState final : CabCompressorHandle {
  static constexpr uint32_t kTag = CabDecoderTag("MCIC");

  MszipCompressorState(CabAllocator& a, uint32_t max) noexcept : allocator(a), max_input(max) { tag = kTag; }

  CabAllocator& allocator;
  uint32_t max_input;
  bool history = false;  // the window's lower half holds the previous block
  deflate::DeflateCore core;
};

MszipCompressorState* StateOf(CabCompressorHandle* handle) {
  return handle && handle->tag == MszipCompressorState::kTag ? static_cast<MszipCompressorState*>(handle)
                                                             : nullptr;
}

// The caller's output buffer. A block that does not fit stops the core at
// once: its bytes are useless.
class BlockOutput final : public DeflateOutput {
 public:
  explicit BlockOutput(std::span<uint8_t> buffer) : buffer_(buffer) {}
  bool Write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > buffer_.size() - used_) {
      overflow_ = true;
      return false;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  bool CanReposition() override { return false; }
  size_t used() const { return used_; }
  bool overflow() const { return overflow_; }

 private:
  std::span<uint8_t> buffer_;
  size_t used_ = 0;
  bool overflow_ = false;
};

}  // namespace

CabCompressResult MszipCompressorCreate(uint32_t& max_input, CabAllocator& allocator, uint32_t& output_capacity,
                                        CabCompressorHandle** handle) {
  if (max_input == 0 || max_input > kCabBlockMax) max_input = kCabBlockMax;
  output_capacity = max_input + kMszipOutputMargin;
  if (!handle) return CabCompressResult::kOk;
  MszipCompressorState* state = CabNew<MszipCompressorState>(allocator, allocator, max_input);
  if (!state) return CabCompressResult::kNoMemory;
  if (!state->core.Allocate(kMszipFraming)) {
    CabDelete(allocator, state);
    return CabCompressResult::kNoMemory;
  }
  state->core.SetTuning(kMszipTuning);
  *handle = state;
  return CabCompressResult::kOk;
}

CabCompressResult MszipCompressorCompress(CabCompressorHandle* handle, std::span<const uint8_t> input,
                                          std::span<uint8_t> output, uint32_t& compressed_count) {
  MszipCompressorState* state = StateOf(handle);
  if (!state || input.size() > state->max_input ||
      output.size() < size_t{state->max_input} + kMszipOutputMargin) {
    return CabCompressResult::kBadParameters;
  }
  deflate::DeflateCore& core = state->core;
  const std::span<uint8_t> window = core.window();
  const auto n = static_cast<uint32_t>(input.size());
  if (state->history) {
    // The previous block moves to the lower half and its chains with it.
    std::memcpy(window.data(), window.data() + kWindowSize, kWindowSize);
    core.SlideHistory();
  } else {
    // The match finder starts empty, so no search reaches the lower half.
    core.ForgetHistory();
  }
  std::copy(input.begin(), input.end(), window.begin() + kWindowSize);

  BlockOutput out(output);
  core.AttachOutput(out);
  core.ResetStream();
  core.SendBits(kMszipSignature[0], 8);
  core.SendBits(kMszipSignature[1], 8);
  core.StartWindowData(kWindowSize, n);
  const DeflateOutcome outcome = core.Run();
  if (outcome.failed || out.overflow()) {
    state->history = false;
    return CabCompressResult::kOverflow;
  }
  compressed_count = static_cast<uint32_t>(out.used());
  state->history = n == kCabBlockMax;
  return CabCompressResult::kOk;
}

CabCompressResult MszipCompressorReset(CabCompressorHandle* handle) {
  MszipCompressorState* state = StateOf(handle);
  if (!state) return CabCompressResult::kBadParameters;
  state->history = false;
  return CabCompressResult::kOk;
}

CabCompressResult MszipCompressorDestroy(CabCompressorHandle* handle) {
  MszipCompressorState* state = StateOf(handle);
  if (!state) return CabCompressResult::kBadParameters;
  state->tag = 0;
  CabDelete(state->allocator, state);
  return CabCompressResult::kOk;
}

}  // namespace kvarc
