// Inflate, ZIP setting, deflate or Deflate64 as the first byte's bit 3 says.
// The input is decoded twice: in chunks whose sizes
// come from the input's first bytes (the fast loop runs wherever a chunk
// holds 8 bytes) and one byte at a time (the careful loop only). Both must
// agree on the result, the output and its hand-overs, and the chunks asked
// for must be exactly those that cover the bytes the byte-at-a-time run
// needed. When zlib (a peer) decodes the stream, so must we, to the same
// bytes.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "deflate/inflate_decoder.h"
#include "support/codec_io.h"

namespace {

struct Run {
  kvarc::InflateResult result;
  kvarc::testing::RecordingSink out;
  size_t handed_out;
  int asked_after_end;
  std::vector<size_t> ends;
};

// Chunk sizes from the input: 0 means 1, 255 the whole stream.
Run Decode(std::span<const uint8_t> stream, std::span<const uint8_t> sizes, kvarc::InflateVariant variant) {
  static auto* window = new std::array<uint8_t, kvarc::kInflateWindowSize>();
  window->fill(0);
  std::vector<size_t> pattern;
  for (uint8_t n : sizes) pattern.push_back(n == 0 ? 1 : n == 255 ? stream.size() : n);
  if (pattern.empty()) pattern.push_back(1);
  kvarc::InflateDecoder decoder;
  kvarc::testing::ChunkedSource in(stream, pattern);
  Run r;
  decoder.Begin(*window, variant);
  r.result = decoder.Stream(in, r.out);
  r.handed_out = in.handed_out();
  r.asked_after_end = in.asked_after_end();
  r.ends = in.chunk_ends();
  return r;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// zlib's raw inflate; true when it ends the stream cleanly. `used` is how far it read.
bool ZlibInflate(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t& used) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::array<uint8_t, 65536> buf;
  int r = Z_OK;
  while (r == Z_OK && out.size() < (size_t{64} << 20)) {
    z.next_out = buf.data();
    z.avail_out = buf.size();
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    if (r == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  used = in.size() - z.avail_in;
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n_sizes = std::min<size_t>(data[0] % 8, size - 1);
  const std::span<const uint8_t> sizes(data + 1, n_sizes);
  const std::span<const uint8_t> stream(data + 1 + n_sizes, size - 1 - n_sizes);

  const auto variant = (data[0] & 8) != 0 ? kvarc::InflateVariant::kDeflate64 : kvarc::InflateVariant::kDeflate;
  const Run chunked = Decode(stream, sizes, variant);
  const Run bytewise = Decode(stream, {}, variant);
  Check(chunked.result == bytewise.result);
  Check(chunked.out.data == bytewise.out.data);
  Check(chunked.out.writes == bytewise.out.writes);
  Check(chunked.asked_after_end == bytewise.asked_after_end);
  // The chunked run asked for a chunk exactly when the bytes it had were
  // fewer than the byte-at-a-time run needed.
  const size_t needed = bytewise.handed_out;
  size_t covering = 0;
  for (size_t end : chunked.ends) {
    if (covering >= needed) std::abort();  // a chunk asked for too early
    covering = end;
  }
  Check(covering >= needed);
  // Runs of whole windows, then the rest.
  for (size_t i = 0; i + 1 < chunked.out.writes.size(); ++i) {
    Check(chunked.out.writes[i] == kvarc::InflateDecoder::kOutputRun);
  }
  if (!chunked.out.writes.empty()) Check(chunked.out.writes.back() <= kvarc::InflateDecoder::kOutputRun);
  if (chunked.result != kvarc::InflateResult::kOk) {
    for (size_t w : chunked.out.writes) Check(w % kvarc::kInflateWindowSize == 0);
  }

  // The peer: a stream zlib decodes cleanly (no reference before the start,
  // at most 286/30 codes) decodes here to the same bytes. Zero bytes after
  // what zlib read leave room for a table lookup wider than the last codes.
  std::vector<uint8_t> expected;
  size_t used = 0;
  if (variant == kvarc::InflateVariant::kDeflate && ZlibInflate(stream, expected, used) &&
      expected.size() < (size_t{64} << 20)) {
    std::vector<uint8_t> padded(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(used));
    padded.resize(used + 8, 0);
    const Run ours = Decode(padded, sizes, variant);
    Check(ours.result == kvarc::InflateResult::kOk);
    Check(ours.out.data == expected);
  }
  return 0;
}
