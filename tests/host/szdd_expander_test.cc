// The SZDD expander on hand-made streams, and on files made by mscompress.
#include <gtest/gtest.h>

#include "host/szdd_expander.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

using host::SzddExpander;

// Keeps what the expander writes in memory. With fail_ set, Write refuses before touching data, so
// a refused call adds nothing.
class VectorSink final : public ByteSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    if (fail_) return false;
    data.insert(data.end(), bytes.begin(), bytes.end());
    return true;
  }
  Bytes data;
  bool fail_ = false;
};

// Builds the 14 bytes that precede the packed stream: eight signature bytes, the method byte 'A',
// the missing character and the length, lowest byte first. Header(0x01020304) therefore ends in 04
// 03 02 01.
Bytes Header(uint32_t length, uint8_t missing = 0) {
  Bytes h = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', missing};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return h;
}

struct Outcome {
  SzddExpander::Result result;
  Bytes out;
};

// Expands data fed in pieces of `piece` bytes.
Outcome Expand(const Bytes& data, uint32_t length, size_t piece) {
  SzddExpander e(length);
  EXPECT_TRUE(e.Init());
  VectorSink sink;
  // piece must not be 0, or i would never advance. With empty data the loop is skipped and Finish
  // alone gives the result.
  for (size_t i = 0; i < data.size(); i += piece) {
    const size_t n = std::min(piece, data.size() - i);
    // Feed must succeed even for streams that turn out truncated or too short. Those results come
    // from Finish, because more bytes might still follow a Feed.
    EXPECT_TRUE(e.Feed(std::span(data).subspan(i, n), sink));
  }
  // A braced list is evaluated left to right, so anything Finish still writes is already in
  // sink.data when it is copied. Swapping the two members of Outcome would lose that output.
  return {e.Finish(sink), sink.data};
}

TEST(SzddExpander, HeaderKinds) {
  EXPECT_EQ(host::ParseSzddHeader(Header(7, 'x')).kind, host::SzddKind::kSzdd);
  EXPECT_EQ(host::ParseSzddHeader(Header(7, 'x')).missing_char, 'x');
  EXPECT_EQ(host::ParseSzddHeader(Header(0x01020304)).expanded_length, 0x01020304u);
  Bytes b = Header(7);
  // Offset 8 is the method byte. With the signature intact, a method other than 'A' is told apart
  // from a file that is not SZDD at all.
  b[8] = 'B';
  EXPECT_EQ(host::ParseSzddHeader(b).kind, host::SzddKind::kUnknownMethod);
  b = Header(7);
  b[4] = 0;
  EXPECT_EQ(host::ParseSzddHeader(b).kind, host::SzddKind::kNotSzdd);
  const Bytes header = Header(7);
  // One byte short of a whole header, so the last byte of the length is absent.
  EXPECT_EQ(host::ParseSzddHeader(std::span(header).first(13)).kind, host::SzddKind::kNotSzdd);
}

TEST(SzddExpander, HandMadeStreams) {
  struct Case {
    const char* what;
    Bytes data;
    uint32_t length;
    SzddExpander::Result result;
    Bytes out;
  };
  using R = SzddExpander::Result;
  // A flag byte precedes up to eight items and is read from its lowest bit: 1 is a literal, 0 a
  // two-byte match. In F0 F3 the position is F0 plus the high nibble F as bits 8 to 11, giving
  // 0xFF0, and the length is the low nibble 3 plus 3, giving 6. After two literals that makes 8
  // bytes.
  const Case cases[] = {
      {"literals", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01, 'i'}, 9, R::kOk,
       ToBytes("abcdefghi")},
      // The ring starts as spaces: a match before any output copies spaces.
      {"initial spaces", {0x00, 0x00, 0x00}, 3, R::kOk, ToBytes("   ")},
      // Position 0xFF0 is where writing starts: after "ab", a match there of
      // length 6 repeats "ab" (distance 2, overlapping).
      {"overlapping match", {0x03, 'a', 'b', 0xF0, 0xF3}, 8, R::kOk, ToBytes("abababab")},
      {"match cut in half", {0x01, 'a', 0xF0}, 4, R::kTruncated, ToBytes("a")},
      {"ends before the stated length", {0x01, 'a'}, 2, R::kLengthMismatch, ToBytes("a")},
      // Output stops at the stated length: a compressor's padding item is not written.
      {"longer than stated", {0x03, 'a', 'b'}, 1, R::kOk, ToBytes("a")},
      {"empty", {}, 0, R::kOk, {}},
  };
  for (const Case& c : cases) {
    // Piece size 1 puts the two bytes of a match into separate Feed calls, so the expander has to
    // carry its state across them. The largest size exceeds the data and delivers it in one call.
    for (size_t piece = 1; piece <= c.data.size() + 1; ++piece) {
      const Outcome o = Expand(c.data, c.length, piece);
      EXPECT_EQ(o.result, c.result) << c.what << " piece " << piece;
      if (c.result == R::kOk) {
        EXPECT_EQ(o.out, c.out) << c.what << " piece " << piece;
      }
    }
  }
}

TEST(SzddExpander, FilesMadeByMscompressInAnyPieces) {
  for (const char* name : {"notes.txt", "data.bin"}) {
    const Bytes original = ReadFile(Fixture(std::string("szdd/") + name));
    const Bytes compressed = ReadFile(Fixture(std::string("szdd/") + name + "_"));
    const host::SzddHeader header = host::ParseSzddHeader(compressed);
    ASSERT_EQ(header.kind, host::SzddKind::kSzdd);
    // Expand takes the packed stream alone. The header is cut off here and its length is passed
    // separately.
    const Bytes data(compressed.begin() + host::kSzddHeaderSize, compressed.end());
    // A flag byte with eight matches takes 1 + 8 * 2 = 17 bytes, so 16, 17 and 18 cut just before,
    // at and just after the end of such a group.
    for (size_t piece : {size_t{1}, size_t{16}, size_t{17}, size_t{18}, size_t{4096}, data.size()}) {
      const Outcome o = Expand(data, header.expanded_length, piece);
      EXPECT_EQ(o.result, SzddExpander::Result::kOk) << name;
      EXPECT_EQ(o.out, original) << name << " piece " << piece;
    }
  }
}

TEST(SzddExpander, FailingSinkStopsTheExpansion) {
  const Bytes compressed = ReadFile(Fixture("szdd/data.bin_"));
  const host::SzddHeader header = host::ParseSzddHeader(compressed);
  SzddExpander e(header.expanded_length);
  ASSERT_TRUE(e.Init());
  VectorSink sink;
  // Set before the first Feed, so no write can succeed.
  sink.fail_ = true;
  // The answer is not checked, because a refused write may show up here or not until Finish. The
  // test fixes the final result alone.
  e.Feed(std::span(compressed).subspan(host::kSzddHeaderSize), sink);
  EXPECT_EQ(e.Finish(sink), SzddExpander::Result::kOutputFailed);
}

TEST(SzddExpandedName, AsThePlatformsLzServiceNamesIt) {
  const host::SzddHeader plain;
  host::SzddHeader with_t;
  with_t.kind = host::SzddKind::kSzdd;
  with_t.missing_char = 't';
  // Copied after kind is set, so this header still counts as SZDD and differs from with_t in the
  // missing character alone.
  host::SzddHeader without = with_t;
  without.missing_char = 0;
  struct Case {
    const char* path;
    const host::SzddHeader* header;
    const char* expanded;
  };
  const Case cases[] = {
      {"dir/notes.txt_", &without, "dir/notes.txt"},  // mscompress: "_" appended, nothing stored
      {"NOTES.TX_", &with_t, "NOTES.TXT"},             // the stored letter in the name's case
      {"notes.tx_", &with_t, "notes.txt"},
      {"a.b.c_", &with_t, "a.b.ct"},                   // the extension from the first dot on
      {"dir.d/readme_", &with_t, "dir.d/readme_"},     // no extension: unchanged
      {"name.", &with_t, "name"},                      // an empty extension loses its dot
      {"notes.txt", &with_t, "notes.txt"},             // no "_" to replace
      {"notes.tx_", &plain, "notes.tx_"},              // not compressed
  };
  for (const Case& c : cases) EXPECT_EQ(host::ExpandedNameOf(c.path, *c.header), c.expanded) << c.path;
}

}  // namespace
}  // namespace kvarc::testing
