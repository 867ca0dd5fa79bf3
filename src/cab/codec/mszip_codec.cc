/*
 * Wraps a raw deflate decoder in the cabinet decoder's create, decode, reset and destroy
 * operations. The handle carries a tag, checked before anything else is touched, and a failure
 * flag. Decoding keeps its history in the caller's output buffer, so a folder's blocks must be
 * decoded in order into one buffer left unchanged between calls.
 */
#include "cab/codec/mszip_codec.h"

#include "deflate/inflate_decoder.h"

namespace kvarc {
namespace {

static_assert(MszipInflateDecoder::kWindowSize == kCabBlockMax);

struct MszipState final : CabDecoderHandle {
  static constexpr uint32_t kTag = CabDecoderTag("MDIC");

  MszipState(CabCallbacks& c, uint32_t max) noexcept : callbacks(c), max_output(max) { tag = kTag; }

  // Must outlive the state, since destroy releases the memory through it.
  CabCallbacks& callbacks;
  uint32_t max_output;
  bool failed = false;  // sticky until the next reset
  // The dynamic-block tables live here: decoding a block allocates nothing.
  MszipInflateDecoder inflate;
};

}  // namespace

CabDecodeResult MszipDecoderCreate(uint32_t& max_output, const CabDecoderConfig&, CabCallbacks& callbacks,
                                   uint32_t& input_capacity, CabDecoderHandle** handle) {
  CabDecoderSizes(max_output, kMszipInputMargin, input_capacity);
  // The sizes are already set, so a null handle makes this a size query that allocates nothing.
  if (!handle) return CabDecodeResult::kOk;
  // The fixed-code tables are built once per process by the first decoder,
  // under the run-time's once-only guard of a function-local static.
  MszipState* state = CabNew<MszipState>(callbacks, callbacks, max_output);
  if (!state) return CabDecodeResult::kNoMemory;
  *handle = state;
  return CabDecodeResult::kOk;
}

CabDecodeResult MszipDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                   std::span<uint8_t> output, uint32_t& output_count) {
  MszipState* state = CabDecoderStateOf<MszipState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  // The length test precedes the signature reads. The output must be the whole window even for a
  // short block.
  if (input.size() > state->max_output + kMszipInputMargin || input.size() < 2 ||
      input[0] != kMszipSignature[0] || input[1] != kMszipSignature[1] ||
      output.size() != MszipInflateDecoder::kWindowSize) {
    return CabDecodeResult::kBadCounts;
  }
  if (state->failed) return CabDecodeResult::kBadData;
  // output_count comes in as the bytes wanted: 40000 with a maximum of 32768 stops at 32768.
  const size_t limit = output_count < state->max_output ? output_count : state->max_output;
  const MszipInflateOutcome outcome = state->inflate.Decode(
      input.subspan(2), std::span<uint8_t, MszipInflateDecoder::kWindowSize>(output.data(), output.size()),
      limit);
  if (outcome.result != MszipInflateResult::kOk) {
    // A partly decoded block has overwritten history that later blocks would refer to.
    state->failed = true;
    output_count = 0;
    return CabDecodeResult::kBadData;
  }
  output_count = static_cast<uint32_t>(outcome.produced);
  return CabDecodeResult::kOk;
}

CabDecodeResult MszipDecoderReset(CabDecoderHandle* handle) {
  MszipState* state = CabDecoderStateOf<MszipState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  // The caller's buffer is not cleared.
  state->failed = false;
  return CabDecodeResult::kOk;
}

CabDecodeResult MszipDecoderDestroy(CabDecoderHandle* handle) {
  MszipState* state = CabDecoderStateOf<MszipState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  state->tag = 0;
  CabDelete(state->callbacks, state);
  return CabDecodeResult::kOk;
}

}  // namespace kvarc
