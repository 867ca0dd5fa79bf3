/*
 * Maps a cabinet compression method to its decoder's operations through one constant table, whose
 * rows callers may keep pointers to and never free.
 */
#include "cab/codec/cab_decoder.h"

#include "cab/codec/lzx_decoder.h"
#include "cab/codec/mszip_codec.h"
#include "cab/codec/quantum_decoder.h"

namespace kvarc {
namespace {

constexpr CabDecoderOps kDecoders[] = {
    {CabMethod::kMszip, false, MszipDecoderCreate, MszipDecoderDecode, MszipDecoderReset, MszipDecoderDestroy},
    {CabMethod::kQuantum, true, QuantumDecoderCreate, QuantumDecoderDecode, QuantumDecoderReset,
     QuantumDecoderDestroy},
    {CabMethod::kLzx, true, LzxDecoderCreate, LzxDecoderDecode, LzxDecoderReset, LzxDecoderDestroy},
};

}  // namespace

const CabDecoderOps* CabDecoderFor(uint16_t method) {
  for (const CabDecoderOps& ops : kDecoders) {
    // The whole value is compared, so the caller must mask off the window bits first: 0x1503 (LZX,
    // 21 bits) matches no row, 3 does.
    if (static_cast<uint16_t>(ops.method) == method) return &ops;
  }
  return nullptr;
}

}  // namespace kvarc
