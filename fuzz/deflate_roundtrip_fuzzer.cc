// Round trip of the deflate encoder: the input (after two option bytes) is
// compressed at the level the first byte picks, in reads whose size the second
// byte picks, then decoded by the library's own inflate decoder (and, as a
// cross-check, by zlib); the result must be the input again. One encoder
// serves every run, as the ZIP update engine reuses one per archive.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "deflate/deflate_encoder.h"
#include "deflate/inflate_decoder.h"
#include "support/zlib_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

class WholeSource final : public kvarc::ChunkSource {
 public:
  explicit WholeSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> NextChunk() override {
    const auto chunk = bytes_;
    bytes_ = {};
    return chunk;
  }

 private:
  std::span<const uint8_t> bytes_;
};

class CollectingSink final : public kvarc::ByteSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return true;
  }
  Bytes data;
};

// The decoders under which the encoder's streams are checked: ours, then zlib.
std::optional<Bytes> DecodeRawDeflate(std::span<const uint8_t> stream, size_t expected_size) {
  static kvarc::InflateDecoder decoder;
  static std::vector<uint8_t> window(kvarc::InflateDecoder::kWindowSize);
  decoder.Begin(std::span<uint8_t, kvarc::InflateDecoder::kWindowSize>(window.data(), window.size()));
  WholeSource source(stream);
  CollectingSink sink;
  if (decoder.Stream(source, sink) != kvarc::InflateResult::kOk) return std::nullopt;
  const auto peer = kvarc::testing::ZlibInflateRaw(stream, expected_size);
  if (!peer || *peer != sink.data) return std::nullopt;
  return sink.data;
}

class Input final : public kvarc::DeflateInput {
 public:
  Input(std::span<const uint8_t> bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  size_t Read(std::span<uint8_t> dest) override {
    const size_t n = std::min<size_t>({dest.size(), bytes_.size() - pos_, chunk_});
    if (n != 0) std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

class Output final : public kvarc::DeflateOutput {
 public:
  explicit Output(bool can_reposition) : can_reposition_(can_reposition) {}
  bool Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty() || bytes.size() > 65536) std::abort();  // no empty or unbounded writes
    data.insert(data.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool CanReposition() override { return can_reposition_; }
  Bytes data;

 private:
  bool can_reposition_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static kvarc::DeflateEncoder encoder;
  if (!encoder.Init()) return 0;
  const int level = 1 + (data[0] & 0x7F) % 9;
  const bool can_reposition = (data[0] & 0x80) != 0;
  // Reads answered in full, or in pieces of 1 to 4096 bytes.
  const size_t chunk = data[1] == 0 ? SIZE_MAX : size_t{data[1]} * 16 + data[1] % 16 + 1;
  const std::span<const uint8_t> input(data + 2, size - 2);

  Input in(input, chunk);
  Output out(can_reposition);
  encoder.OpenOutput(out);
  encoder.ResetTrees();
  encoder.StartInput(level, 0, in);
  const kvarc::DeflateOutcome r = encoder.Compress();
  if (r.failed || r.compressed_bytes != out.data.size()) std::abort();
  if (r.raw) {
    if (!can_reposition || out.data.size() != input.size() ||
        (!input.empty() && std::memcmp(out.data.data(), input.data(), input.size()) != 0)) {
      std::abort();
    }
    return 0;
  }
  const auto back = DecodeRawDeflate(out.data, input.size());
  if (!back || back->size() != input.size() ||
      (!input.empty() && std::memcmp(back->data(), input.data(), input.size()) != 0)) {
    std::abort();
  }
  return 0;
}
