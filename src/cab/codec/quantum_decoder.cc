// Until the Quantum decoder is built, folders of this method are refused with
// kUnsupported once their configuration has been checked.
#include "cab/codec/quantum_decoder.h"

namespace kvarc {
namespace {

struct QuantumState final : CabDecoderHandle {
  static constexpr uint32_t kTag = CabDecoderTag("QDIC");
};

CabDecodeResult Unsupported(CabDecoderHandle* handle) {
  return CabDecoderStateOf<QuantumState>(handle) ? CabDecodeResult::kUnsupported : CabDecodeResult::kBadTag;
}

}  // namespace

CabDecodeResult QuantumDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config, CabCallbacks&,
                                     uint32_t& input_capacity, CabDecoderHandle** handle) {
  if (config.window_bits < kQuantumMinWindowBits || config.window_bits > kQuantumMaxWindowBits) {
    return CabDecodeResult::kBadConfig;
  }
  CabDecoderSizes(max_output, kQuantumInputMargin, input_capacity);
  return handle ? CabDecodeResult::kUnsupported : CabDecodeResult::kOk;
}

CabDecodeResult QuantumDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t>, std::span<uint8_t>,
                                     uint32_t&) {
  return Unsupported(handle);
}
CabDecodeResult QuantumDecoderReset(CabDecoderHandle* handle) { return Unsupported(handle); }
CabDecodeResult QuantumDecoderDestroy(CabDecoderHandle* handle) { return Unsupported(handle); }

}  // namespace kvarc
