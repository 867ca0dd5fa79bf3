// The Quantum decoder alone, in memory: folders made by the test encoder
// (window 2^21, frames of 32768 bytes) from text (lines of words and
// numbers) and from binaries (this system's executables), decoded frame by
// frame through the four operations as the cabinet reader drives them.
// Throughput counts decompressed bytes. No peer's decoder can be linked; the
// whole-process comparison with 7z is bench/quantum_bench.sh.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "cab/codec/quantum_decoder.h"
#include "support/quantum_encoder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 8388608 bytes make 256 full frames and are four times the 2097152-byte window, so the decoder's
// window wraps during a folder.
constexpr size_t kSize = size_t{8} << 20;
constexpr unsigned kWindowBits = 21;

// Memory from the heap; no files (the window always fits).
class HeapOnly final : public kvarc::CabCallbacks {
 public:
  void* Alloc(size_t size) noexcept override { return std::malloc(size); }
  void Free(void* block) noexcept override { std::free(block); }
  int32_t Open(const char*, int32_t, int32_t) noexcept override { return -1; }
  int32_t Read(int32_t, std::span<uint8_t>) noexcept override { return -1; }
  int32_t Write(int32_t, std::span<const uint8_t>) noexcept override { return -1; }
  int32_t Close(int32_t) noexcept override { return -1; }
  int64_t Seek(int32_t, int64_t, int32_t) noexcept override { return -1; }
};

// The generator has a fixed seed, so the text is the same on every machine and run, unlike the
// binaries. Whole lines are added until the size is reached, and the last one is cut to give
// exactly kSize bytes.
Bytes Text() {
  static const char* const kWords[] = {"archive", "entry",  "member", "header", "record",  "window",
                                       "symbol",  "stream", "block",  "length", "scanner", "library",
                                       "folder",  "value",  "table",  "index",  "offset",  "frame"};
  uint32_t seed = 1;
  // The multiplication wraps modulo 2^32, where the low bits of such a generator repeat after very
  // few steps; the shift drops the lowest eight and leaves a 24-bit number.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  std::string s;
  while (s.size() < kSize) {
    for (int i = 0; i < 12; ++i) s += std::string(kWords[next() % std::size(kWords)]) + " ";
    s += std::to_string(next() % 16777216) + "\n";
  }
  return Bytes(s.begin(), s.begin() + kSize);
}

// Executables of /usr/bin in name order, concatenated.
Bytes Binaries() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/bin", ec)) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  Bytes all;
  for (const auto& f : files) {
    if (all.size() >= kSize) break;
    std::ifstream in(f, std::ios::binary);
    Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Keeps files that start like an ELF image and passes over scripts and very short files, which
    // would add text to the binary case.
    if (b.size() < 4 || b[0] != 0x7F || b[1] != 'E') continue;
    all.insert(all.end(), b.begin(), b.end());
  }
  // The min matters when the directory holds less than kSize: a plain resize would pad the data
  // with zeros, which compress unusually well.
  all.resize(std::min(all.size(), kSize));
  return all;
}

// `frames` holds the compressed frames in folder order; they must be decoded in that order, since
// matches reach back into earlier frames.
struct Folder {
  Bytes plain;
  std::vector<Bytes> frames;
};

const Folder& FolderOf(bool text) {
  auto make = [](Bytes plain) {
    Folder f{std::move(plain), {}};
    // Reads f.plain, because the parameter has already been moved from.
    f.frames = kvarc::testing::QuantumCompress(f.plain, kWindowBits);
    return f;
  };
  // Both folders are built on the first call, whichever is asked for, so the first case waits for
  // both encodings. That happens before its timed loop, and later calls reuse them.
  static const Folder text_folder = make(Text());
  static const Folder binary_folder = make(Binaries());
  return text ? text_folder : binary_folder;
}

void BM_QuantumDecode(benchmark::State& state, bool text) {
  const Folder& folder = FolderOf(text);
  HeapOnly callbacks;
  uint32_t max_output = 0;
  uint32_t capacity = 0;
  kvarc::CabDecoderHandle* handle = nullptr;
  if (kvarc::QuantumDecoderCreate(max_output, kvarc::CabDecoderConfig{kWindowBits, 0}, callbacks, capacity,
                                  &handle) != kvarc::CabDecodeResult::kOk) {
    state.SkipWithError("create failed");
    return;
  }
  // Holds the whole folder, not one frame, so that the result can be compared with the plain bytes
  // after the loop.
  Bytes out(folder.plain.size());
  for (auto _ : state) {
    // Each iteration starts again at the folder's first frame, which must not see the window and
    // model state left by the last one.
    kvarc::QuantumDecoderReset(handle);
    size_t at = 0;
    for (const Bytes& frame : folder.frames) {
      // A frame does not carry its plain size here, so it is worked out from the room left: a full
      // block, except for a shorter last frame. `at` advances by the same count, which keeps the
      // frames adjacent in `out`.
      uint32_t count = static_cast<uint32_t>(std::min<size_t>(kvarc::kCabBlockMax, out.size() - at));
      if (kvarc::QuantumDecoderDecode(handle, frame, std::span<uint8_t>(out.data() + at, count), count) !=
          kvarc::CabDecodeResult::kOk) {
        state.SkipWithError("decode failed");
        break;
      }
      at += count;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Done once, outside the timing, on what the last iteration left in the buffer.
  if (out != folder.plain) state.SkipWithError("decoded bytes differ");
  kvarc::QuantumDecoderDestroy(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.plain.size()));
}

BENCHMARK_CAPTURE(BM_QuantumDecode, text, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuantumDecode, binaries, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
