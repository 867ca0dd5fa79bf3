// CRC-32 speed against zlib's crc32 on the same bytes, from the sizes of
// small members to whole buffers of decoded output. "kvarc" is what the
// library runs (carry-less folding where the processor has it); "kvarc_sliced"
// is the table fallback of processors without it.
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/crc32.h"

namespace {

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(1 << 20);
    std::mt19937 rng(7);
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

template <class F>
void Run(benchmark::State& state, F crc) {
  const std::span<const uint8_t> data(Data().data(), static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32_kvarc(benchmark::State& state) {
  Run(state, [](std::span<const uint8_t> d) { return kvarc::ComputeCrc32(d); });
}
void BM_Crc32_kvarc_sliced(benchmark::State& state) {
  Run(state, [](std::span<const uint8_t> d) { return ~kvarc::Crc32ExtendSliced(0xFFFFFFFFu, d); });
}
void BM_Crc32_zlib(benchmark::State& state) {
  Run(state, [](std::span<const uint8_t> d) { return crc32(0, d.data(), static_cast<uInt>(d.size())); });
}

#define SIZES Arg(256)->Arg(4096)->Arg(32768)->Arg(1 << 20)
BENCHMARK(BM_Crc32_kvarc)->SIZES;
BENCHMARK(BM_Crc32_kvarc_sliced)->SIZES;
BENCHMARK(BM_Crc32_zlib)->SIZES;

}  // namespace

BENCHMARK_MAIN();
