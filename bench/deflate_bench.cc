// The deflate encoder against zlib at level 9 (raw deflate, window 15, memory
// level 8) and, where it is installed, libdeflate at level 9, in memory, on
// the same data: text (the system's licence texts and C headers), binary
// (executables) and incompressible bytes (a seeded generator). Each run
// reports its size as a fraction of zlib's; compare the rows' times for the
// speed ratio (run with --benchmark_repetitions=7 for medians).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "deflate/deflate_encoder.h"

#ifdef KVARC_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Caps on the corpora in bytes: 4194304 of text here, 6291456 of binary below. They bound the time
// of one iteration and keep the size ratios comparable between runs.
constexpr size_t kTextLimit = 4u << 20;
constexpr size_t kBinaryLimit = 6u << 20;
// No executable gives more than its first 1048576 bytes, so at least six files are needed to fill
// kBinaryLimit and one large program cannot crowd out the rest.
constexpr size_t kPerExecutable = 1u << 20;

// Appends the file's first `per_file` bytes, keeping `out` within `limit`.
void Append(Bytes& out, const fs::path& path, size_t limit, size_t per_file = SIZE_MAX) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened adds nothing and reports nothing, so a corpus is made of whatever
  // files the machine has.
  if (!f) return;
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The inner min stops the unsigned subtraction from wrapping once `out` is at or over the limit.
  // With a limit of 4194304 and 4194000 bytes already in `out`, a 1000-byte file is cut to 304.
  // Since b.size() is among the candidates, the resize can only shorten.
  b.resize(std::min({b.size(), per_file, limit - std::min(limit, out.size())}));
  out.insert(out.end(), b.begin(), b.end());
}

// Files of a directory in name order (so every run reads the same bytes).
std::vector<fs::path> Files(const fs::path& dir, bool (*keep)(const fs::path&)) {
  std::vector<fs::path> paths;
  // With an error code passed in, a directory that is missing or cannot be opened gives an empty
  // list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // is_regular_file follows symbolic links, so links need their own test. Without it, a file
    // with several names in the directory would be read once per name.
    if (e.is_regular_file(ec) && !e.is_symlink(ec) && keep(e.path())) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Built on the first call and kept for the life of the process, so repetitions share one copy. The
// licence texts go in first and the headers take the room left up to kTextLimit; subdirectories of
// /usr/include are not entered.
const Bytes& TextCorpus() {
  static const Bytes corpus = [] {
    Bytes b;
    for (const auto& p : Files("/usr/share/common-licenses", [](const fs::path&) { return true; })) {
      Append(b, p, kTextLimit);
    }
    for (const auto& p : Files("/usr/include", [](const fs::path& p) { return p.extension() == ".h"; })) {
      Append(b, p, kTextLimit);
    }
    return b;
  }();
  return corpus;
}

const Bytes& BinaryCorpus() {
  static const Bytes corpus = [] {
    Bytes b;
    for (const char* name : {"/usr/bin/cmake", "/usr/bin/gdb", "/usr/bin/ninja", "/usr/bin/perl",
                             "/usr/bin/python3", "/usr/bin/ls", "/usr/bin/tar", "/usr/bin/bash"}) {
      Append(b, name, kBinaryLimit, kPerExecutable);
    }
    return b;
  }();
  return corpus;
}

// Hands the encoder its input on request and returns 0 once the bytes are used up. It holds a
// view, so the corpus must outlive it, and a used instance cannot be rewound.
class CountingInput final : public kvarc::DeflateInput {
 public:
  explicit CountingInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t Read(std::span<uint8_t> dest) override {
    const size_t n = std::min(dest.size(), bytes_.size() - pos_);
    // An empty span may hold a null pointer, which memcpy does not accept even for a length of
    // zero.
    if (n != 0) std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Drops the compressed bytes and keeps only their count, so storing the output is no part of this
// encoder's time.
class CountingOutput final : public kvarc::DeflateOutput {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    total += bytes.size();
    return true;
  }
  bool CanReposition() override { return true; }
  uint64_t total = 0;
};

uint64_t ZlibLevel9(std::span<const uint8_t> input, Bytes& out) {
  z_stream z{};
  // Negative window bits ask zlib for raw deflate, without its header and checksum, so the size
  // compares directly with the other encoders' output.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the parameters set by deflateInit2, so it is asked for afterwards. With
  // that much room a single Z_FINISH call can complete the stream. `out` stays at the bound's
  // size; only the returned count tells how many bytes are compressed data.
  out.resize(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());  // zlib's interface is not const-correct
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const uint64_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

const Bytes& IncompressibleCorpus() {
  static const Bytes corpus = [] {
    Bytes b(kBinaryLimit);
    std::mt19937 rng(19);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return corpus;
}

enum class Peer { kKvarc, kZlib, kLibdeflate };

void Run(benchmark::State& state, const Bytes& input, Peer peer) {
  if (input.empty()) {
    state.SkipWithError("no input files");
    return;
  }
  Bytes zout;
  // The baseline is measured before the timed loop, for every peer, so that each row can report
  // its ratio. It also brings zout to its full size, which the zlib rows then reuse.
  const uint64_t zlib_size = ZlibLevel9(input, zout);
  kvarc::DeflateEncoder encoder;
  if (!encoder.Init()) {
    state.SkipWithError("out of memory");
    return;
  }
  uint64_t size = 0;
#ifdef KVARC_BENCH_LIBDEFLATE
  libdeflate_compressor* ld = libdeflate_alloc_compressor(9);
  Bytes ld_out(libdeflate_deflate_compress_bound(ld, input.size()));
#else
  if (peer == Peer::kLibdeflate) {
    state.SkipWithError("libdeflate is not installed");
    return;
  }
#endif
  for (auto _ : state) {
    if (peer == Peer::kLibdeflate) {
#ifdef KVARC_BENCH_LIBDEFLATE
      size = libdeflate_deflate_compress(ld, input.data(), input.size(), ld_out.data(), ld_out.size());
#endif
    } else if (peer == Peer::kKvarc) {
      // Source, sink and encoder state start afresh in each iteration, while the encoder object
      // from Init is reused, so its one-time set-up stays out of the timing.
      CountingInput in(input);
      CountingOutput out;
      encoder.OpenOutput(out);
      encoder.ResetTrees();
      encoder.StartInput(9, 0, in);
      size = encoder.Compress().compressed_bytes;
    } else {
      size = ZlibLevel9(input, zout);
    }
    benchmark::DoNotOptimize(size);
  }
#ifdef KVARC_BENCH_LIBDEFLATE
  libdeflate_free_compressor(ld);
#endif
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["in"] = static_cast<double>(input.size());
  state.counters["out"] = static_cast<double>(size);
  // Below 1 means smaller than zlib: 980000 bytes against 1000000 give 0.98. The zlib rows repeat
  // the baseline call and so show 1.
  state.counters["vs_zlib9"] = static_cast<double>(size) / static_cast<double>(zlib_size);
}

void BM_KvarcText(benchmark::State& s) { Run(s, TextCorpus(), Peer::kKvarc); }
void BM_Zlib9Text(benchmark::State& s) { Run(s, TextCorpus(), Peer::kZlib); }
void BM_Libdeflate9Text(benchmark::State& s) { Run(s, TextCorpus(), Peer::kLibdeflate); }
void BM_KvarcBinary(benchmark::State& s) { Run(s, BinaryCorpus(), Peer::kKvarc); }
void BM_Zlib9Binary(benchmark::State& s) { Run(s, BinaryCorpus(), Peer::kZlib); }
void BM_Libdeflate9Binary(benchmark::State& s) { Run(s, BinaryCorpus(), Peer::kLibdeflate); }
void BM_KvarcIncompressible(benchmark::State& s) { Run(s, IncompressibleCorpus(), Peer::kKvarc); }
void BM_Libdeflate9Incompressible(benchmark::State& s) { Run(s, IncompressibleCorpus(), Peer::kLibdeflate); }

BENCHMARK(BM_KvarcText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib9Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libdeflate9Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvarcBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib9Binary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libdeflate9Binary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvarcIncompressible)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libdeflate9Incompressible)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
