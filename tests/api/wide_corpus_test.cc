// Wide reading over the shared corpus: every archive that 7z or bsdtar reads
// (a reference row with verdict ok from either) is detected and lists every
// member the reference names, as the library names entries (ASCII letters
// lower-cased, "\" or "/" between directories, LHA's 0xFF as a separator,
// a name ending at a zero byte and cut to 258 characters).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvarc.h"
#include "kvarc_ext.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

std::string AsListed(std::string name, bool lha) {
  name.resize(strnlen(name.data(), name.size()));
  if (name.size() > 258) name.resize(258);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\' || (lha && c == '\xFF')) c = '/';
  }
  return name;
}

bool ReadBy7zOrBsdtar(const ReferenceRow& row) {
  if (row.verdict != "ok") return false;
  const std::string peers = "," + row.peers + ",";
  return peers.find(",7z,") != std::string::npos || peers.find(",bsdtar,") != std::string::npos;
}

// The archives the peers read, each with the member names the reference
// gives for its rows of verdict ok.
std::map<std::string, std::set<std::string>> PeerArchives() {
  std::map<std::string, std::set<std::string>> archives;
  std::set<std::string> read;
  const auto rows = ReadReferenceRows("");
  for (const ReferenceRow& row : rows) {
    if (ReadBy7zOrBsdtar(row)) read.insert(row.archive);
  }
  for (const ReferenceRow& row : rows) {
    if (!read.count(row.archive)) continue;
    std::set<std::string>& names = archives[row.archive];
    if (row.verdict == "ok" && row.entry != "-") names.insert(AsListed(row.entry, row.format == "lha"));
  }
  return archives;
}

struct Gap {
  const char* archive;
  const char* why;
};
// Archives that wide reading does not list whole yet, and why.
constexpr Gap kGaps[] = {
    {"cab/libarchive/test_read_format_cab_multi.p2.cab", "its file continues from the previous cabinet of a set"},
};

const char* GapOf(const std::string& archive) {
  for (const Gap& g : kGaps) {
    if (archive == g.archive) return g.why;
  }
  return nullptr;
}

struct Outcome {
  bool detected = false;
  bool listed = false;  // every name of the reference is among those listed
  std::string note;
};

Outcome ReadThrough(const std::string& path, const std::set<std::string>& wanted, uint32_t mode) {
  Outcome o;
  uint32_t type = 0, status = 0;
  o.detected = kvArcExtGetTypeInfo(path.c_str(), mode, &type, &status) == 1;
  if (!o.detected) {
    o.note = "not detected (type " + std::to_string(type) + ", status " + std::to_string(status) + ")";
    return o;
  }
  Handle h;
  kvArcExtSetReading(h.get(), mode);
  if (!kvArcOpenArch(h.get(), 1, path.c_str())) {
    o.note = "does not open: status " + std::to_string(kvArcGetCompStatus(h.get()));
    return o;
  }
  std::set<std::string> listed;
  for (const std::string& n : ListEntries(h.get())) listed.insert(AsListed(n, false));
  for (const std::string& w : wanted) {
    if (!listed.count(w)) {
      o.note = "type " + std::to_string(type) + ": \"" + w + "\" not listed";
      return o;
    }
  }
  o.listed = true;
  return o;
}

TEST(WideCorpus, EveryArchiveThePeersReadIsDetectedAndListed) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no corpus";
  const auto archives = PeerArchives();
  ASSERT_FALSE(archives.empty());
  size_t strict_listed = 0, strict_detected = 0, wide_listed = 0, wide_detected = 0;
  for (const auto& [archive, names] : archives) {
    const std::string path = (CorpusDir() / archive).string();
    const Outcome strict = ReadThrough(path, names, KVARC_READ_STRICT);
    const Outcome wide = ReadThrough(path, names, KVARC_READ_WIDE);
    strict_detected += strict.detected;
    strict_listed += strict.listed;
    wide_detected += wide.detected;
    wide_listed += wide.listed;
    if (const char* why = GapOf(archive)) {
      EXPECT_TRUE(wide.detected) << archive << ": " << wide.note;
      EXPECT_FALSE(wide.listed) << archive << " is listed now: its gap (" << why << ") is closed";
      continue;
    }
    EXPECT_TRUE(wide.listed) << archive << ": " << wide.note;
  }
  std::printf("%zu archives the peers read: strict reading detects %zu and lists %zu whole, wide reading "
              "detects %zu and lists %zu whole\n",
              archives.size(), strict_detected, strict_listed, wide_detected, wide_listed);
}

// The methods the archive interface decodes, as the reference names them.
bool DecodedMethod(const ReferenceRow& row) {
  static const std::set<std::string> kMethods = {
      "stored", "deflate", "implode", "shrink",                                                // ZIP
      "-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lz4-", "-lz5-", "-lzs-",       // LHA
      "none", "MSZIP", "SZDD-A", "uuencode"};
  return kMethods.count(row.method) != 0 || row.method.rfind("LZX:", 0) == 0 || row.method.rfind("Quantum:", 0) == 0;
}

// Members that wide reading does not extract yet, by archive, and why.
constexpr Gap kExtractionGaps[] = {
    {"cab/libarchive/test_read_format_cab_multi.p1.cab", "a file continued into the next cabinet of a set"},
    {"zip/sharpcompress/Zip.deflate.dd.zip", "members that need ZIP version 6.3"},
    {"zip/sharpcompress/Zip.deflate.dd-.zip", "members that need ZIP version 6.3"},
    {"zip/sharpcompress/zipcrypto.zip", "an encrypted member"},
};

// What wide reading lists it also reads, not just names: each member of a
// method the library decodes that the peers extract (verdict ok) comes out
// of a wide handle with the reference's bytes, in archives only wide
// detection recognises and in all others.
TEST(WideCorpus, MembersExtractToTheReferenceBytes) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no corpus";
  ScratchDir scratch;
  const std::string out = scratch.Sub("member");
  size_t members = 0, found_wide = 0;
  for (const ReferenceRow& row : ReadReferenceRows("")) {
    if (row.verdict != "ok" || row.entry == "-" || row.sha256 == "-" || !DecodedMethod(row)) continue;
    if (std::any_of(std::begin(kExtractionGaps), std::end(kExtractionGaps),
                    [&](const Gap& g) { return row.archive == g.archive; })) {
      continue;
    }
    const std::string path = (CorpusDir() / row.archive).string();
    uint32_t type = 0;
    const bool strictly = kvArcGetTypeInfo(path.c_str(), &type) != ARC_STATUS_FILE_ERROR;
    Handle h;
    kvArcExtSetReading(h.get(), KVARC_READ_WIDE);
    if (!kvArcOpenArch(h.get(), 1, path.c_str())) continue;  // the listing test reports it
    const std::string wanted = AsListed(row.entry, row.format == "lha");
    std::string listed;
    for (const std::string& n : ListEntries(h.get())) {
      if (AsListed(n, false) == wanted) listed = n;
    }
    if (listed.empty()) continue;  // the listing test reports it
    std::filesystem::remove(out);
    ArcFindData find{};
    find.entry_name = listed.c_str();
    const uint32_t r = kvArcExtract2File(h.get(), &find, out.c_str());
    ++members;
    found_wide += !strictly;
    EXPECT_EQ(r, 1u) << row.archive << ": " << row.entry << ": status " << kvArcGetCompStatus(h.get());
    if (r == 1) {
      EXPECT_EQ(Sha256Hex(ReadFile(out)), row.sha256) << row.archive << ": " << row.entry;
    }
  }
  EXPECT_GT(members, 0u);
  std::printf("%zu members extracted wide, %zu of them from archives only wide detection recognises\n", members,
              found_wide);
}

}  // namespace
}  // namespace kvarc::testing
