// The shared corpus's LHA archives: every archive whose header levels and
// methods the library reads lists the names the peers list and extracts each
// member the peers agree on to their bytes; members of other methods are
// refused with status 6 (lh6, lh7 and pm0 are decoded in wide reading only);
// and answers through what the listing walk learned
// are those of a walk from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lha/lha_method.h"
#include "lha/lha_test_util.h"
#include "util/strings.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// Archives these rules read differently from the peers, and how.
enum class Listing {
  kSame,      // the peers' names, in their order
  kEmpty,     // no entry at all
  kPrefix,    // the first of the peers' names
  kSuperset,  // every name the reference gives, and more
};
const std::map<std::string, Listing> kReadDifferently = {
    // Several archives one after the other; the listing stops at a level-3
    // header.
    {"lha/libarchive/test_fuzz.lzh", Listing::kPrefix},
    // The reference's own header parser gave up after two names.
    {"lha/libarchive/test_read_format_lha_oversize_header.lzh", Listing::kSuperset},
};

// The level of the first header: the byte 18 after the first method id.
int FirstLevel(const Bytes& archive) {
  for (size_t p = 2; p + 19 < archive.size(); ++p) {
    if (archive[p] == '-' && archive[p + 1] == 'l' && archive[p + 4] == '-') return archive[p + 18];
  }
  return -1;
}

// A name as listed: up to a zero byte, at most 255 bytes, lower-case, and,
// for comparing, one separator for "/", "\" and 0xFF.
std::string Comparable(std::string name) {
  name = name.substr(0, name.find('\0')).substr(0, 255);
  for (char& c : name) c = (c == '/' || c == static_cast<char>(0xFF)) ? '\\' : LowerAscii(c);
  return name;
}

std::string LastComponent(const std::string& name) {
  const size_t sep = name.find_last_of("/\\\xFF");
  return sep == std::string::npos ? name : name.substr(sep + 1);
}

uint64_t StatedSize(const ReferenceRow& r) { return r.size == "-" ? 0 : std::stoull(r.size); }

// How the archive's entries are listed, by the rules the library keeps.
Listing ExpectedListing(const std::string& archive, const std::vector<ReferenceRow>& rows, bool wide) {
  // Wide reading reads the level-3 headers where the listing stopped.
  if (wide && archive == "lha/libarchive/test_fuzz.lzh") return Listing::kSuperset;
  if (const auto it = kReadDifferently.find(archive); it != kReadDifferently.end()) return it->second;
  // Level 3 is read in wide reading only.
  if (!wide && FirstLevel(ReadFile(CorpusDir() / archive)) == 3) return Listing::kEmpty;
  // Headers are looked for only as "-l??-" ids (and "-pm?-" in wide reading)...
  if (!wide && std::all_of(rows.begin(), rows.end(), [](const ReferenceRow& r) { return StartsWith(r.method, "-pm"); })) {
    return Listing::kEmpty;
  }
  // ... and only within the first 20000 bytes (wide reading looks through
  // the first 128 KiB where that finds none).
  const std::string_view at = "header at offset ";
  if (const size_t p = rows.front().note.find(at); !wide && p != std::string::npos) {
    if (std::stoull(rows.front().note.substr(p + at.size())) >= 20000) return Listing::kEmpty;
  }
  return Listing::kSame;
}

// How the listing ends: 6 where the walk meets a level-3 header (first, or
// after the entries listed) and does not read it (strict reading), else 1.
uint32_t ExpectedListEnd(const std::string& archive, bool wide) {
  // Wide reading reads level 3, and finds the level-3 header after the
  // oversize one damaged.
  if (wide) {
    return archive == "lha/libarchive/test_read_format_lha_oversize_header.lzh" ? ARC_STATUS_CORRUPT
                                                                                : ARC_STATUS_NO_ENTRY;
  }
  const bool level3 = FirstLevel(ReadFile(CorpusDir() / archive)) == 3 ||
                      archive == "lha/libarchive/test_fuzz.lzh" ||
                      archive == "lha/libarchive/test_read_format_lha_oversize_header.lzh";
  return level3 ? ARC_STATUS_UNSUPPORTED : ARC_STATUS_NO_ENTRY;
}

std::map<std::string, std::vector<ReferenceRow>> RowsByArchive() {
  std::map<std::string, std::vector<ReferenceRow>> out;
  for (ReferenceRow& r : ReadReferenceRows("lha")) out[r.archive].push_back(std::move(r));
  return out;
}

struct Handle2 : Handle {
  explicit Handle2(const fs::path& path, bool wide = false) { opened = OpenAsLha(get(), path.string(), wide); }
  bool opened = false;
};

class LhaCorpusReading : public ::testing::TestWithParam<bool> {};

TEST_P(LhaCorpusReading, ListsAndExtractsWhatThePeersAgreeOn) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no shared corpus";
  const bool wide = GetParam();
  size_t archives = 0, same_listing = 0, extracted = 0, refused = 0, wide_only = 0;
  ScratchDir out;
  for (const auto& [archive, rows] : RowsByArchive()) {
    const fs::path path = CorpusDir() / archive;
    Handle2 h(path, wide);
    ASSERT_TRUE(h.opened) << archive;
    ++archives;
    std::vector<std::string> listed;
    const LhaListing listing = ListWithSizes(h.get());
    for (const std::string& n : listing.names) listed.push_back(Comparable(n));
    // No archive the peers read is reported damaged; one whose walk meets a
    // level-3 header says that it was not read whole.
    EXPECT_EQ(listing.end, ExpectedListEnd(archive, wide)) << archive;
    std::vector<std::string> expected;
    for (const ReferenceRow& r : rows) expected.push_back(Comparable(r.entry));

    switch (ExpectedListing(archive, rows, wide)) {
      case Listing::kSame:
        EXPECT_EQ(listed, expected) << archive;
        // Each entry's find record gives the original size the peers found.
        if (listing.sizes.size() == rows.size()) {
          for (size_t i = 0; i < rows.size(); ++i) {
            if (StatedSize(rows[i]) <= UINT32_MAX) {
              EXPECT_EQ(listing.sizes[i], StatedSize(rows[i])) << archive << " " << rows[i].entry;
            }
          }
        }
        ++same_listing;
        break;
      case Listing::kEmpty:
        EXPECT_TRUE(listed.empty()) << archive;
        break;
      case Listing::kPrefix:
        EXPECT_FALSE(listed.empty()) << archive;
        EXPECT_TRUE(listed.size() <= expected.size() && std::equal(listed.begin(), listed.end(), expected.begin()))
            << archive;
        break;
      case Listing::kSuperset:
        for (const std::string& e : expected) {
          EXPECT_NE(std::find(listed.begin(), listed.end(), e), listed.end()) << archive << ": " << e;
        }
        break;
    }

    std::map<std::string, int> seen;
    for (const std::string& n : listed) ++seen[n];
    for (const ReferenceRow& r : rows) {
      const std::string name = r.entry.substr(0, r.entry.find('\0'));
      const std::string last = LastComponent(name);
      if (seen[Comparable(name)] != 1 || last.empty() || last == "." || last == ".." || r.method == "-") {
        continue;
      }
      const Extraction x = ExtractInto(h.get(), name, out.path());
      // Methods the library does not decode, and sizes beyond 32 bits (an
      // extended header gives them), are refused.
      if (!LhaFindMethod(r.method, wide) || StatedSize(r) > UINT32_MAX) {
        EXPECT_EQ(x.status, ARC_STATUS_UNSUPPORTED) << archive << " " << name << " " << r.method;
        EXPECT_FALSE(x.output) << archive << " " << name;
        ++refused;
      } else if (r.verdict == "ok" && r.sha256 != "-") {
        EXPECT_EQ(x.status, ARC_STATUS_OK) << archive << " " << name;
        ASSERT_TRUE(x.output) << archive << " " << name;
        EXPECT_EQ(Sha256Hex(*x.output), r.sha256) << archive << " " << name;
        ++extracted;
        if (!LhaFindMethod(r.method)) ++wide_only;
      } else if (x.status == ARC_STATUS_OK) {
        // Where the peers disagree or fail, an extraction that succeeds
        // delivers what the header states.
        ASSERT_TRUE(x.output) << archive << " " << name;
        EXPECT_EQ(x.output->size(), StatedSize(r)) << archive << " " << name;
      }
    }
  }
  std::printf("archives %zu, listed as the peers list %zu, members extracted %zu (wide only %zu), refused %zu\n",
              archives, same_listing, extracted, wide_only, refused);
  EXPECT_GT(extracted, 150u);
  // The lh6, lh7 and pm0 members the peers agree on.
  if (wide) {
    EXPECT_GE(wide_only, 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(LhaCorpus, LhaCorpusReading, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Wide" : "Strict"; });

// Each archive's entries, extracted in the listing's order and backwards,
// through what the listing learned, give exactly what a handle that walks
// the headers afresh for every request gives: statuses and bytes.
TEST(LhaCorpus, WarmAnswersAreThoseOfFreshWalks) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no shared corpus";
  ScratchDir out;
  size_t compared = 0;
  for (const auto& [archive, rows] : RowsByArchive()) {
    const fs::path path = CorpusDir() / archive;
    for (const bool backwards : {false, true}) {
      Handle2 warm(path), fresh(path);
      ASSERT_TRUE(warm.opened && fresh.opened) << archive;
      std::vector<std::string> names = ListEntries(warm.get());
      names.push_back("not-in-the-archive");
      if (backwards) std::reverse(names.begin(), names.end());
      for (const std::string& n : names) {
        const Extraction a = ExtractInto(warm.get(), n, out.path());
        ForgetWalks(fresh.get());
        const Extraction b = ExtractInto(fresh.get(), n, out.path());
        EXPECT_EQ(a, b) << archive << " " << n << ": status " << a.status << " and " << b.status;
        ++compared;
      }
    }
  }
  std::printf("extractions compared: %zu\n", compared);
}

}  // namespace
}  // namespace kvarc::testing
