// Until the LZX decoder is built, folders of this method are refused with
// kUnsupported once their configuration has been checked.
#include "cab/codec/lzx_decoder.h"

namespace kvarc {
namespace {

struct LzxState final : CabDecoderHandle {
  static constexpr uint32_t kTag = CabDecoderTag("LDIC");
};

CabDecodeResult Unsupported(CabDecoderHandle* handle) {
  return CabDecoderStateOf<LzxState>(handle) ? CabDecodeResult::kUnsupported : CabDecodeResult::kBadTag;
}

}  // namespace

CabDecodeResult LzxDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config, CabCallbacks&,
                                 uint32_t& input_capacity, CabDecoderHandle** handle) {
  if (config.window_bits < kLzxMinWindowBits || config.window_bits > kLzxMaxWindowBits) {
    return CabDecodeResult::kBadConfig;
  }
  CabDecoderSizes(max_output, kLzxInputMargin, input_capacity);
  return handle ? CabDecodeResult::kUnsupported : CabDecodeResult::kOk;
}

CabDecodeResult LzxDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t>, std::span<uint8_t>,
                                 uint32_t&) {
  return Unsupported(handle);
}
CabDecodeResult LzxDecoderReset(CabDecoderHandle* handle) { return Unsupported(handle); }
CabDecodeResult LzxDecoderDestroy(CabDecoderHandle* handle) { return Unsupported(handle); }

}  // namespace kvarc
