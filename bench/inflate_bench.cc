// Inflate speed against zlib and libdeflate on the same raw deflate streams:
// text (the system's licence texts) and binary (executables), compressed by
// zlib at its default level. Throughput counts decompressed bytes.
//
// Explode (ZIP method 6) has no peer that can be linked; its case decodes the
// imploded members of the shared corpus, so that a change to the decoding
// pieces it shares with inflate can be compared with the code before it.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef KVARC_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "deflate/inflate_decoder.h"
#include "zip/explode.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, the same as an empty file; callers see no
// error.
Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Regular files of a directory in name order, concatenated up to `limit` bytes.
Bytes Concatenate(const fs::path& dir, size_t limit) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  Bytes all;
  for (const auto& f : files) {
    // The limit is tested before a file is read, so the last one may overshoot; the resize after
    // the loop cuts the excess.
    if (all.size() >= limit) break;
    Bytes b = ReadAll(f);
    all.insert(all.end(), b.begin(), b.end());
  }
  if (all.size() > limit) all.resize(limit);
  return all;
}

// Makes the input for all the inflate decoders here. The buffer starts at deflateBound's size so
// that one Z_FINISH call can complete the stream, and is then cut to total_out, because the
// decoders take the vector's size as the end of their input.
Bytes Deflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One data set in both forms: `packed` is what the decoders read, and the size of `plain` is what
// their output is checked against and what throughput is counted in.
struct Corpus {
  Bytes plain;
  Bytes packed;
};

Corpus MakeCorpus(const fs::path& dir, size_t limit) {
  Corpus k;
  k.plain = Concatenate(dir, limit);
  k.packed = Deflate(k.plain);
  return k;
}

// Passed to the benchmarks as a function rather than a value, so the files are read and compressed
// when a benchmark first asks for them, not when it is registered.
const Corpus& Text() {
  static const Corpus c = MakeCorpus("/usr/share/common-licenses", size_t{8} << 20);
  return c;
}

const Corpus& Binary() {
  static const Corpus c = MakeCorpus("/usr/bin", size_t{16} << 20);
  return c;
}

// The ZIP extractor's shape: 8192-byte input chunks, a sink for the runs of output.
class Chunks : public kvarc::ChunkSource {
 public:
  explicit Chunks(const Bytes& b) : data_(b) {}
  // An empty span marks the end of the input. A stream of 20000 bytes comes as 8192, 8192 and 3616
  // bytes, then as empty spans.
  std::span<const uint8_t> NextChunk() override {
    const size_t n = std::min<size_t>(8192, data_.size() - offset_);
    std::span<const uint8_t> s(data_.data() + offset_, n);
    offset_ += n;
    return s;
  }

 private:
  // A reference, not a copy: the corpus must outlive this object.
  const Bytes& data_;
  size_t offset_ = 0;
};

class Counter : public kvarc::ByteSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    total += bytes.size();
    // Makes the last byte of each run observable, so the compiler cannot treat the decoded data as
    // unused. The test is needed because back() of an empty span is undefined.
    if (!bytes.empty()) benchmark::DoNotOptimize(bytes.back());
    return true;
  }
  size_t total = 0;
};

void Kvarc(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  // The window is allocated once, outside the timing, and lent to the decoder again by Begin at
  // the start of each iteration.
  auto window = std::make_unique<std::array<uint8_t, kvarc::kInflateWindowSize>>();
  kvarc::InflateDecoder decoder;
  for (auto _ : state) {
    Chunks in(c.packed);
    Counter out;
    decoder.Begin(*window);
    // Success needs both a good result and the full length; the contents are not compared. After
    // SkipWithError the loop must be left explicitly.
    if (decoder.Stream(in, out) != kvarc::InflateResult::kOk || out.total != c.plain.size()) {
      state.SkipWithError("decoding failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}

// zlib with the same shape: a 32768-byte output buffer reused, 8192-byte input.
void Zlib(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  Bytes window(32768);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    size_t offset = 0;
    size_t total = 0;
    int r = Z_OK;
    // inflate returns Z_OK while there is more to do and Z_STREAM_END when finished. If the input
    // runs out early, the refill supplies zero bytes, inflate can make no progress and returns an
    // error code, and the loop ends instead of spinning.
    while (r == Z_OK) {
      if (z.avail_in == 0) {
        const size_t n = std::min<size_t>(8192, c.packed.size() - offset);
        z.next_in = const_cast<Bytef*>(c.packed.data() + offset);
        z.avail_in = static_cast<uInt>(n);
        offset += n;
      }
      z.next_out = window.data();
      z.avail_out = static_cast<uInt>(window.size());
      r = inflate(&z, Z_NO_FLUSH);
      // avail_out is the room left over, so the difference is what this call produced: 768 bytes
      // left of 32768 mean 32000 written.
      total += window.size() - z.avail_out;
      benchmark::DoNotOptimize(window[0]);
    }
    inflateEnd(&z);
    if (r != Z_STREAM_END || total != c.plain.size()) {
      state.SkipWithError("zlib failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}

#ifdef KVARC_BENCH_LIBDEFLATE
// libdeflate decodes whole buffers only: all input, all output at once.
void Libdeflate(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  Bytes out(c.plain.size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t got = 0;
    // Because the real length is asked for through `got`, libdeflate also reports success for
    // output shorter than the buffer; the comparison with the plain size catches that.
    if (libdeflate_deflate_decompress(d, c.packed.data(), c.packed.size(), out.data(), out.size(), &got) !=
            LIBDEFLATE_SUCCESS ||
        got != c.plain.size()) {
      state.SkipWithError("libdeflate failed");
      break;
    }
    benchmark::DoNotOptimize(out[0]);
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}
BENCHMARK_CAPTURE(Libdeflate, text, Text);
BENCHMARK_CAPTURE(Libdeflate, binary, Binary);
#endif

// The imploded members of the corpus's ZIP archives, read from their local
// headers (these archives have no data descriptors).
struct ImplodedMember {
  // The local header's flag word. For imploded data, bits 1 and 2 tell the dictionary size and the
  // number of trees, so it has to reach the decoder with the bytes.
  uint16_t flags;
  uint32_t uncompressed_size;
  Bytes data;
};

std::vector<ImplodedMember> ImplodedMembers() {
  const fs::path dir = fs::path(KVARC_CORPUS_DIR) / "zip" / "commons-compress";
  std::vector<ImplodedMember> members;
  for (const char* name : {"moby-imploded.zip", "lorem-ipsum-implode.zip"}) {
    const Bytes zip = ReadAll(dir / name);
    // The result is widened to unsigned so that le32 can shift the upper half by 16 without
    // touching a sign bit. The bytes 50 4B 03 04 read as 0x4B50 and 0x0403, together 0x04034B50.
    // Neither helper checks bounds; the loop condition guarantees the 30 bytes of a header's fixed
    // part.
    auto le16 = [&](size_t at) { return static_cast<uint32_t>(zip[at] | (zip[at + 1] << 8)); };
    auto le32 = [&](size_t at) { return le16(at) | (le16(at + 2) << 16); };
    size_t at = 0;
    // Walks from one local header to the next and stops at the first other signature, normally the
    // central directory's.
    while (at + 30 <= zip.size() && le32(at) == 0x04034b50) {
      const uint32_t method = le16(at + 8);
      const uint32_t packed = le32(at + 18);
      // The name and the extra field, of varying length, lie between the fixed part and the data:
      // a header at 0 with an 11-byte name and no extra field has its data at 41.
      const size_t data = at + 30 + le16(at + 26) + le16(at + 28);
      if (data + packed > zip.size()) break;
      if (method == 6) {
        members.push_back({static_cast<uint16_t>(le16(at + 6)), le32(at + 22),
                           Bytes(zip.begin() + static_cast<ptrdiff_t>(data),
                                 zip.begin() + static_cast<ptrdiff_t>(data + packed))});
      }
      // Members of other methods are stepped over as well, so an imploded member after them is
      // still found.
      at = data + packed;
    }
  }
  return members;
}

class MemberBytes : public kvarc::ZipByteSource {
 public:
  explicit MemberBytes(const Bytes& b) : data_(b) {}
  int NextByte() override {
    if (offset_ < data_.size()) return data_[offset_++];
    // Reads beyond the end are counted, so Unconsumed can go negative: 102 reads of a 100-byte
    // member give -2. That tells a decoder that ran past its data from one that stopped exactly at
    // the end.
    ++past_end_;
    return kvarc::kZipEndOfData;
  }
  int64_t Unconsumed() const override { return static_cast<int64_t>(data_.size() - offset_) - past_end_; }

 private:
  const Bytes& data_;
  size_t offset_ = 0;
  int64_t past_end_ = 0;
};

void Explode(benchmark::State& state) {
  static const std::vector<ImplodedMember> members = ImplodedMembers();
  if (members.empty()) {
    state.SkipWithError("no imploded members in the corpus");
    return;
  }
  // One iteration decodes every member, so throughput is based on the sum of their sizes.
  size_t plain = 0;
  for (const ImplodedMember& m : members) plain += m.uncompressed_size;
  auto window = std::make_unique<std::array<uint8_t, kvarc::kExplodeWindowSize>>();
  for (auto _ : state) {
    for (const ImplodedMember& m : members) {
      MemberBytes in(m.data);
      Counter out;
      const kvarc::ExplodeOutcome o =
          kvarc::Explode(m.flags, static_cast<uint32_t>(m.data.size()), m.uncompressed_size, in, out, *window);
      if (o.result != kvarc::ExplodeResult::kOk || out.total != m.uncompressed_size) {
        state.SkipWithError("explode failed");
        // A return, since a break would leave only the loop over the members.
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
}

BENCHMARK_CAPTURE(Kvarc, text, Text);
BENCHMARK_CAPTURE(Zlib, text, Text);
BENCHMARK_CAPTURE(Kvarc, binary, Binary);
BENCHMARK_CAPTURE(Zlib, binary, Binary);
BENCHMARK(Explode);

}  // namespace

BENCHMARK_MAIN();
