#include "lha/lha_decode.h"

#include <algorithm>

#include "util/crc16.h"

namespace kvarc {
namespace {

// Hands each piece next() gives to the sink with its CRC, cut at `size`
// bytes in all. next answers an empty piece, and sets *failed, when the data
// cannot give more.
template <class NextPiece>
LhaDecodeOutcome Deliver(ByteSink& sink, uint32_t size, NextPiece&& next) {
  LhaDecodeOutcome out;
  Crc16 crc;
  while (out.written < size) {
    LhaDecodeResult failed = LhaDecodeResult::kOk;
    std::span<const uint8_t> piece = next(&failed);
    if (piece.empty()) {
      out.result = failed;
      break;
    }
    piece = piece.first(static_cast<size_t>(std::min<uint64_t>(piece.size(), size - out.written)));
    crc.Update(piece);
    if (!sink.Write(piece)) {
      out.result = LhaDecodeResult::kWriteFailed;
      break;
    }
    out.written += piece.size();
  }
  out.crc = crc.Value();
  return out;
}

}  // namespace

LhaDecodeOutcome LhaDecode(LhaDecoder& decoder, LhaPackedData& packed, ByteSink& sink, uint32_t size) {
  decoder.Start(packed);
  return Deliver(sink, size, [&](LhaDecodeResult* failed) {
    const std::span<const uint8_t> piece = decoder.Decode(size);
    if (decoder.failed() || piece.empty() || (packed.ended_early() && decoder.bits_past_end() > 0)) {
      *failed = LhaDecodeResult::kCorrupt;
      return std::span<const uint8_t>();
    }
    return piece;
  });
}

LhaDecodeOutcome LhaCopyStored(LhaPackedData& packed, ByteSink& sink, uint32_t size) {
  return Deliver(sink, size, [&](LhaDecodeResult* failed) {
    const std::span<const uint8_t> chunk = packed.NextChunk();
    if (chunk.empty()) *failed = LhaDecodeResult::kCutShort;
    return chunk;
  });
}

}  // namespace kvarc
