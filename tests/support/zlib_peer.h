// zlib as a decoding peer for tests and fuzz targets only (never linked into
// the library): raw inflate, window bits -15.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvarc::testing {

// The bytes a raw deflate stream stands for; nullopt unless the stream ends
// properly with nothing left over and yields at most `expected_size` bytes.
// `history` is the data the stream may refer back into (a preset dictionary).
inline std::optional<std::vector<uint8_t>> ZlibInflateRaw(
    std::span<const uint8_t> stream, size_t expected_size,
    std::span<const uint8_t> history = {}) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  if (!history.empty() &&
      inflateSetDictionary(&z, history.data(), static_cast<uInt>(history.size())) != Z_OK) {
    inflateEnd(&z);
    return std::nullopt;
  }
  std::vector<uint8_t> in(stream.begin(), stream.end());  // zlib takes a non-const pointer
  std::vector<uint8_t> out(expected_size + 1);  // a spare byte shows output beyond the expected size
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const size_t produced = z.total_out;
  const bool consumed = z.avail_in == 0;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || !consumed || produced > expected_size) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace kvarc::testing
