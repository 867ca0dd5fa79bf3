// The imploded, shrunk and Deflate64 members of the shared corpus, decoded
// and compared with the digests the reference tools agree on.
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_io.h"
#include "support/test_support.h"
#include "deflate/inflate_decoder.h"
#include "util/bytes.h"
#include "zip/explode.h"
#include "support/member_source.h"
#include "zip/unshrink.h"

namespace kvarc {
namespace {

using testing::Bytes;
using testing::MemberSource;
using testing::RecordingSink;

// data is a view into the archive's bytes and owns nothing, so the buffer given to ReadMembers
// must outlive the member. In CheckCorpus the archives map keeps it alive.
struct Member {
  std::string name;
  uint16_t method;
  // Taken from the local header. Explode needs the flags because for imploded data they tell the
  // window size and the number of trees.
  uint16_t local_flags;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  std::span<const uint8_t> data;
};

constexpr uint8_t kEndSignature[] = {'P', 'K', 5, 6};
constexpr uint8_t kCentralSignature[] = {'P', 'K', 1, 2};
constexpr uint8_t kLocalSignature[] = {'P', 'K', 3, 4};

bool HasSignature(ByteSpan zip, size_t at, const uint8_t (&sig)[4]) {
  // The first test keeps the unsigned subtraction from wrapping when the position lies past the
  // end.
  return at <= zip.size() && zip.size() - at >= 4 && std::equal(sig, sig + 4, zip.begin() + static_cast<ptrdiff_t>(at));
}

// Just enough of the ZIP format for the test: the end record nearest the end,
// the central directory (allowing for leading bytes), each local header.
std::vector<Member> ReadMembers(ByteSpan zip) {
  std::vector<Member> members;
  // An end record without a comment is 22 bytes long, so anything shorter cannot hold one, and the
  // subtraction below would wrap.
  if (zip.size() < 22) return members;
  size_t end = zip.size() - 22;
  while (!HasSignature(zip, end, kEndSignature)) {
    // The archive comment is at most 65535 bytes, so a record starts no more than 65557 bytes
    // before the end; 66000 covers that. The test for 0 comes before the decrement so that the
    // position cannot wrap.
    if (end == 0 || zip.size() - end > 66000) return members;
    --end;
  }
  const uint16_t count = LoadLe16(zip, end + 10).value_or(0);
  const uint32_t dir_size = LoadLe32(zip, end + 12).value_or(0);
  const uint32_t dir_offset = LoadLe32(zip, end + 16).value_or(0);
  // The directory is taken to end where the end record starts. With the record at 1500, a stated
  // offset of 900 and a size of 100, there are 500 leading bytes and the directory is at 1400. The
  // arithmetic is signed because damaged fields can make the difference negative.
  const int64_t leading = static_cast<int64_t>(end) - (int64_t{dir_offset} + dir_size);
  size_t p = static_cast<size_t>(int64_t{dir_offset} + leading);
  for (uint16_t i = 0; i < count && HasSignature(zip, p, kCentralSignature); ++i) {
    const auto flags = LoadLe16(zip, p + 8).value_or(0);
    const auto method = LoadLe16(zip, p + 10).value_or(0);
    const auto csize = LoadLe32(zip, p + 20).value_or(0);
    const auto usize = LoadLe32(zip, p + 24).value_or(0);
    const size_t nlen = LoadLe16(zip, p + 28).value_or(0);
    const size_t xlen = LoadLe16(zip, p + 30).value_or(0);
    const size_t clen = LoadLe16(zip, p + 32).value_or(0);
    // Local header offsets are counted from the start of the archive proper, so they need the same
    // shift as the directory.
    const auto local = static_cast<size_t>(LoadLe32(zip, p + 42).value_or(0) + leading);
    if (p + 46 + nlen > zip.size()) break;
    Member m;
    m.name.assign(zip.begin() + static_cast<ptrdiff_t>(p + 46), zip.begin() + static_cast<ptrdiff_t>(p + 46 + nlen));
    m.method = method;
    // Moves on to the next record before any of the checks that skip this member, so that a
    // skipped one does not hold up the loop.
    p += 46 + nlen + xlen + clen;
    if (!HasSignature(zip, local, kLocalSignature)) continue;
    m.local_flags = LoadLe16(zip, local + 6).value_or(0);
    // The name and extra lengths come from the local header, since its extra field may differ in
    // length from the central one.
    const size_t data = local + 30 + LoadLe16(zip, local + 26).value_or(0) + LoadLe16(zip, local + 28).value_or(0);
    // Sizes of a member with a data descriptor are in the central record.
    const uint32_t local_usize = LoadLe32(zip, local + 22).value_or(0);
    // Flag bit 3 announces a data descriptor, and the local size is then usually 0. The central
    // size is used only when both hold.
    m.uncompressed_size = (flags & 0x0008) && local_usize == 0 ? usize : local_usize;
    m.compressed_size = csize;
    // Comparing against what remains after the start avoids a sum that could overflow; a member
    // running past the end is left out.
    if (data > zip.size() || zip.size() - data < csize) continue;
    m.data = zip.subspan(data, csize);
    members.push_back(m);
  }
  return members;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    // The leading bits of the first byte give the length of the sequence: 0xC3 shifted right by 5
    // is 6, so two bytes. A continuation byte such as 0x80 matches no case and yields 0, which
    // makes the name invalid.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A stored name as the reference lists it: valid UTF-8 as it stands (control
// characters escaped), anything else with every byte outside printable ASCII
// written as \xHH.
std::string ReferenceName(const std::string& name) {
  std::string out;
  // Decided once for the whole name: a single invalid sequence causes every byte from 0x80 up to
  // be escaped, even those that would form valid characters.
  const bool utf8 = IsUtf8(name);
  for (const char ch : name) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80)) {
      // The escape takes four characters and the terminator, so it fits.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

struct Expected {
  std::string sha256;
  // Set by CheckCorpus when a member with this name and method turns up; a row still false at the
  // end fails the test.
  bool seen = false;
};

// (archive, entry) -> digest, for the rows of one method that all peers agree on.
std::map<std::pair<std::string, std::string>, Expected> ReferenceRows(const std::filesystem::path& corpus,
                                                                      const std::string& method) {
  std::map<std::pair<std::string, std::string>, Expected> rows;
  std::ifstream in(corpus / "REFERENCE.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
    // The columns used are archive, format, entry, method, digest (the sixth) and status (the
    // seventh). The size test comes first, so short lines are passed over without reading beyond
    // them.
    if (f.size() >= 7 && f[1] == "zip" && f[3] == method && f[6] == "ok") rows[{f[0], f[2]}] = {f[5]};
  }
  return rows;
}

// Decodes every member of `method` found in the corpus; returns matches.
template <class DecodeFn>
void CheckCorpus(const std::string& method, uint16_t zip_method, DecodeFn decode) {
  const auto corpus = testing::CorpusDir();
  // Skipping returns from this function only, so a test that calls it should have nothing after
  // the call that relies on the corpus.
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus";
  auto rows = ReferenceRows(corpus, method);
  // With no rows the loop would check nothing and the final comparison of 0 with 0 would pass.
  ASSERT_FALSE(rows.empty());
  std::map<std::string, Bytes> archives;
  size_t matched = 0;
  for (auto& [key, expected] : rows) {
    // Several rows may name the same archive; it is read from disk only for the first of them.
    auto [it, fresh] = archives.try_emplace(key.first);
    if (fresh) it->second = testing::ReadFile(corpus / key.first);
    for (const Member& m : ReadMembers(it->second)) {
      // Names are compared in the reference's escaped form, since the table cannot hold the raw
      // bytes of every name.
      if (m.method != zip_method || ReferenceName(m.name) != key.second) continue;
      SCOPED_TRACE(key.first + ": " + m.name);
      expected.seen = true;
      const Bytes out = decode(m);
      EXPECT_EQ(out.size(), m.uncompressed_size);
      EXPECT_EQ(testing::Sha256Hex(out), expected.sha256);
      // The comparison adds 1 or 0. Two matching members under one name would both count, and the
      // total would then differ from the number of rows.
      matched += testing::Sha256Hex(out) == expected.sha256;
    }
  }
  for (const auto& [key, expected] : rows) EXPECT_TRUE(expected.seen) << key.first << ": " << key.second;
  std::cout << method << ": " << matched << " of " << rows.size() << " corpus members match\n";
  EXPECT_EQ(matched, rows.size());
}

TEST(LegacyCorpus, ImplodedMembers) {
  // One window serves all members, so each decode has to work whatever the previous one left in
  // it.
  auto window = std::make_unique<std::array<uint8_t, kExplodeWindowSize>>();
  CheckCorpus("implode", 6, [&](const Member& m) {
    MemberSource in(m.data);
    RecordingSink out;
    const ExplodeOutcome r = Explode(m.local_flags, m.compressed_size, m.uncompressed_size, in, out, *window);
    EXPECT_EQ(r.result, ExplodeResult::kOk);
    return out.data;
  });
}

TEST(LegacyCorpus, ShrunkMembers) {
  // The work area is shared between the members too, so Unshrink has to set up its table itself on
  // each call.
  auto work = std::make_unique<UnshrinkWorkArea>();
  CheckCorpus("shrink", 1, [&](const Member& m) {
    MemberSource in(m.data);
    RecordingSink out;
    EXPECT_EQ(Unshrink(m.uncompressed_size, in, out, *work), UnshrinkResult::kOk);
    return out.data;
  });
}

// Deflate64 (method 9) through the inflate engine, the whole member as one
// chunk and in small chunks.
TEST(LegacyCorpus, Deflate64Members) {
  auto window = std::make_unique<std::array<uint8_t, kInflateWindowSize>>();
  InflateDecoder decoder;
  CheckCorpus("deflate64", 9, [&](const Member& m) {
    Bytes whole;
    // The empty pattern is the single chunk; the other hands the data over in pieces of 7, 1 and
    // 4096 bytes, so that codes are split across chunk borders.
    for (const std::vector<size_t>& pattern : {std::vector<size_t>{}, {7, 1, 4096}}) {
      testing::ChunkedSource in(m.data, pattern);
      RecordingSink out;
      // Begin restarts the decoder, which is used again for both passes and for every member.
      decoder.Begin(*window, InflateVariant::kDeflate64);
      EXPECT_EQ(decoder.Stream(in, out), InflateResult::kOk);
      // Nothing has been kept in the first pass, so only the second has something to compare with.
      if (!whole.empty()) {
        EXPECT_EQ(out.data, whole);
      }
      whole = out.data;
    }
    return whole;
  });
}

}  // namespace
}  // namespace kvarc
