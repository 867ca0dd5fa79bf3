#include "codec/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/fault.h"

namespace kvarc {

namespace {

// Table entries hold a position plus 1; 0 is no string, below every cutoff.
constexpr uint16_t kNone = 0;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first three bytes as a number, the same on every byte order.
inline uint32_t Load24(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

inline uint32_t Hash(uint32_t value, unsigned bits) { return (value * 0x1E35A7BDu) >> (32 - bits); }

// The length of the common prefix of a and b, from `len` (known equal) up to
// at most `max`; reads no byte at or past offset `max`.
inline uint32_t Extend(const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t max) {
  while (len + 8 <= max) {
    if (const uint64_t diff = Load64(a + len) ^ Load64(b + len); diff != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return len + static_cast<uint32_t>(std::countr_zero(diff) >> 3);
      } else {
        return len + static_cast<uint32_t>(std::countl_zero(diff) >> 3);
      }
    }
    len += 8;
  }
  while (len < max && a[len] == b[len]) ++len;
  return len;
}

}  // namespace

bool MatchFinder::Allocate(unsigned window_bits) noexcept {
  Release();
  const uint32_t window = uint32_t{1} << window_bits;
  hash3_ = AllocateArray<uint16_t>(kHash3Ways << kHash3Bits);
  hash4_ = AllocateArray<uint16_t>(size_t{1} << kHash4Bits);
  link_ = AllocateArray<uint16_t>(window);
  if (!hash3_ || !hash4_ || !link_) {
    Release();
    return false;
  }
  window_mask_ = window - 1;
  Reset();
  return true;
}

void MatchFinder::Release() noexcept {
  hash3_.reset();
  hash4_.reset();
  link_.reset();
  window_mask_ = 0;
}

void MatchFinder::Reset() noexcept {
  // Links are written whenever their string is entered, before any search
  // can reach them.
  std::fill_n(hash3_.get(), kHash3Ways << kHash3Bits, kNone);
  std::fill_n(hash4_.get(), size_t{1} << kHash4Bits, kNone);
}

void MatchFinder::Slide(uint32_t amount) noexcept {
  const auto slide = [amount](uint16_t& entry) {
    entry = static_cast<uint16_t>(entry > amount ? entry - amount : kNone);
  };
  std::for_each(hash3_.get(), hash3_.get() + (kHash3Ways << kHash3Bits), slide);
  std::for_each(hash4_.get(), hash4_.get() + (size_t{1} << kHash4Bits), slide);
  std::for_each(link_.get(), link_.get() + size_t{window_mask_} + 1, slide);
}

template <bool kReport, bool kShort>
MatchFinder::Match MatchFinder::Advance(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept {
  Match best;
  const uint32_t max_len = limits.max_length;
  if (max_len < kMinInsertLength || pos >= kMaxPosition) return best;
  const uint8_t* const in = buf + pos;
  const auto here = static_cast<uint16_t>(pos + 1);  // as the tables hold it

  static_assert(kHash3Ways == 2);
  uint32_t cand3[kHash3Ways] = {kNone, kNone};
  if constexpr (kShort) {
    uint16_t* const h3 = &hash3_[kHash3Ways * Hash(Load24(in), kHash3Bits)];
    cand3[0] = h3[0];
    cand3[1] = h3[1];
    h3[1] = h3[0];
    h3[0] = here;
  }
  const uint32_t first4 = Load32(in);
  uint16_t* const h4 = &hash4_[Hash(first4, kHash4Bits)];
  uint32_t entry = *h4;
  uint16_t* const link = link_.get();
  *h4 = here;
  link[pos & window_mask_] = static_cast<uint16_t>(entry);
  if constexpr (!kReport) return best;

  // The next position's buckets are fetched while this one's chain is walked.
  if (kShort && max_len > kMinInsertLength) {
    __builtin_prefetch(&hash4_[Hash(Load32(in + 1), kHash4Bits)], 1);
    __builtin_prefetch(&hash3_[kHash3Ways * Hash(Load24(in + 1), kHash3Bits)], 1);
  }
  // Entries at or below the cutoff are too far back (and their links may
  // already serve a newer string); kNone is below every cutoff.
  const uint32_t max_distance = std::min(limits.max_distance, window_mask_);
  const uint32_t cutoff = pos > max_distance ? pos - max_distance : 0;
  const uint32_t nice = std::min(limits.nice_length, max_len);

  uint32_t best_len = kShortestMatch - 1;
  // Every string of the chain shares the 4-byte hash: a candidate is compared
  // only when its first four bytes are ours and it agrees on the four bytes
  // that end a match longer than the best one.
  for (uint32_t depth = std::max<uint32_t>(limits.depth, 1); entry > cutoff; entry = link[(entry - 1) & window_mask_]) {
    const uint8_t* const match = buf + entry - 1;
    const uint32_t tail = best_len >= 3 ? best_len - 3 : 0;
    if (Load32(match + tail) == Load32(in + tail) && Load32(match) == first4) {
      const uint32_t len = Extend(in, match, kMinInsertLength, max_len);
      if (len > best_len) {
        best_len = len;
        best = {len, pos + 1 - entry};
        if (len >= nice) break;
      }
    }
    if (--depth == 0) break;
  }
  if (kShort && best_len < kShortestMatch) {
    // Nothing of 4 bytes: the latest strings with our first 3 bytes' hash.
    const uint32_t in3 = first4 & 0xFFFFFF;
    for (const uint32_t cand : cand3) {
      if (cand > cutoff && (Load32(buf + cand - 1) & 0xFFFFFF) == in3) return {kShortestMatch, pos + 1 - cand};
    }
  }
  return best;
}

template MatchFinder::Match MatchFinder::Advance<true>(const uint8_t*, uint32_t, const Limits&) noexcept;
template MatchFinder::Match MatchFinder::Advance<false>(const uint8_t*, uint32_t, const Limits&) noexcept;
template MatchFinder::Match MatchFinder::Advance<true, false>(const uint8_t*, uint32_t, const Limits&) noexcept;

}  // namespace kvarc
