// The shared corpus against its reference: every member that 7z or bsdtar
// extracts (verdict "ok") is listed here and extracts to the same bytes,
// unless a rule of the library refuses it; where the directory had to be
// worked around, the listing and every extraction say so. And the warm path
// (list once, extract one entry at a time) answers exactly as a fresh walk
// does, over the fixtures and the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "kvarc.h"
#include "support/test_support.h"
#include "util/bytes.h"
#include "util/strings.h"
#include "zip/zip_test_util.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// The ZIP rows of the reference whose verdict is "ok".
std::vector<ReferenceRow> OkRows() {
  std::vector<ReferenceRow> rows = ReadReferenceRows("zip");
  std::erase_if(rows, [](const ReferenceRow& r) { return r.verdict != "ok"; });
  return rows;
}

bool IsZip(const fs::path& path) {
  uint32_t type = 0;
  kvArcGetTypeInfo(path.c_str(), &type);
  return type == ARC_TYPE_ZIP || type == ARC_TYPE_ZIP_SFX || type == ARC_TYPE_ZIP_SFX2;
}

// What any record of that stored name says, found by a plain search for
// central records and local headers that carry it: whether one of them
// needs a version above 2.0 other than 4.5 (ZIP64), or is encrypted, which
// the library refuses.
bool RefusedByRule(const Bytes& b, const std::string& name) {
  for (size_t p = 0; p + 46 <= b.size(); ++p) {
    if (b[p] != 'P' || b[p + 1] != 'K') continue;
    size_t name_at = 0, version_at = 0, flags_at = 0, length_at = 0;
    if (b[p + 2] == 1 && b[p + 3] == 2) {
      name_at = p + 46, version_at = p + 6, flags_at = p + 8, length_at = p + 28;
    } else if (b[p + 2] == 3 && b[p + 3] == 4) {
      name_at = p + 30, version_at = p + 4, flags_at = p + 6, length_at = p + 26;
    } else {
      continue;
    }
    if (LoadLe16(&b[length_at]) != name.size() || name_at + name.size() > b.size() ||
        std::memcmp(&b[name_at], name.data(), name.size()) != 0) {
      continue;
    }
    const uint8_t version = b[version_at];
    if ((version > 20 && version != 45) || (LoadLe16(&b[flags_at]) & 1)) return true;
  }
  return false;
}

// The name a listing gives a stored name: up to a zero byte, at most 258
// characters, lower-cased.
std::string ListedForm(const std::string& stored) {
  return LowerAsciiCopy(std::string_view(stored.c_str()).substr(0, 258));
}

// Archives whose directory cannot be used as the end record describes it.
// Their listing and every extraction warn (status 12), and the extractions
// still write what the members hold.
const std::map<std::string, const char*>& WorkedAround() {
  static const std::map<std::string, const char*> archives = {
      {"zip/zip2/invalid_offset.zip", "the directory lies beyond the file: the local headers are walked"},
      // The directory and the second local header lie as many bytes after
      // their recorded offsets as the first member's data descriptor takes;
      // the first local header lies at its recorded offset.
      {"zip/commons-compress/bla-stored-dd.zip", "offsets short by a 16-byte descriptor"},
      {"zip/commons-compress/bla-stored-dd-nosig.zip", "offsets short by a 12-byte descriptor"},
      {"zip/commons-compress/bla-stored-dd-sizes-differ.zip", "offsets short by a 16-byte descriptor"},
      {"zip/commons-compress/bla-stored-dd-contradicts-actualsize.zip", "offsets short by 17 bytes"},
  };
  return archives;
}

// The corpus archives that detection takes for ZIP.
std::vector<fs::path> CorpusZipArchives() {
  std::vector<fs::path> paths;
  const fs::path corpus = CorpusDir();
  if (corpus.empty()) return paths;
  for (const auto& e : fs::recursive_directory_iterator(corpus / "zip")) {
    if (e.is_regular_file() && IsZip(e.path())) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(ZipCorpus, EveryMemberThePeersExtractListsAndExtracts) {
  const fs::path corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus";
  const std::set<std::string> methods = {"stored", "deflate", "implode", "shrink"};
  std::map<std::string, std::vector<ReferenceRow>> by_archive;
  for (ReferenceRow& r : OkRows()) {
    const bool peer = r.peers.find("7z") != std::string::npos || r.peers.find("bsdtar") != std::string::npos;
    if (peer && methods.count(r.method)) by_archive[r.archive].push_back(r);
  }
  size_t checked = 0, refused = 0, ambiguous = 0, archives = 0;
  std::set<std::string> warned;
  // Detection refuses some (comments, fewer than 150 bytes, ...): that is
  // its business, and those are not opened here.
  for (const fs::path& path : CorpusZipArchives()) {
    const std::string archive = fs::relative(path, corpus).string();
    SCOPED_TRACE(archive);
    const std::vector<ReferenceRow>& rows = by_archive[archive];
    ++archives;
    const Bytes bytes = ReadFile(path);
    const bool worked_around = WorkedAround().count(archive) > 0;
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
    uint32_t end = 0;
    const std::vector<std::string> names = ListUntilEnd(h.get(), &end);
    EXPECT_EQ(end, worked_around ? ARC_STATUS_EXTRACT_FAILED : ARC_STATUS_NO_ENTRY);
    if (end != ARC_STATUS_NO_ENTRY) warned.insert(archive);
    for (const ReferenceRow& r : rows) {
      if (r.sha256 == "-" || r.entry.back() == '/') continue;  // directories
      const std::string listed = ListedForm(r.entry);
      const auto count = std::count(names.begin(), names.end(), listed);
      EXPECT_GE(count, 1) << r.entry << " is not listed";
      if (RefusedByRule(bytes, r.entry)) {
        ++refused;
        continue;
      }
      // Of several members listed alike the first is extracted.
      if (count != 1) {
        ++ambiguous;
        continue;
      }
      const Extraction x = ExtractInto(h.get(), listed);
      EXPECT_EQ(x.status, worked_around ? ARC_STATUS_EXTRACT_FAILED : ARC_STATUS_OK) << r.entry;
      ASSERT_EQ(x.files.size(), 1u) << r.entry;
      EXPECT_EQ(Sha256Hex(x.files[0].second), r.sha256) << r.entry;
      ++checked;
    }
  }
  std::printf("%zu archives: %zu members extracted, %zu refused by the version or encryption rule, "
              "%zu listed alike\n",
              archives, checked, refused, ambiguous);
  EXPECT_GT(checked, 300u) << "the corpus should hold many such members";
  for (const auto& [archive, why] : WorkedAround()) {
    EXPECT_TRUE(warned.count(archive)) << archive << ": " << why;
  }
}

// Shrunk and imploded data have no end code of their own and decode to their
// full length whatever a changed byte says: only the CRC-32 tells that such a
// member is not what was stored. A byte of each such member of the corpus
// (that extracts cleanly as it stands) is flipped in a copy of its archive.
TEST(ZipCorpus, ShrunkAndImplodedDataThatStillDecodesFailsItsCrc) {
  const fs::path corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus";
  std::map<uint16_t, size_t> checked;
  for (const fs::path& path : CorpusZipArchives()) {
    const Bytes original = ReadFile(path);
    const ZipLayout layout = ReadLayout(original);
    if (!layout.ok) continue;
    for (const CentralEntry& e : layout.entries) {
      if ((e.method != 1 && e.method != 6) || e.compressed_size < 16 || checked[e.method] >= 40) continue;
      SCOPED_TRACE(path.string() + " " + e.name);
      const size_t local = static_cast<size_t>(layout.prefix + e.local_header_offset);
      if (local + 30 > original.size()) continue;
      const size_t data = local + 30 + LoadLe16(original, local + 26).value_or(0) + LoadLe16(original, local + 28).value_or(0);
      if (data + e.compressed_size > original.size()) continue;
      ScratchDir dir;
      const fs::path copy = dir.path() / "a.zip";
      WriteFile(copy, original);
      const std::string listed = LowerAsciiCopy(e.name);
      Extraction before;
      {
        Handle h;
        ASSERT_EQ(kvArcOpenArch(h.get(), 1, copy.c_str()), 1u);
        before = ExtractInto(h.get(), listed);
      }
      if (before.status != ARC_STATUS_OK || before.files.size() != 1) continue;  // not this test's business
      Bytes damaged = original;
      damaged[data + e.compressed_size / 2] ^= 0x10;
      WriteFile(copy, damaged);
      Handle h;
      ASSERT_EQ(kvArcOpenArch(h.get(), 1, copy.c_str()), 1u);
      const Extraction after = ExtractInto(h.get(), listed);
      EXPECT_EQ(after.answer, 0u);
      EXPECT_EQ(after.status, ARC_STATUS_EXTRACT_FAILED);
      ++checked[e.method];
    }
  }
  EXPECT_GT(checked[1], 0u) << "shrunk members";
  EXPECT_GT(checked[6], 0u) << "imploded members";
}

std::vector<fs::path> ZipArchives() {
  std::vector<fs::path> paths = CorpusZipArchives();
  for (const char* dir : {"zip", "detect"}) {
    for (const auto& e : fs::directory_iterator(Fixture(dir))) {
      if (e.is_regular_file() && IsZip(e.path())) paths.push_back(e.path());
    }
  }
  return paths;
}

TEST(ZipWarmPath, AnswersAsAFreshWalkDoes) {
  size_t archives = 0, requests = 0;
  for (const fs::path& path : ZipArchives()) {
    SCOPED_TRACE(path.string());
    ++archives;
    Handle warm;
    ASSERT_EQ(kvArcOpenArch(warm.get(), 1, path.c_str()), 1u);
    uint32_t end = 0;
    const std::vector<std::string> names = ListUntilEnd(warm.get(), &end);
    // Every listed name (duplicates and cut names included), the same in
    // capitals, and a name that is not there.
    std::vector<std::string> asked = names;
    for (const std::string& n : names) {
      std::string upper = n;
      for (char& c : upper) c = UpperAscii(c);
      if (upper != n) asked.push_back(upper);
    }
    asked.emplace_back("not-listed");
    for (const std::string& name : asked) {
      const Extraction from_warm = ExtractInto(warm.get(), name);
      Handle fresh;
      ASSERT_EQ(kvArcOpenArch(fresh.get(), 1, path.c_str()), 1u);
      EXPECT_EQ(from_warm, ExtractInto(fresh.get(), name)) << name;
      ++requests;
    }
    // The listing again, from what the handle learned, against a fresh one.
    uint32_t warm_end = 0, fresh_end = 0;
    Handle fresh;
    ASSERT_EQ(kvArcOpenArch(fresh.get(), 1, path.c_str()), 1u);
    EXPECT_EQ(ListUntilEnd(warm.get(), &warm_end), ListUntilEnd(fresh.get(), &fresh_end));
    EXPECT_EQ(warm_end, fresh_end);
    EXPECT_EQ(warm_end, end);
  }
  std::printf("%zu archives, %zu requests answered alike\n", archives, requests);
  EXPECT_GT(archives, 20u);
}

TEST(ZipWarmPath, AChangedArchiveIsReadAgain) {
  ScratchDir dir;
  const std::string path = CopyFixture("zip/infozip_level1.zip", dir, "changing.zip");
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  EXPECT_EQ(ListEntries(h.get()), (std::vector<std::string>{"notes.txt", "data.bin"}));
  EXPECT_EQ(ExtractInto(h.get(), "notes.txt").status, ARC_STATUS_OK);
  // The same file (the handle keeps it open) now holds another archive: its
  // contents written in place, its modification time moved.
  const Bytes other = ReadFile(Fixture("zip/python.zip"));
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  fs::resize_file(path, other.size());
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
  const Extraction x = ExtractInto(h.get(), "docs/guide.txt");
  EXPECT_EQ(x.status, ARC_STATUS_OK);
  ASSERT_EQ(x.files.size(), 1u);
  EXPECT_EQ(x.files[0].second, ReadFile(Fixture("zip/content/guide.txt")));
  EXPECT_EQ(ListEntries(h.get()), (std::vector<std::string>{"notes.txt", "data.bin", "docs/guide.txt"}));
}

}  // namespace
}  // namespace kvarc::testing
