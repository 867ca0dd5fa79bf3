// Wide reading only reads more. Over every fixture and every corpus file:
// a handle set strict answers as the fourteen functions alone do; wide
// detection answers as strict detection wherever that recognises the file;
// a wide handle opens such a file as a strict one does, lists what the
// strict one lists (and, where the strict listing stops early, more after
// it), and extracts every entry the strict one extracts to the same bytes
// with the same status. A file only wide detection recognises opens
// read-only, and no change of it is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kvarc.h"
#include "kvarc_ext.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// How many entries of one archive are extracted both ways: enough to meet
// every method and name form of the archive's first members.
constexpr size_t kExtractionsPerArchive = 24;

std::vector<fs::path> EveryFile() {
  std::vector<fs::path> files;
  auto add_tree = [&](const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  };
  add_tree(Fixture(""));
  if (const fs::path corpus = CorpusDir(); !corpus.empty()) add_tree(corpus);
  return files;
}

struct Extracted {
  uint32_t result = 0;
  uint32_t status = 0;
  std::vector<std::pair<std::string, Bytes>> files;
};

struct Opened {
  uint32_t result = 0;
  uint32_t status = 0;
  uint32_t read_only = 0;
  std::vector<std::string> names;
  std::vector<Extracted> extracted;  // of the names asked for, in their order
  uint32_t delete_result = 0;        // of the first entry, when asked for
  uint32_t delete_status = 0;
};

Extracted ExtractInto(Handle& h, const std::string& name, const fs::path& dir) {
  fs::create_directories(dir);
  ArcFindData find{};
  find.entry_name = name.c_str();
  Extracted x;
  x.result = kvArcExtract(h.get(), &find, dir.string().c_str());
  x.status = kvArcGetCompStatus(h.get());
  for (const auto& e : fs::directory_iterator(dir)) {
    x.files.emplace_back(e.path().filename().string(), e.is_regular_file() ? ReadFile(e.path()) : Bytes());
  }
  std::sort(x.files.begin(), x.files.end());
  fs::remove_all(dir);
  return x;
}

// Opens path in a handle of its own (mode: the reading set before the open,
// or none: the fourteen functions alone), lists it, extracts each of
// extract into a fresh directory under scratch, tries to delete the first
// entry when asked to, and closes.
Opened Read(const std::string& path, const uint32_t* mode, const std::vector<std::string>& extract,
            const fs::path& scratch, bool try_delete = false) {
  Handle h;
  if (mode) kvArcExtSetReading(h.get(), *mode);
  Opened o;
  o.result = kvArcOpenArch(h.get(), 1, path.c_str());
  o.status = kvArcGetCompStatus(h.get());
  o.read_only = h->read_only;
  if (!o.result) return o;
  o.names = ListEntries(h.get());
  for (const std::string& name : extract) o.extracted.push_back(ExtractInto(h, name, scratch / "out"));
  if (try_delete && !o.names.empty()) {
    ArcFindData find{};
    find.entry_name = o.names.front().c_str();
    o.delete_result = kvArcDelete(h.get(), &find);
    o.delete_status = kvArcGetCompStatus(h.get());
  }
  return o;
}

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

TEST(WideReading, OnlyReadsMore) {
  ScratchDir scratch;
  const uint32_t strict_mode = KVARC_READ_STRICT, wide_mode = KVARC_READ_WIDE;
  size_t recognised = 0, wide_only = 0, extractions = 0;
  for (const fs::path& file : EveryFile()) {
    SCOPED_TRACE(file.string());
    // A copy under the file's own name (the name steers detection) that no
    // other test holds open, and that whoever runs the test may write.
    const fs::path copy = scratch.path() / "file" / file.filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    const std::string path = copy.string();
    uint32_t type = 0, status = 0, strict_type = 0, strict_status = 0, wide_type = 0, wide_status = 0;
    const uint32_t answer = kvArcGetTypeInfoEx(path.c_str(), &type, &status);
    EXPECT_EQ(kvArcGetTypeInfo(path.c_str(), &strict_type), status);
    EXPECT_EQ(strict_type, type);
    EXPECT_EQ(kvArcExtGetTypeInfo(path.c_str(), KVARC_READ_STRICT, &strict_type, &strict_status), answer);
    EXPECT_EQ(strict_type, type);
    EXPECT_EQ(strict_status, status);
    const uint32_t wide_answer = kvArcExtGetTypeInfo(path.c_str(), KVARC_READ_WIDE, &wide_type, &wide_status);

    const Opened p = Read(path, nullptr, {}, scratch.path());
    const std::vector<std::string> sample(p.names.begin(),
                                          p.names.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(p.names.size(), kExtractionsPerArchive)));
    const Opened s = Read(path, &strict_mode, sample, scratch.path());
    EXPECT_EQ(s.result, p.result);
    EXPECT_EQ(s.status, p.status);
    EXPECT_EQ(s.read_only, p.read_only);
    EXPECT_EQ(s.names, p.names);

    if (type == ARC_TYPE_UNKNOWN) {
      if (!wide_answer) continue;
      // Found by wide detection alone: read-only, and nothing changes it.
      ++wide_only;
      EXPECT_EQ(wide_status, static_cast<uint32_t>(ARC_STATUS_READ_ONLY_TYPE));
      const Bytes before = ReadFile(copy);
      const Opened w = Read(path, &wide_mode, {}, scratch.path(), /*try_delete=*/true);
      EXPECT_EQ(w.result, 1u) << "status " << w.status;
      EXPECT_EQ(w.read_only, 1u);
      if (!w.names.empty()) {
        EXPECT_EQ(w.delete_result, 0u);
        EXPECT_EQ(w.delete_status, static_cast<uint32_t>(ARC_STATUS_READ_ONLY));
      }
      EXPECT_EQ(ReadFile(copy), before);
      continue;
    }

    ++recognised;
    EXPECT_EQ(wide_answer, answer);
    EXPECT_EQ(wide_type, type);
    EXPECT_EQ(wide_status, status);
    const Opened w = Read(path, &wide_mode, sample, scratch.path());
    EXPECT_EQ(w.result, s.result);
    EXPECT_EQ(w.status, s.status);
    EXPECT_EQ(w.read_only, s.read_only);
    EXPECT_TRUE(IsPrefix(s.names, w.names)) << s.names.size() << " names strictly, " << w.names.size() << " wide";
    if (!s.result) continue;

    // Each entry the strict handle extracts comes out of the wide one the
    // same, with the same status. One the strict handle does not extract the
    // wide one may read, or refuse for its own reason (a method only it
    // decodes may be damaged, or past its limits).
    ASSERT_EQ(s.extracted.size(), w.extracted.size());
    for (size_t i = 0; i < sample.size(); ++i) {
      const Extracted& sx = s.extracted[i];
      const Extracted& wx = w.extracted[i];
      ++extractions;
      if (sx.result == 1) {
        EXPECT_EQ(wx.result, sx.result) << sample[i];
        EXPECT_EQ(wx.status, sx.status) << sample[i];
        EXPECT_EQ(wx.files, sx.files) << sample[i];
      }
    }
  }
  EXPECT_GT(recognised, 0u);
  std::printf("%zu files recognised strictly (%zu extractions compared), %zu more found by wide detection\n",
              recognised, extractions, wide_only);
}

}  // namespace
}  // namespace kvarc::testing
