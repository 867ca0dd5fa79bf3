// Every member of the shared corpus that the library reads must extract to the
// bytes the corpus reference gives (verdict "ok": several peers agree).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "kvarc.h"
#include "support/test_support.h"
#include "util/bytes.h"
#include "util/strings.h"
#include "zip/zip_test_util.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

struct RefRow {
  std::string archive, entry, method, sha256;
};

// The stored name: valid UTF-8 as it is, other bytes as \xHH.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<RefRow> ReferenceRows(const fs::path& corpus, const std::set<std::string>& methods) {
  std::vector<RefRow> rows;
  std::ifstream in(corpus / "REFERENCE.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    if (f.size() < 7 || f[1] != "zip" || f[6] != "ok" || !methods.count(f[3]) || f[5] == "-") continue;
    rows.push_back({f[0], Unescape(f[2]), f[3], f[5]});
  }
  return rows;
}

bool Readable(const CentralEntry& e) {
  return (e.version_needed & 0xFF) <= 20 && !(e.flags & 1) &&
         (e.method == 0 || e.method == 1 || e.method == 6 || e.method == 8);
}

void CheckCorpus(const std::set<std::string>& methods, size_t* checked) {
  const fs::path corpus = CorpusDir();
  std::map<std::string, std::vector<RefRow>> by_archive;
  for (RefRow& r : ReferenceRows(corpus, methods)) by_archive[r.archive].push_back(r);
  ScratchDir out;
  *checked = 0;
  for (const auto& [archive, rows] : by_archive) {
    const fs::path path = corpus / archive;
    uint32_t type = 0;
    kvArcGetTypeInfo(path.c_str(), &type);
    if (type != ARC_TYPE_ZIP && type != ARC_TYPE_ZIP_SFX && type != ARC_TYPE_ZIP_SFX2) continue;
    const std::vector<CentralEntry> dir = ReadLayout(ReadFile(path)).entries;
    std::map<std::string, int> seen;  // names compared as the library compares them
    for (const CentralEntry& e : dir) ++seen[LowerAsciiCopy(e.name)];
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << archive;
    for (const RefRow& r : rows) {
      const auto it = std::find_if(dir.begin(), dir.end(),
                                   [&](const CentralEntry& e) { return e.name == r.entry; });
      if (it == dir.end() || !Readable(*it) || seen[LowerAsciiCopy(r.entry)] != 1 ||
          r.entry.size() > 258 || r.entry.find('\0') != std::string::npos || r.entry.back() == '/') {
        continue;
      }
      ArcFindData find{};
      find.entry_name = r.entry.c_str();
      const fs::path target = out.path() / "member.out";
      EXPECT_EQ(kvArcExtract2File(h.get(), &find, target.c_str()), 1u)
          << archive << " " << r.entry << ": status " << h->status;
      if (fs::exists(target)) {
        EXPECT_EQ(Sha256Hex(ReadFile(target)), r.sha256) << archive << " " << r.entry;
        fs::remove(target);
      }
      ++*checked;
    }
  }
}

TEST(ZipCorpus, StoredAndDeflatedMembers) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no shared corpus";
  size_t checked = 0;
  CheckCorpus({"stored", "deflate"}, &checked);
  std::printf("stored and deflated members checked: %zu\n", checked);
  EXPECT_GT(checked, 100u) << "the corpus should hold many such members";
}

TEST(ZipCorpus, ImplodedAndShrunkMembers) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no shared corpus";
  size_t checked = 0;
  CheckCorpus({"implode", "shrink"}, &checked);
  std::printf("imploded and shrunk members checked: %zu\n", checked);
  EXPECT_GT(checked, 50u) << "the corpus should hold many such members";
}

}  // namespace
}  // namespace kvarc::testing
