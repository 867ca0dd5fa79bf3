// kvarc scan and kvarc --wide over the shared corpus: every file that 7z or
// bsdtar reads (a reference row of verdict ok from either) is reported as an
// archive, not a plain file; every member of a method only wide reading
// decodes that the reference extracts comes out of the scan and of
// `kvarc --wide extract-to` with the reference bytes; and `kvarc scan
// --strict`, `kvarc type`, `kvarc list` without --wide answer as the
// fourteen functions do, over the fixtures and the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvarc.h"
#include "scan_report.h"
#include "support/test_support.h"
#include "tools/cli_run.h"
#include "tools/json_line.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;
using Object = std::map<std::string, std::string>;

bool ReadBy7zOrBsdtar(const ReferenceRow& row) {
  if (row.verdict != "ok") return false;
  const std::string peers = "," + row.peers + ",";
  return peers.find(",7z,") != std::string::npos || peers.find(",bsdtar,") != std::string::npos;
}

// The methods wide reading adds, as the reference names them.
const std::set<std::string> kWideMethods = {"deflate64", "bzip2", "lzma", "xz", "zstd", "-lh6-", "-lh7-", "base64"};

// A path as the scan reports it, for comparing: an entry name cut at a zero
// byte and at 258 characters, shown as the command shows names (bytes that
// are not UTF-8 as \xHH), ASCII letters lower-cased, one separator for "/"
// and "\".
std::string Comparable(const std::string& archive, std::string entry) {
  entry = entry.substr(0, entry.find('\0')).substr(0, 258);
  for (char& c : entry) {
    if (c == '\xFF') c = '/';
  }
  std::string shown;
  kvarc::cli::AppendPrintable(shown, entry);
  std::string out = archive + "//" + shown;
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\' && (i + 1 >= out.size() || out[i + 1] != 'x')) c = '/';
  }
  return out;
}

// The items of a --json scan run in cwd, by path.
std::map<std::string, Object> ScanItems(const std::vector<std::string>& args, const std::string& cwd) {
  std::map<std::string, Object> items;
  const CliResult r = RunKvarc(args, cwd);
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    const std::optional<Object> o = ParseJsonObject(r.out.substr(at, end - at));
    EXPECT_TRUE(o) << r.out.substr(at, end - at);
    if (o) items[o->at("path")] = *o;
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  return items;
}

class ScanCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (CorpusDir().empty()) return;
    scratch_ = new ScratchDir;
    // The corpus is scanned from its parent, so that every path starts with
    // "corpus/"; what is taken out is kept, for its bytes.
    const std::string parent = CorpusDir().parent_path().string();
    const std::string kept = scratch_->Sub("kept");
    wide_ = ScanItems({"scan", "--json", "--jobs", "8", "--extract", kept, "corpus"}, parent);
    strict_ = ScanItems({"scan", "--json", "--jobs", "8", "--strict", "corpus"}, parent);
    kept_ = kept;
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (CorpusDir().empty()) GTEST_SKIP() << "no shared corpus";
  }

  // The items of one scan, by the comparable form of their paths.
  static std::map<std::string, const Object*> ByComparablePath(const std::map<std::string, Object>& items) {
    std::map<std::string, const Object*> out;
    for (const auto& [path, o] : items) {
      const size_t sep = path.find("//");
      if (sep == std::string::npos) continue;
      out[Comparable(path.substr(0, sep), path.substr(sep + 2))] = &o;
    }
    return out;
  }

  static inline ScratchDir* scratch_ = nullptr;
  static inline std::map<std::string, Object> wide_, strict_;
  static inline std::string kept_;
};

TEST_F(ScanCorpus, EveryArchiveThePeersReadIsReportedAsOne) {
  std::set<std::string> archives;
  for (const ReferenceRow& r : ReadReferenceRows("")) {
    if (ReadBy7zOrBsdtar(r)) archives.insert(r.archive);
  }
  size_t plain_strict = 0;
  for (const std::string& a : archives) {
    const auto it = wide_.find("corpus/" + a);
    ASSERT_NE(it, wide_.end()) << a;
    EXPECT_NE(it->second.at("kind"), "file") << a;
    EXPECT_NE(it->second.at("kind"), "unknown") << a;
    const auto s = strict_.find("corpus/" + a);
    ASSERT_NE(s, strict_.end()) << a;
    if (s->second.at("kind") == "file") ++plain_strict;
  }
  std::printf("%zu archives the peers read: reported as plain files %zu strictly, 0 wide\n", archives.size(),
              plain_strict);
  EXPECT_GT(plain_strict, 0u) << "--strict reads as the fourteen functions do";
}

TEST_F(ScanCorpus, MembersOfTheWideMethodsComeOutWithTheReferenceBytes) {
  const std::map<std::string, const Object*> wide = ByComparablePath(wide_);
  const std::map<std::string, const Object*> strict = ByComparablePath(strict_);
  ScratchDir out;
  size_t members = 0, not_built = 0;
  for (const ReferenceRow& r : ReadReferenceRows("")) {
    if (r.verdict != "ok" || !kWideMethods.count(r.method) || r.sha256 == "-") continue;
    // The library-backed methods are optional: a build without one answers 6.
    if (!r.method.starts_with("-") && r.method != "base64" && !WideMethodBuilt(r.method)) {
      ++not_built;
      continue;
    }
    ++members;
    const std::string key = Comparable("corpus/" + r.archive, r.entry);
    SCOPED_TRACE(r.archive + " " + r.entry + " " + r.method);
    const auto it = wide.find(key);
    ASSERT_NE(it, wide.end()) << key;
    const Object& o = *it->second;
    EXPECT_EQ(o.at("status"), "ok") << o.at("message");
    EXPECT_EQ(o.at("size"), r.size);
    ASSERT_TRUE(o.count("kept"));
    const fs::path kept = o.at("kept");
    EXPECT_EQ(Sha256Hex(ReadFile(kept.is_absolute() ? kept : fs::path(kept_) / kept)), r.sha256);
    // Strictly, the member is refused for its method (or its archive is
    // not read at all).
    const auto s = strict.find(key);
    if (s != strict.end()) {
      EXPECT_NE(s->second->at("status"), "ok");
    }

    // The per-archive command reads it with --wide, and refuses it without.
    const std::string archive = (CorpusDir() / r.archive).string();
    const std::string target = out.Sub("member");
    const std::string name = r.entry.substr(0, r.entry.find('\0'));
    const CliResult x = RunKvarc({"--wide", "extract-to", archive, name, target});
    EXPECT_EQ(x.exit_status, 0);
    EXPECT_EQ(Sha256Hex(ReadFile(target)), r.sha256);
    fs::remove(target);
    EXPECT_NE(RunKvarc({"extract-to", archive, name, target}).exit_status, 0);
    fs::remove(target);
  }
  std::printf("members of the wide methods the reference extracts: %zu (and %zu of methods this build lacks)\n",
              members, not_built);
  EXPECT_GE(members + not_built, 20u);
}

// What the fourteen functions answer for a file: its type line as `kvarc
// type` prints it, and the names a handle lists (none when it does not open).
struct Strict {
  std::string type_line;
  bool opened = false;
  std::vector<std::string> names;
};

Strict ReadStrictly(const std::string& path) {
  Strict s;
  uint32_t type = ARC_TYPE_UNKNOWN, status = ARC_STATUS_FILE_ERROR;
  kvArcGetTypeInfoEx(path.c_str(), &type, &status);
  s.type_line = std::to_string(type) + " " + std::to_string(status);
  ArcHandle h;
  std::memset(&h, 0, sizeof h);
  s.opened = kvArcOpenArch(&h, 1, path.c_str()) == 1;
  if (s.opened) {
    ArcFindData find{};
    for (uint32_t r = kvArcFindFirst(&h, &find); r == ARC_STATUS_OK; r = kvArcFindNext(&h, &find)) {
      s.names.emplace_back(find.entry_name ? find.entry_name : "");
    }
  }
  kvArcCloseArch(&h);
  return s;
}

std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Without --wide, type and list answer as the fourteen functions do; with
// --strict the scan detects and lists every file as they do.
TEST(StrictCommands, AnswerAsTheFourteenFunctions) {
  std::vector<fs::path> roots = {Fixture("")};
  if (!CorpusDir().empty()) roots.push_back(CorpusDir());
  size_t files = 0, archives = 0;
  for (const fs::path& root : roots) {
    const std::map<std::string, Object> scan =
        ScanItems({"scan", "--json", "--strict", "--depth", "1", "--jobs", "8", root.string()}, {});
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || fs::is_symlink(e.symlink_status())) continue;
      const std::string path = e.path().string();
      SCOPED_TRACE(path);
      ++files;
      const Strict s = ReadStrictly(path);
      const CliResult type = RunKvarc({"type", path});
      EXPECT_EQ(type.out.substr(0, type.out.rfind(' ')), s.type_line);
      const CliResult list = RunKvarc({"-0", "list", path});
      if (s.opened) {
        ++archives;
        EXPECT_EQ(SplitAtNul(list.out), s.names);
      } else {
        EXPECT_NE(list.exit_status, 0);
        EXPECT_EQ(list.out, "");
      }
      const auto item = scan.find(path);
      ASSERT_NE(item, scan.end());
      const std::string& type_field = item->second.at("type");
      EXPECT_EQ(type_field == "null" ? "11" : type_field, s.type_line.substr(0, s.type_line.find(' ')));
      if (s.opened && item->second.count("entries")) {
        EXPECT_EQ(item->second.at("entries"), std::to_string(s.names.size()));
      }
    }
  }
  std::printf("%zu files compared, %zu of them opened\n", files, archives);
}

}  // namespace
}  // namespace kvarc::testing
