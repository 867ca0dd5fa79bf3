// The deflate encoder against zlib at level 9 (raw deflate, window 15, memory
// level 8) on the same data: text (the system's licence texts and C headers)
// and binary (executables). Each kvarc run reports its size as a fraction of
// zlib's; compare the two rows' times for the speed ratio.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "deflate/deflate_encoder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// With all eight executables present and each over 1 MiB, the per-file cap alone would allow 8
// MiB, so the 6 MiB limit makes the first six in the list fill the corpus.
constexpr size_t kTextLimit = 4u << 20;
constexpr size_t kBinaryLimit = 6u << 20;
constexpr size_t kPerExecutable = 1u << 20;

// Appends the file's first `per_file` bytes, keeping `out` within `limit`.
void Append(Bytes& out, const fs::path& path, size_t limit, size_t per_file = SIZE_MAX) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file adds nothing, so a system that lacks some of the named programs
  // still gets a corpus from the rest.
  if (!f) return;
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The inner min keeps the subtraction from wrapping once `out` has reached the limit; the room
  // left is then 0. With 5.5 MiB held, a 6 MiB limit and a 3 MiB file capped at 1 MiB, 0.5 MiB is
  // kept.
  b.resize(std::min({b.size(), per_file, limit - std::min(limit, out.size())}));
  out.insert(out.end(), b.begin(), b.end());
}

// Files of a directory in name order (so every run reads the same bytes).
std::vector<fs::path> Files(const fs::path& dir, bool (*keep)(const fs::path&)) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // is_regular_file follows links, so the symlink test is needed as well to keep a linked file
    // from entering the corpus again.
    if (e.is_regular_file(ec) && !e.is_symlink(ec) && keep(e.path())) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

const Bytes& TextCorpus() {
  // Built on the first call and kept, so the kvarc and zlib rows compress the same bytes. Run gets
  // the finished corpus, which keeps file reading out of its timed loop.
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

class CountingInput final : public kvarc::DeflateInput {
 public:
  explicit CountingInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t Read(std::span<uint8_t> dest) override {
    // At the end of the data n is 0, and that is what the encoder gets from every further call.
    // The position never goes back, so each compression needs a new object.
    const size_t n = std::min(dest.size(), bytes_.size() - pos_);
    if (n != 0) std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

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
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the parameters just set, so it has to follow deflateInit2. A buffer of
  // that size lets the single Z_FINISH call below complete the stream. The caller's buffer is
  // reused, so later calls with the same input need no new allocation.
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

void Run(benchmark::State& state, const Bytes& input, bool ours) {
  if (input.empty()) {
    state.SkipWithError("no input files");
    return;
  }
  Bytes zout;
  // This untimed run supplies the divisor for vs_zlib9 in both rows, and also grows `zout` to its
  // full size before timing starts.
  const uint64_t zlib_size = ZlibLevel9(input, zout);
  kvarc::DeflateEncoder encoder;
  if (!encoder.Init()) {
    state.SkipWithError("out of memory");
    return;
  }
  uint64_t size = 0;
  for (auto _ : state) {
    if (ours) {
      CountingInput in(input);
      CountingOutput out;
      // The encoder is set up once outside the loop and rearmed here on each pass: output, trees
      // and input are all set before Compress runs.
      encoder.OpenOutput(out);
      encoder.ResetTrees();
      encoder.StartInput(9, 0, in);
      size = encoder.Compress().compressed_bytes;
    } else {
      size = ZlibLevel9(input, zout);
    }
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["in"] = static_cast<double>(input.size());
  state.counters["out"] = static_cast<double>(size);
  // Below 1 the output is smaller than zlib's: 980,000 bytes against 1,000,000 gives 0.98. The
  // zlib row divides its own size by itself and shows 1.
  state.counters["vs_zlib9"] = static_cast<double>(size) / static_cast<double>(zlib_size);
}

void BM_KvarcText(benchmark::State& s) { Run(s, TextCorpus(), true); }
void BM_Zlib9Text(benchmark::State& s) { Run(s, TextCorpus(), false); }
void BM_KvarcBinary(benchmark::State& s) { Run(s, BinaryCorpus(), true); }
void BM_Zlib9Binary(benchmark::State& s) { Run(s, BinaryCorpus(), false); }

BENCHMARK(BM_KvarcText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib9Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvarcBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib9Binary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
