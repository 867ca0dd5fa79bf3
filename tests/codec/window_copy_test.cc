#include "codec/window_copy.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kvarc {
namespace {

// The model: one byte at a time from the front, source taken modulo the
// window's size; zero_ahead makes a piece whose source starts at or ahead of
// its destination read zeros.
void ModelPiece(std::vector<uint8_t>& w, uint32_t to, uint32_t distance, uint32_t piece, bool zero_ahead) {
  const auto size = static_cast<uint32_t>(w.size());
  const uint32_t from = (to - distance) & (size - 1);
  for (uint32_t i = 0; i < piece; ++i) {
    w[to + i] = zero_ahead && from >= to ? 0 : w[(to + i - distance) & (size - 1)];
  }
}

// Windows of LHA's, inflate's and LZX's sizes (and two tiny ones): every
// piece is as long as it may be, never crosses the window's end or the
// destination limit, and leaves the window as the byte-at-a-time model does.
TEST(WindowCopy, PiecesMatchTheByteAtATimeModelInEveryWindowSize) {
  const uint32_t kSizes[] = {2, 16, 2048, 4096, 8192, 32768, 1u << 21};
  std::mt19937 rng(5);
  for (const uint32_t size : kSizes) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(IsHistoryWindowSize(size));
    std::vector<uint8_t> window(size);
    for (auto& b : window) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> model = window;
    for (int round = 0; round < 4000; ++round) {
      const uint32_t to = static_cast<uint32_t>(rng()) & (size - 1);
      uint32_t distance;
      switch (round % 5) {
        case 0: distance = 1 + static_cast<uint32_t>(rng() % 8); break;  // overlapping runs
        case 1: distance = size * (1 + static_cast<uint32_t>(rng() % 3)); break;  // onto itself
        case 2: distance = size - static_cast<uint32_t>(rng() % 4); break;  // the oldest history
        default: distance = 1 + static_cast<uint32_t>(rng() % (2 * size)); break;
      }
      const uint32_t length = 1 + static_cast<uint32_t>(rng() % 300);
      const uint32_t to_end = to + 1 + static_cast<uint32_t>(rng() % (size - to));
      const bool zero_ahead = round % 7 == 0;
      const uint32_t from = (to - distance) & (size - 1);
      const uint32_t piece = CopyWindowPiece(window, to, distance, length, to_end, zero_ahead);
      ASSERT_GE(piece, 1u);
      ASSERT_LE(piece, length);
      ASSERT_LE(to + piece, to_end);
      ASSERT_LE(from + piece, size);
      ASSERT_TRUE(piece == length || to + piece == to_end || from + piece == size) << "a piece stopped short";
      ModelPiece(model, to, distance, piece, zero_ahead);
      ASSERT_EQ(window, model) << "round " << round;
    }
  }
}

// Whole matches through the loop the decoders use, the destination wrapping
// at the window's end: the result is exactly the byte-at-a-time copy.
TEST(WindowCopy, WholeMatchesWrapExactly) {
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t to;
    uint32_t distance;
    uint32_t length;
  };
  const Case kCases[] = {
      {"a run of one byte across the end", 4096, 4090, 1, 258},
      {"distance 3 across the end", 8192, 8190, 3, 40},
      {"source wraps before the destination", 8192, 5, 9, 30},
      {"the whole window back", 32768, 100, 32768, 70000},
      {"longer than the window", 2048, 17, 5, 5000},
      {"an LZX-sized window", 1u << 21, (1u << 21) - 7, 2, 257},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> window(c.size);
    std::mt19937 rng(c.size);
    for (auto& b : window) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> model = window;
    uint32_t pos = c.to;
    uint32_t length = c.length;
    while (length > 0) {
      const uint32_t piece = CopyWindowPiece(window, pos, c.distance, length, c.size, false);
      pos += piece;
      length -= piece;
      if (pos == c.size) pos = 0;
    }
    uint32_t at = c.to;
    for (uint32_t i = 0; i < c.length; ++i) {
      model[at] = model[(at - c.distance) & (c.size - 1)];
      at = (at + 1) & (c.size - 1);
    }
    EXPECT_EQ(pos, at);
    EXPECT_EQ(window, model);
  }
  EXPECT_FALSE(IsHistoryWindowSize(0));
  EXPECT_FALSE(IsHistoryWindowSize(3000));
  EXPECT_FALSE(IsHistoryWindowSize(size_t{1} << 31));
}

std::vector<uint8_t> RandomWindow(uint32_t size, std::mt19937& rng) {
  std::vector<uint8_t> window(size);
  for (auto& b : window) b = static_cast<uint8_t>(rng());
  return window;
}

// The fast loops' whole-word copy: every distance class (runs of one byte,
// overlaps shorter than a word, whole words), matches ending right at the
// slack before the window's end; the bytes after the match are left as they
// were.
TEST(WindowCopy, FastCopyMatchesTheByteAtATimeModel) {
  constexpr uint32_t kSize = 4096;
  std::mt19937 rng(11);
  std::vector<uint8_t> window = RandomWindow(kSize, rng);
  std::vector<uint8_t> model = window;
  for (int round = 0; round < 20000; ++round) {
    const uint32_t length = 1 + static_cast<uint32_t>(rng() % 258);
    const uint32_t last = kSize - kWindowCopySlack - length;  // the latest start with the slack after it
    const uint32_t to = round % 9 == 0 ? last : 1 + static_cast<uint32_t>(rng() % last);
    const uint32_t distance = 1 + static_cast<uint32_t>(rng() % (round % 3 == 0 ? std::min<uint32_t>(to, 16) : to));
    CopyWindowFast(window.data(), to, distance, length);
    for (uint32_t i = 0; i < length; ++i) model[to + i] = model[to + i - distance];
    ASSERT_EQ(window, model) << "round " << round;
  }
}

// The wide copy from any source position: behind the destination (a byte
// back, a few, a word or more), ahead of it (a source that wrapped, up to
// the window's end) and on it; it copies exactly what the byte-at-a-time
// model does, or refuses a source ahead that runs too close to the window's
// end and writes nothing.
TEST(WindowCopy, WideCopyMatchesTheModelOrRefuses) {
  constexpr uint32_t kSize = 4096;
  std::mt19937 rng(12);
  std::vector<uint8_t> window = RandomWindow(kSize, rng);
  std::vector<uint8_t> model = window;
  int copied = 0;
  int refused = 0;
  for (int round = 0; round < 30000; ++round) {
    const uint32_t length = 1 + static_cast<uint32_t>(rng() % 258);
    const uint32_t last = kSize - kWindowCopyWideSlack - length;
    const uint32_t to = round % 9 == 0 ? last : static_cast<uint32_t>(rng() % (last + 1));
    uint32_t from;
    switch (round % 4) {
      case 0:  // just behind
        from = to - std::min<uint32_t>(to, static_cast<uint32_t>(rng() % 20));
        break;
      case 1:  // ahead, often up to the window's end
        from = kSize - 1 - static_cast<uint32_t>(rng() % std::min<uint32_t>(kSize - to, 300));
        break;
      default:
        from = static_cast<uint32_t>(rng() % kSize);
        break;
    }
    const bool ok = CopyWindowWide(window.data(), kSize, to, from, length);
    const bool fits = from < to || kSize - from >= length + kWindowCopyWideSlack;
    ASSERT_EQ(ok, fits) << "round " << round;
    if (ok) {
      for (uint32_t i = 0; i < length; ++i) model[to + i] = model[from + i];
      ++copied;
    } else {
      ++refused;
    }
    ASSERT_EQ(window, model) << "round " << round;
  }
  EXPECT_GT(copied, 10000);
  EXPECT_GT(refused, 1000);
}

// The linear output's copies: the overrunning one is exact over the match
// and writes at most kMatchOverrunSlack bytes past it, the exact one writes
// nothing past it; both for every distance class, matches up to Deflate64's
// longest.
TEST(WindowCopy, LinearCopiesMatchTheByteAtATimeModel) {
  constexpr uint32_t kSize = 3 * 65536;
  std::mt19937 rng(12);
  for (const bool overrun : {true, false}) {
    std::vector<uint8_t> buffer = RandomWindow(kSize, rng);
    std::vector<uint8_t> model = buffer;
    for (int round = 0; round < 4000; ++round) {
      const uint32_t length = 1 + static_cast<uint32_t>(rng() % (round % 50 == 0 ? 65538 : 300));
      const uint32_t to = 65536 + static_cast<uint32_t>(rng() % (kSize - 65536 - length - kMatchOverrunSlack));
      const uint32_t distance = 1 + static_cast<uint32_t>(rng() % (round % 3 == 0 ? 16 : 65536));
      if (overrun) {
        CopyMatchOverrun(buffer.data() + to, distance, length);
      } else {
        CopyMatchExact(buffer.data() + to, distance, length);
      }
      for (uint32_t i = 0; i < length; ++i) model[to + i] = model[to + i - distance];
      const uint32_t end = to + length;
      ASSERT_TRUE(std::equal(model.begin(), model.begin() + end, buffer.begin())) << "round " << round;
      const uint32_t untouched = overrun ? end + kMatchOverrunSlack : end;
      ASSERT_TRUE(std::equal(model.begin() + untouched, model.end(), buffer.begin() + untouched)) << "round " << round;
      std::copy(buffer.begin() + end, buffer.begin() + untouched, model.begin() + end);
    }
  }
}

}  // namespace
}  // namespace kvarc
