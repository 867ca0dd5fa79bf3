// CRC-32 at run time: carry-less multiplication folds the data sixty-four
// bytes a step on x86 processors that have PCLMULQDQ (told at run time, so
// one build serves every processor, 32-bit ones included); the sixteen-way
// table slices serve everywhere else and take every tail.
//
// The folding follows "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ Instruction" (Gopal et al., 2009), for the bit-reflected
// polynomial: the constants are x^k mod P(x) for the distances folded over,
// bit-reflected and shifted by one, and the last 64 bits are reduced to 32 by
// Barrett reduction.
#include "util/crc32.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KVARC_CRC32_CLMUL 1
#include <immintrin.h>
#endif

namespace kvarc {

#if KVARC_CRC32_CLMUL
namespace {

// Shorter inputs are sliced: the fold's setup and final reduction cost
// about what slicing them does.
constexpr size_t kFoldMinimum = 128;

// x^(4*128+32) and x^(4*128-32) mod P: four blocks folded onto the next four.
constexpr uint64_t kFold4Low = 0x154442bd4u, kFold4High = 0x1c6e41596u;
// x^(128+32) and x^(128-32) mod P: one block onto the next.
constexpr uint64_t kFold1Low = 0x1751997d0u, kFold1High = 0x0ccaa009eu;
// x^64 mod P: 64 bits onto the 32 above them.
constexpr uint64_t kFold64 = 0x163cd6124u;
// P itself and floor(x^64 / P), for the Barrett reduction.
constexpr uint64_t kPolynomialFull = 0x1db710641u, kBarrettQuotient = 0x1f7011641u;

__attribute__((target("pclmul,sse2"))) inline __m128i Pair(uint64_t low, uint64_t high) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// block * (low half of k) ^ block * (high half of k), the two 64-bit halves
// of the block multiplied apart: the block carried forward by k's distance.
__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i block, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Needs at least 64 bytes; folds whole 16-byte blocks and leaves the rest
// (fewer than 16 bytes) at *p for the caller.
__attribute__((target("pclmul,sse2"))) uint32_t FoldBlocks(uint32_t state, const uint8_t*& p, size_t& n) {
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k4 = Pair(kFold4Low, kFold4High);
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(Fold(x0, k4), Load(p));
    x1 = _mm_xor_si128(Fold(x1, k4), Load(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k4), Load(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k4), Load(p + 48));
  }
  const __m128i k1 = Pair(kFold1Low, kFold1High);
  __m128i x = _mm_xor_si128(Fold(x0, k1), x1);
  x = _mm_xor_si128(Fold(x, k1), x2);
  x = _mm_xor_si128(Fold(x, k1), x3);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(Fold(x, k1), Load(p));

  // 128 bits to 96: the low half carried onto the high half.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k1, 0x10));
  // 96 bits to 64.
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), Pair(kFold64, 0), 0x00));
  // Barrett reduction of the 64 bits to the 32-bit remainder.
  const __m128i barrett = Pair(kPolynomialFull, kBarrettQuotient);
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x00);
  x = _mm_xor_si128(x, q);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

bool HasCarrylessMultiply() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return has;
}

}  // namespace
#endif

uint32_t Crc32Extend(uint32_t state, std::span<const uint8_t> bytes) {
#if KVARC_CRC32_CLMUL
  if (bytes.size() >= kFoldMinimum && HasCarrylessMultiply()) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    state = FoldBlocks(state, p, n);
    return crc32_detail::ExtendBytewise(state, std::span(p, n));
  }
#endif
  return crc32_detail::ExtendSliced(state, bytes);
}

}  // namespace kvarc
