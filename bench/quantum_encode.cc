// The Quantum encoder that makes the cabinets of bench/quantum_bench.sh (no
// tool on this system writes Quantum): the test encoder's models, arithmetic
// coder and greedy hash-chain matches, one frame per 32768 bytes.
//
//   quantum_encode WINDOW_BITS FILE... > frames
//
// The files are one folder, one after another. The output is the input of
// quantum_fuzzer: a byte (the window bits minus 10), a byte (page buffers,
// 0), then per frame its uncompressed size, its compressed size (16 bits
// each, little-endian) and its compressed bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/quantum_encoder.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quantum_encode WINDOW_BITS FILE...\n");
    return 2;
  }
  const auto bits = static_cast<unsigned>(std::atoi(argv[1]));
  if (bits < 10 || bits > 21) return 2;
  std::vector<uint8_t> data;
  for (int i = 2; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    data.insert(data.end(), std::istreambuf_iterator<char>(f), {});
  }
  constexpr size_t kFrame = 32768;
  const std::vector<std::vector<uint8_t>> frames = kvarc::testing::QuantumCompress(data, bits, kFrame);
  std::vector<uint8_t> out = {static_cast<uint8_t>(bits - 10), 0};
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t yield = std::min(kFrame, data.size() - i * kFrame);
    const size_t packed = frames[i].size();
    if (packed > 0xFFFF) return 1;
    for (size_t v : {yield, packed}) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), frames[i].begin(), frames[i].end());
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
