#include "codec/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/fault.h"

namespace kvarc {

namespace {

// No string: below every position and every cutoff.
constexpr int32_t kNone = INT32_MIN;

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
  hash3_ = AllocateArray<int32_t>(kHash3Ways << kHash3Bits);
  hash4_ = AllocateArray<int32_t>(uint32_t{1} << kHash4Bits);
  child_ = AllocateArray<int32_t>(2 * size_t{window});
  if (!hash3_ || !hash4_ || !child_) {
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
  child_.reset();
  window_mask_ = 0;
}

void MatchFinder::Reset() noexcept {
  // Child slots are written whenever their string is entered, before any
  // search can reach them.
  std::fill_n(hash3_.get(), kHash3Ways << kHash3Bits, kNone);
  std::fill_n(hash4_.get(), size_t{1} << kHash4Bits, kNone);
}

void MatchFinder::Slide(uint32_t amount) noexcept {
  const auto delta = static_cast<int32_t>(amount);
  const auto slide = [delta](int32_t& pos) { pos = pos >= delta ? pos - delta : kNone; };
  std::for_each(hash3_.get(), hash3_.get() + (kHash3Ways << kHash3Bits), slide);
  std::for_each(hash4_.get(), hash4_.get() + (size_t{1} << kHash4Bits), slide);
  std::for_each(child_.get(), child_.get() + 2 * (size_t{window_mask_} + 1), slide);
}

template <bool kReport>
MatchFinder::Match MatchFinder::Advance(const uint8_t* buf, uint32_t pos, const Limits& limits) noexcept {
  Match best;
  const uint32_t max_len = limits.max_length;
  if (max_len < kMinInsertLength) return best;
  const uint32_t nice = std::clamp(limits.nice_length, kMinInsertLength, max_len);
  const uint8_t* const in = buf + pos;
  const int32_t here = static_cast<int32_t>(pos);
  // Candidates at or below the cutoff are too far back (and their child slots
  // may already serve a newer string).
  const int32_t cutoff = here - static_cast<int32_t>(std::min(limits.max_distance, window_mask_)) - 1;

  static_assert(kHash3Ways == 2);
  int32_t* const h3 = &hash3_[kHash3Ways * Hash(Load24(in), kHash3Bits)];
  const int32_t cand3[kHash3Ways] = {h3[0], h3[1]};
  h3[1] = h3[0];
  h3[0] = here;
  int32_t* const h4 = &hash4_[Hash(Load32(in), kHash4Bits)];
  int32_t node = *h4;
  *h4 = here;

  uint32_t best_len = kShortestMatch - 1;
  if constexpr (kReport) {
    const uint32_t in3 = Load24(in);
    for (const int32_t cand : cand3) {
      if (cand > cutoff && Load24(buf + cand) == in3) {
        best_len = kShortestMatch;
        best = {kShortestMatch, static_cast<uint32_t>(here - cand)};
        break;
      }
    }
  }

  int32_t* pending_lt = &child_[2 * (pos & window_mask_)];
  int32_t* pending_gt = pending_lt + 1;
  if (node <= cutoff) {
    *pending_lt = kNone;
    *pending_gt = kNone;
    return best;
  }
  uint32_t depth = std::max<uint32_t>(limits.depth, 1);
  uint32_t lt_len = 0;  // known common prefix with the strings smaller than ours
  uint32_t gt_len = 0;  // and with the greater ones
  uint32_t len = 0;
  for (;;) {
    const uint8_t* const match = buf + node;
    int32_t* const node_children = &child_[2 * (static_cast<uint32_t>(node) & window_mask_)];
    if (match[len] == in[len]) {
      len = Extend(in, match, len + 1, max_len);
      if (!kReport || len > best_len) {
        if constexpr (kReport) {
          best_len = len;
          best = {len, static_cast<uint32_t>(here - node)};
        }
        if (len >= nice) {
          if (len >= limits.nice_length) {
            // The older string equals ours as far as the tree orders strings:
            // ours takes its place.
            *pending_lt = node_children[0];
            *pending_gt = node_children[1];
          } else {
            // Our data ends here, so ours cannot be ordered against this
            // string and the strings below it, which agree with it further
            // than that: they leave the tree (which keeps its order when more
            // data follows ours).
            *pending_lt = kNone;
            *pending_gt = kNone;
          }
          return best;
        }
      }
    }
    if (match[len] < in[len]) {
      *pending_lt = node;
      pending_lt = node_children + 1;
      node = *pending_lt;
      lt_len = len;
    } else {
      *pending_gt = node;
      pending_gt = node_children;
      node = *pending_gt;
      gt_len = len;
    }
    if (node <= cutoff || --depth == 0) {
      *pending_lt = kNone;
      *pending_gt = kNone;
      return best;
    }
    len = std::min(lt_len, gt_len);
  }
}

template MatchFinder::Match MatchFinder::Advance<true>(const uint8_t*, uint32_t, const Limits&) noexcept;
template MatchFinder::Match MatchFinder::Advance<false>(const uint8_t*, uint32_t, const Limits&) noexcept;

}  // namespace kvarc
