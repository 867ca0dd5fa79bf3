// Cabinets of the shared corpus (other projects' test files, REFERENCE.tsv):
// the members several peers agree on extract to their bytes; damaged ones
// give statuses; sets of cabinets walk through the engine; and a handle that
// keeps what it learned gives what fresh handles give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "cab/cab_test_util.h"
#include "cab/common/cab_format.h"
#include "kvarc.h"
#include "kvarc_ext.h"
#include "util/strings.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

bool IsCabinetFile(const fs::path& path) {
  uint32_t type = 0;
  kvArcGetTypeInfo(path.c_str(), &type);
  return type == ARC_TYPE_CAB;
}

// Extracts one entry to a file of its own: the status, and the bytes when 0.
std::pair<uint32_t, Bytes> ExtractOne(ArcHandle* h, const std::string& name, const ScratchDir& out) {
  static int counter = 0;
  const std::string target = out.Sub("out" + std::to_string(++counter));
  ArcFindData find{};
  find.entry_name = name.c_str();
  kvArcExtract2File(h, &find, target.c_str());
  const uint32_t status = h->status;
  Bytes bytes;
  if (status == ARC_STATUS_OK) {
    bytes = ReadFile(target);
    fs::remove(target);
  }
  return {status, bytes};
}

bool IsLzx(const std::string& method) { return method.rfind("LZX", 0) == 0; }
bool Decoded(const std::string& method) {
  return method == "none" || method == "MSZIP" || method.rfind("Quantum", 0) == 0 || IsLzx(method);
}

TEST(CabCorpus, MembersThePeersAgreeOnExtractToTheirBytes) {
  std::map<std::string, std::vector<ReferenceRow>> by_archive;
  for (ReferenceRow& r : ReadReferenceRows("cab")) {
    // One cabinet is read as itself: members of a set that cross into
    // another cabinet are the engine's (see the set test below).
    if (r.verdict != "ok" || r.sha256 == "-" || r.note.find("continued") != std::string::npos) continue;
    by_archive[r.archive].push_back(r);
  }
  if (by_archive.empty()) GTEST_SKIP() << "no corpus";
  size_t extracted = 0, lzx = 0;
  for (const auto& [archive, rows] : by_archive) {
    const fs::path path = CorpusDir() / archive;
    if (!IsCabinetFile(path)) continue;  // e.g. cabinets found inside other data by searching
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << archive;
    ASSERT_EQ(h->status, static_cast<uint32_t>(ARC_STATUS_READ_ONLY_TYPE)) << archive;
    const std::vector<std::string> listed = ListEntries(h.get());
    ScratchDir out;
    std::set<std::string> seen;
    for (const ReferenceRow& r : rows) {
      const std::string name = LowerAsciiCopy(r.entry);
      if (name.size() >= kCabTextSize) {
        // Longer than the format's 255 characters: the file list is corrupt there.
        EXPECT_EQ(ExtractOne(h.get(), name, out).first, static_cast<uint32_t>(ARC_STATUS_CORRUPT)) << archive;
        continue;
      }
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << archive << " " << r.entry;
      if (!seen.insert(name).second) continue;  // a second file of one name is never reached
      const auto [status, bytes] = ExtractOne(h.get(), name, out);
      // A file of size 0 decodes nothing, whatever its folder's method.
      if (Decoded(r.method) || r.size == "0") {
        ASSERT_EQ(status, static_cast<uint32_t>(ARC_STATUS_OK)) << archive << " " << r.entry;
        EXPECT_EQ(Sha256Hex(bytes), r.sha256) << archive << " " << r.entry;
        ++extracted;
        if (IsLzx(r.method) && r.size != "0") ++lzx;
      }
    }
  }
  std::printf("%zu members extracted (%zu LZX)\n", extracted, lzx);
  EXPECT_GT(extracted, 100u);
  EXPECT_GE(lzx, 10u);
}

// Every cabinet of the corpus, damaged ones included: listing and extracting
// everything gives statuses (under the sanitizers: no fault of memory).
TEST(CabCorpus, EveryCabinetListsAndExtractsToStatuses) {
  const fs::path dir = CorpusDir() / "cab";
  if (CorpusDir().empty() || !fs::is_directory(dir)) GTEST_SKIP() << "no corpus";
  const std::set<uint32_t> allowed = {ARC_STATUS_OK,          ARC_STATUS_NO_ENTRY,   ARC_STATUS_FILE_ERROR,
                                      ARC_STATUS_UNSUPPORTED, ARC_STATUS_CORRUPT,    ARC_STATUS_NO_MEMORY};
  size_t cabinets = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || !IsCabinetFile(e.path())) continue;
    ++cabinets;
    Handle h;
    if (!kvArcOpenArch(h.get(), 1, e.path().c_str())) continue;
    ScratchDir out;
    std::vector<std::string> names = ListEntries(h.get());
    names.emplace_back("not listed");
    for (const std::string& name : names) {
      const uint32_t status = ExtractOne(h.get(), name, out).first;
      EXPECT_TRUE(allowed.count(status)) << e.path() << " " << name << " " << status;
    }
  }
  EXPECT_GT(cabinets, 40u);
}

// The reference sha256 of a member of a set as the peer that follows sets
// (cabextract) gave it.
std::map<std::string, std::string> SetReference(std::string_view prefix) {
  std::map<std::string, std::string> out;
  for (const ReferenceRow& r : ReadReferenceRows("cab")) {
    if (r.archive.find(prefix) != std::string::npos && r.sha256 != "-" &&
        r.peers.find("cabextract") != std::string::npos) {
      out[r.entry] = r.sha256;
    }
  }
  return out;
}

TEST(CabCorpus, SetsWalkedThroughTheEngineYieldTheContinuedFilesWhole) {
  struct Case {
    const char* folder;       // under the corpus's cab/
    std::vector<std::string> cabinets;  // walked one after another
    const char* reference;
  };
  const Case cases[] = {
      {"libarchive/", {"test_read_format_cab_multi.p1.cab"}, "test_read_format_cab_multi"},
      {"cabextract/cabs/", {"split-1.cab", "split-2.cab", "split-3.cab", "split-4.cab", "split-5.cab"}, "split-"},
  };
  if (CorpusDir().empty()) GTEST_SKIP() << "no corpus";
  for (const Case& c : cases) {
    const fs::path dir = CorpusDir() / "cab" / c.folder;
    MemoryFiles files;
    for (const auto& e : fs::directory_iterator(dir)) {
      files.files[LowerAsciiCopy(e.path().filename().string())] = ReadFile(e.path());
    }
    CabError error;
    CabReader* reader = CabReaderCreate(files, 1, error);
    ASSERT_NE(reader, nullptr);
    std::map<std::string, Bytes> extracted;
    for (const std::string& cabinet : c.cabinets) {
      WalkRecorder walk(files);
      // The sets name their parts in another case than the files have.
      walk.next_cabinet = [](CabNotification& n) {
        LowerAsciiInPlace(n.name);
        return 0;
      };
      EXPECT_TRUE(walk.Walk(*reader, cabinet.c_str())) << cabinet << " " << static_cast<int>(error.code);
      extracted.insert(walk.extracted.begin(), walk.extracted.end());
    }
    EXPECT_TRUE(CabReaderDestroy(reader));
    const auto reference = SetReference(c.reference);
    ASSERT_FALSE(reference.empty());
    for (const auto& [name, sha] : reference) {
      ASSERT_TRUE(extracted.count(name)) << c.reference << " " << name;
      EXPECT_EQ(Sha256Hex(extracted[name]), sha) << c.reference << " " << name;
    }
    EXPECT_EQ(files.live_blocks, 0);
  }
}

// The cabinets of the fixtures and of the corpus that this library reads.
std::vector<fs::path> WarmCases() {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(Fixture("cab"))) paths.push_back(e.path());
  if (!CorpusDir().empty()) {
    for (const auto& e : fs::recursive_directory_iterator(CorpusDir() / "cab")) {
      if (e.is_regular_file()) paths.push_back(e.path());
    }
  }
  std::erase_if(paths, [](const fs::path& p) { return !IsCabinetFile(p); });
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(CabWarmPath, OneHandleGivesWhatAFreshHandlePerEntryGives) {
  size_t compared = 0;
  for (const fs::path& path : WarmCases()) {
    Handle warm;
    if (!kvArcOpenArch(warm.get(), 1, path.c_str())) continue;
    std::vector<std::string> names = ListEntries(warm.get());
    // In list order, then backwards (every request before the position the
    // reader kept), then in list order again.
    std::vector<std::string> order = names;
    order.insert(order.end(), names.rbegin(), names.rend());
    order.insert(order.end(), names.begin(), names.end());
    ScratchDir out;
    for (const std::string& name : order) {
      const auto got = ExtractOne(warm.get(), name, out);
      Handle fresh;
      ASSERT_EQ(kvArcOpenArch(fresh.get(), 1, path.c_str()), 1u);
      const auto expected = ExtractOne(fresh.get(), name, out);
      EXPECT_EQ(got.first, expected.first) << path << " " << name;
      EXPECT_EQ(got.second, expected.second) << path << " " << name;
      ++compared;
    }
  }
  EXPECT_GT(compared, 20u);
}

TEST(CabWarmPath, AChangedCabinetIsReadAfresh) {
  ScratchDir dir;
  const std::string path = CopyFixture("cab/mszip_dirs.cab", dir, "x.cab");
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ASSERT_EQ(ListEntries(h.get()).size(), 4u);
  ScratchDir out;
  EXPECT_EQ(ExtractOne(h.get(), "sub\\long.txt", out).second, FixtureText(1100));
  // Another cabinet under the same path: its own names and contents.
  fs::copy_file(Fixture("cab/same_name_twice.cab"), path, fs::copy_options::overwrite_existing);
  EXPECT_EQ(ExtractOne(h.get(), "sub\\long.txt", out).first, static_cast<uint32_t>(ARC_STATUS_NO_ENTRY));
  EXPECT_EQ(ExtractOne(h.get(), "same.txt", out).second, FixtureText(5));
  const std::vector<std::string> names = {"same.txt", "same.txt", "notes.txt"};
  EXPECT_EQ(ListEntries(h.get()), names);
}

// The first cabinet of cabextract's split set names the next one in capitals
// ("Split-4.CAB" for split-4.cab): its files that continue there answer 4 in
// strict reading and, in wide reading, give the bytes of the one peer that
// follows sets (cabextract).
TEST(CabCorpus, AFirstCabinetOfASetReadsOnInWideReading) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no shared corpus";
  const std::string archive = "cab/cabextract/cabs/split-1.cab";
  size_t continued = 0;
  for (const ReferenceRow& r : ReadReferenceRows("cab")) {
    if (r.archive != archive || r.sha256 == "-") continue;
    for (const bool wide : {false, true}) {
      Handle h;
      if (wide) kvArcExtSetReading(h.get(), KVARC_READ_WIDE);
      ASSERT_EQ(kvArcOpenArch(h.get(), 1, (CorpusDir() / archive).c_str()), 1u);
      ListEntries(h.get());
      ScratchDir out;
      const auto [status, bytes] = ExtractOne(h.get(), r.entry, out);
      if (!wide && r.verdict != "ok") {
        EXPECT_EQ(status, static_cast<uint32_t>(ARC_STATUS_FILE_ERROR)) << r.entry;
        ++continued;
        continue;
      }
      EXPECT_EQ(status, static_cast<uint32_t>(ARC_STATUS_OK)) << r.entry << " wide " << wide;
      EXPECT_EQ(Sha256Hex(bytes), r.sha256) << r.entry << " wide " << wide;
    }
  }
  EXPECT_GE(continued, 2u);
}

}  // namespace
}  // namespace kvarc::testing
