// Hand-made shrunk streams for unshrink's edge cases and the faults it
// refuses.
#include "zip/unshrink.h"

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_io.h"
#include "support/test_support.h"
#include "support/member_source.h"

namespace kvarc {
namespace {

using testing::BitWriter;
using testing::Bytes;
using testing::MemberSource;
using testing::RecordingSink;

// Codes at the current width; Grow() and Clear() write the two escapes.
class ShrinkStream {
 public:
  ShrinkStream& Codes(std::initializer_list<uint32_t> codes) {
    for (uint32_t c : codes) w_.Bits(c, width_);
    return *this;
  }
  ShrinkStream& Text(std::string_view s) {
    for (char c : s) w_.Bits(static_cast<uint8_t>(c), width_);
    return *this;
  }
  ShrinkStream& Grow() {
    Codes({256, 1});
    ++width_;
    return *this;
  }
  ShrinkStream& Clear() { return Codes({256, 2}); }
  const Bytes& bytes() const { return w_.bytes(); }

 private:
  BitWriter w_;
  unsigned width_ = 9;
};

struct Decoded {
  UnshrinkResult result;
  std::string output;
  std::vector<size_t> writes;
};

Decoded Unshrink(const Bytes& stream, uint32_t size = 1'000'000, int fail_from = -1) {
  auto work = std::make_unique<UnshrinkWorkArea>();
  MemberSource in(stream);
  RecordingSink out;
  out.fail_from = fail_from;
  const UnshrinkResult r = kvarc::Unshrink(size, in, out, *work);
  return {r, std::string(out.data.begin(), out.data.end()), out.writes};
}

TEST(Unshrink, EdgeCases) {
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t size;
    UnshrinkResult result;
    std::string output;
  };
  const Case kCases[] = {
      {"a code equal to the next free one: its string plus its first byte",
       ShrinkStream().Codes({97, 257}).bytes(), 3, UnshrinkResult::kOk, "aaa"},
      {"three escapes 256,1 make the later codes 12 bits wide",
       ShrinkStream().Text("a").Grow().Grow().Grow().Text("b").Codes({257}).bytes(), 4, UnshrinkResult::kOk,
       "abab"},
      {"strings of strings", ShrinkStream().Text("ab").Codes({257, 258, 259}).bytes(), 9, UnshrinkResult::kOk,
       "ab" "ab" "ba" "abb"},
      // a b ab c: 257=ab 258=ba 259=abc. Clearing frees the childless 258 and
      // 259 and keeps 257 (parent of 259); then 258=ca, 259=abc, and 260 is
      // the next code to be given.
      {"partial clearing frees the codes without children",
       ShrinkStream().Codes({97, 98, 257, 99}).Clear().Codes({257, 258, 260}).bytes(), 12, UnshrinkResult::kOk,
       "ababc" "ab" "ca" "cac"},
      {"escape 256 followed by anything else does nothing",
       ShrinkStream().Text("a").Codes({256, 7}).Text("b").bytes(), 2, UnshrinkResult::kOk, "ab"},
      {"decoding stops at the stated size", ShrinkStream().Text("abcdef").bytes(), 3, UnshrinkResult::kOk,
       "abc"},
      {"a string may pass the stated size", ShrinkStream().Text("ab").Codes({257}).bytes(), 3,
       UnshrinkResult::kOk, "abab"},
      {"size 0: the first code and one more", ShrinkStream().Text("abc").bytes(), 0, UnshrinkResult::kOk, "ab"},
      {"no input, no output", {}, 10, UnshrinkResult::kOk, ""},
      {"bits short of a code at the end are no code", Bytes{'a', 0x02}, 10, UnshrinkResult::kOk, "a"},
      // The faults no shrink stream holds.
      {"a free code that is not the next one", ShrinkStream().Codes({97, 300}).bytes(), 10,
       UnshrinkResult::kCorrupt, "a"},
      {"a string whose prefix is a free code", ShrinkStream().Codes({300, 257}).bytes(), 10,
       UnshrinkResult::kCorrupt, ","},
      {"a code that is its own prefix", ShrinkStream().Codes({257, 97, 257}).bytes(), 10,
       UnshrinkResult::kCorrupt, std::string("\x01" "a", 2)},
      {"codes wider than 13 bits",
       ShrinkStream().Text("a").Grow().Grow().Grow().Grow().Codes({256, 1}).Text("b").bytes(), 10,
       UnshrinkResult::kCorrupt, "a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded r = Unshrink(c.stream, c.size);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.output, c.output);
  }
}

// Every code is given (257..8191), then more codes come: none is given and
// decoding goes on; the last code given still decodes.
TEST(Unshrink, AFullTableGivesNoMoreCodes) {
  ShrinkStream s;
  for (int i = 0; i < 8000; ++i) s.Text("a");
  s.Grow().Grow().Grow().Grow().Codes({8191, 300});
  const Decoded r = Unshrink(s.bytes());
  EXPECT_EQ(r.result, UnshrinkResult::kOk);
  EXPECT_EQ(r.output, std::string(8000 + 4, 'a'));
}

TEST(Unshrink, HandsOverFullBuffersThenTheRest) {
  // 'a' then codes of growing runs of 'a': 257 = aa, 258 = aaa, ...
  ShrinkStream s;
  s.Text("a");
  size_t n = 1;
  unsigned width = 9;
  for (uint32_t code = 257; n < 150000; ++code) {
    if (code == (1u << width)) {
      s.Grow();
      ++width;
    }
    s.Codes({code});
    n += code - 255;
  }
  const Decoded r = Unshrink(s.bytes(), static_cast<uint32_t>(n));
  ASSERT_EQ(r.result, UnshrinkResult::kOk);
  EXPECT_EQ(r.output, std::string(n, 'a'));
  EXPECT_EQ(r.writes, (std::vector<size_t>{65536, 65536, n - 2 * 65536}));
}

TEST(Unshrink, OutputFailureIsReportedAtTheEnd) {
  ShrinkStream s;
  s.Text("a");
  for (uint32_t code = 257; code < 511; ++code) s.Codes({code});
  const Decoded r = Unshrink(s.bytes(), 10'000'000, 0);
  EXPECT_EQ(r.result, UnshrinkResult::kOutputFailed);
  EXPECT_EQ(r.writes.size(), 1u);  // decoding went on to the end
}

// The textbook form of the code table: partial clearing marks every parent
// by a walk over all codes and frees the unmarked ones; strings are built by
// walking the parents. It refuses what the decoder refuses. Streams are made
// step by step, mostly from codes whose strings this table can build, and
// the decoder must produce what the table does, to the same end.
class TextbookTable {
 public:
  static constexpr uint16_t kFree = 8192;
  TextbookTable() {
    for (uint32_t c = 0; c < 256; ++c) parent_[c] = 256, value_[c] = static_cast<uint8_t>(c);
    parent_[256] = 256;
    for (uint32_t c = 257; c < 8192; ++c) parent_[c] = kFree;
  }
  uint32_t NextFree() const {
    uint32_t c = search_from_;
    while (c < 8192 && parent_[c] != kFree) ++c;
    return c;
  }
  void First(uint32_t code) {
    out_ += static_cast<char>(code & 0xFF);
    previous_ = code;
  }
  // The string a code stands for now; false for a code the decoder refuses.
  bool String(uint32_t code, std::string& s) const {
    const bool is_free = parent_[code] == kFree;
    if (is_free && code != NextFree()) return false;
    s.clear();
    for (uint32_t c = is_free ? previous_ : code;; c = parent_[c]) {
      if (parent_[c] == kFree || s.size() == 8192) return false;
      s.insert(s.begin(), static_cast<char>(value_[c]));
      if (parent_[c] == 256) break;
    }
    if (is_free) s += s[0];
    return true;
  }
  bool Code(uint32_t code) {
    std::string s;
    if (!String(code, s)) return false;
    out_ += s;
    if (const uint32_t next = NextFree(); next < 8192) {
      parent_[next] = static_cast<uint16_t>(previous_);
      value_[next] = static_cast<uint8_t>(s[0]);
      search_from_ = next + 1;
    }
    previous_ = code;
    return true;
  }
  void Clear() {
    std::vector<bool> marked(8192, false);
    for (uint32_t c = 257; c < 8192; ++c) {
      if (parent_[c] > 256 && parent_[c] < 8192) marked[parent_[c]] = true;
    }
    for (uint32_t c = 257; c < 8192; ++c) {
      if (!marked[c]) parent_[c] = kFree;
    }
    search_from_ = 257;
  }
  const std::string& out() const { return out_; }

 private:
  std::array<uint16_t, 8192> parent_{};
  std::array<uint8_t, 8192> value_{};
  uint32_t search_from_ = 257;
  uint32_t previous_ = 0;
  std::string out_;
};

TEST(Unshrink, MatchesTheTextbookTableThroughClearings) {
  std::mt19937 rng(2024);
  int corrupt_rounds = 0;
  for (int round = 0; round < 400; ++round) {
    TextbookTable table;
    BitWriter w;
    unsigned width = 9;
    const auto first = static_cast<uint32_t>(rng() % 256);
    w.Bits(first, width);
    table.First(first);
    bool corrupt = false;
    const int steps = 50 + static_cast<int>(rng() % 4000);
    for (int i = 0; i < steps && !corrupt; ++i) {
      const auto roll = static_cast<uint32_t>(rng() % 1000);
      if (roll < 15) {
        w.Bits(256, width).Bits(2, width);
        table.Clear();
        continue;
      }
      if (roll < 25 && width < 13) {
        w.Bits(256, width).Bits(1, width);
        ++width;
        continue;
      }
      const auto any = [&] { return static_cast<uint32_t>(257 + rng() % ((1u << width) - 257)); };
      const auto literal = [&] { return static_cast<uint32_t>(rng() % 256); };
      uint32_t code = roll < 300 ? literal() : roll < 400 ? table.NextFree() : any();
      // Now and then any code at all: the decoder must refuse what the table refuses.
      std::string s;
      if (roll < 995) {
        for (int tries = 0; tries < 30 && (code >= (1u << width) || !table.String(code, s)); ++tries) code = any();
        if (code >= (1u << width) || !table.String(code, s)) code = literal();
      }
      if (code >= (1u << width)) code = literal();
      w.Bits(code, width);
      corrupt = !table.Code(code);
    }
    corrupt_rounds += corrupt;
    const Decoded r = Unshrink(w.bytes(), 0xFFFFFFFF);
    ASSERT_EQ(r.result, corrupt ? UnshrinkResult::kCorrupt : UnshrinkResult::kOk) << "round " << round;
    ASSERT_EQ(r.output, table.out()) << "round " << round;
  }
  // Both endings were tried often.
  EXPECT_GT(corrupt_rounds, 10);
  EXPECT_LT(corrupt_rounds, 390);
}

}  // namespace
}  // namespace kvarc
