// Round trip of the lh5 encoder (and lh4, its fallback when memory is short):
// the input after one option byte, or a longer text grown from it, is
// compressed and decoded again by the library's decoder, and must come back
// unchanged; a strict independent decoder (every code complete, nothing
// read past the stream) must agree. The option byte
// picks the method, the size of the pieces the input arrives in, and how far
// the input is grown: repeated with a byte changed in every copy, so that
// long inputs move the window many times and the match finder keeps
// splitting and removing nodes. The same input compressed with the limit of
// its own size must stop (unpackable) exactly when the whole stream would
// be larger than the input, and otherwise give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "lha/lh5_encoder.h"
#include "lha/lha_decode.h"
#include "lha/lha_method.h"
#include "support/lh5_test_decoder.h"
#include "util/crc16.h"
#include "util/fault.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PieceSource final : public kvarc::ChunkSource {
 public:
  PieceSource(std::span<const uint8_t> bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  std::span<const uint8_t> NextChunk() override {
    const size_t n = std::min(piece_, bytes_.size());
    const auto chunk = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return chunk;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t piece_;
};

class CollectingSink final : public kvarc::ByteSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) std::abort();  // no empty writes
    data.insert(data.end(), bytes.begin(), bytes.end());
    return true;
  }
  Bytes data;
};

// The packed bytes as an archive member's data.
class Packed final : public kvarc::LhaPackedData {
 public:
  explicit Packed(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> NextChunk() override {
    const auto chunk = bytes_;
    bytes_ = {};
    return chunk;
  }
  bool ended_early() const override { return false; }

 private:
  std::span<const uint8_t> bytes_;
};

// Decodes with the library's lh4 or lh5 decoder.
bool DecodesBack(std::span<const uint8_t> packed, const Bytes& input, bool lh4) {
  static const auto lh5_decoder = kvarc::MakeLh5Decoder();
  static const auto lh4_decoder = kvarc::MakeLh4Decoder();
  static const bool ready = lh5_decoder && lh4_decoder && lh5_decoder->Init() && lh4_decoder->Init();
  if (!ready) std::abort();
  Packed source(packed);
  CollectingSink out;
  const kvarc::LhaDecodeOutcome o =
      kvarc::LhaDecode(lh4 ? *lh4_decoder : *lh5_decoder, source, out, static_cast<uint32_t>(input.size()));
  return o.result == kvarc::LhaDecodeResult::kOk && o.crc == kvarc::ComputeCrc16(input) && out.data == input;
}

// The encoders: one with the 8 KB dictionary, one made to fall back to 4 KB.
kvarc::LhaEncoder& Encoder(bool lh4) {
  static kvarc::LhaEncoder lh5_encoder;
  static kvarc::LhaEncoder lh4_encoder;
  static const bool ready = [] {
    if (lh5_encoder.Setup() != kvarc::LhaEncodeMethod::kLh5) std::abort();
    kvarc::fault::Arm(kvarc::fault::Op::kAlloc, 1);
    const kvarc::LhaEncodeMethod m = lh4_encoder.Setup();
    kvarc::fault::Reset();
    if (m != kvarc::LhaEncodeMethod::kLh4) std::abort();
    return true;
  }();
  (void)ready;
  return lh4 ? lh4_encoder : lh5_encoder;
}

// Grown inputs take long to run: two option values in sixteen ask for one,
// of 20 KB (the window moves once) or 100 KB.
Bytes Grow(std::span<const uint8_t> seed, unsigned selector) {
  Bytes out(seed.begin(), seed.end());
  if (selector < 14 || seed.empty()) return out;
  const size_t target = selector == 14 ? 20000 : 100000;
  for (uint32_t copy = 1; out.size() < target; ++copy) {
    const size_t start = out.size();
    out.insert(out.end(), seed.begin(), seed.end());
    out[start + (copy * 2654435761u) % seed.size()] ^= static_cast<uint8_t>(copy | 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const bool lh4 = (options & 1) != 0;
  static constexpr size_t kPieces[] = {SIZE_MAX, 1, 3, 255, 4096, 8192, 8193, 65536};
  const size_t piece = kPieces[(options >> 1) & 7];
  const Bytes input = Grow(std::span<const uint8_t>(data + 1, size - 1), options >> 4);

  kvarc::LhaEncoder& encoder = Encoder(lh4);
  PieceSource whole_source(input, piece);
  CollectingSink whole;
  const kvarc::LhaEncodeOutcome full = encoder.Encode(whole_source, whole, input.size(), ~uint64_t{0});
  if (full.unpackable || full.write_failed || full.bytes_read != input.size() ||
      full.compressed_bytes != whole.data.size() || full.crc != kvarc::ComputeCrc16(input)) {
    std::abort();
  }
  if (!DecodesBack(whole.data, input, lh4)) std::abort();
  kvarc::testing::Lh5TestDecoder decoder;
  const auto back = decoder.Decode(whole.data, input.size(), lh4 ? 12 : 13);
  if (!back || *back != input) std::abort();

  PieceSource limited_source(input, piece);
  CollectingSink limited;
  const kvarc::LhaEncodeOutcome cut = kvarc::LhaEncode(encoder, limited_source, limited, input.size());
  if (cut.unpackable != (whole.data.size() > input.size())) std::abort();
  if (!cut.unpackable && limited.data != whole.data) std::abort();
  return 0;
}
