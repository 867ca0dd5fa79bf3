// Extraction outputs of every format: what stands at the output name is
// replaced, never written through, and a failed extraction leaves nothing.
// kvArcExtract2File writes the file it is given and no other.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "kvarc.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// Extracts entries to places where a link, a file or a directory already stands, then checks both
// the output and whatever the link pointed to. The tests that expect success walk kSources, so
// each of its formats meets the same obstacles. ExtractInto does the open, find and extract steps,
// and Expected supplies the bytes to compare with. Files that must stay untouched lie in a second
// scratch directory, away from the output.
struct Source {
  const char* fixture;
  const char* entry;     // the name extracted, and the output's name
  const char* expected;  // the fixture holding the entry's data; null: as extracted into an empty directory
};

constexpr Source kSources[] = {
    {"zip/infozip_level1.zip", "notes.txt", "zip/content/notes.txt"},
    {"uue/data.uue", "data.bin", "uue/data.bin"},
    {"szdd/notes.txt_", "notes.txt", "szdd/notes.txt"},
    {"cab/mszip_dirs.cab", "notes.txt", nullptr},
};

// Returns false whichever step failed, so a caller learns only that nothing was extracted. The
// handle is local, and no call sees the state of an earlier one.
bool ExtractInto(const Source& s, const std::string& dir) {
  Handle h;
  if (!kvArcOpenArch(h.get(), 1, Fixture(s.fixture).c_str())) return false;
  ArcFindData find{};
  if (kvArcFindFirst(h.get(), &find) != ARC_STATUS_OK) return false;
  // Find-first fills in the record, then the name is replaced, so the entry is chosen by its name
  // and need not be the first in the archive.
  find.entry_name = s.entry;
  return kvArcExtract(h.get(), &find, dir.c_str()) == 1;
}

// Without a content fixture, the reference is a second extraction into an empty directory. The
// comparison then shows that what stood at the output name made no difference to the result. The
// check inside is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
// value.
Bytes Expected(const Source& s) {
  if (s.expected) return ReadFile(Fixture(s.expected));
  ScratchDir clean;
  EXPECT_TRUE(ExtractInto(s, clean.path().string())) << s.fixture;
  return ReadFile(clean.path() / s.entry);
}

// kSources and LHA, which the tests of the directory form leave out: it
// never replaces what stands at an entry's name there.
std::vector<Source> EveryFormat() {
  std::vector<Source> all(std::begin(kSources), std::end(kSources));
  all.push_back({"lha/level1.lzh", "notes.txt", "lha/content/notes.txt"});
  return all;
}

// Runs the test in dir as the current directory, and goes back afterwards.
class InCurrentDirectory {
 public:
  explicit InCurrentDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InCurrentDirectory() { fs::current_path(before_); }
  InCurrentDirectory(const InCurrentDirectory&) = delete;
  InCurrentDirectory& operator=(const InCurrentDirectory&) = delete;

 private:
  fs::path before_;
};

// A file's contents; none when nothing is there.
std::optional<Bytes> ContentsOf(const fs::path& path) {
  if (!fs::is_regular_file(fs::symlink_status(path))) return std::nullopt;
  return ReadFile(path);
}

struct ToFile {
  uint32_t answer = 0;
  uint32_t status = 0;
};

// Opens a private copy of archive (an LHA archive is opened for exclusive
// access) and lists it; entry is then the one acted on.
struct Opened {
  Opened(const std::string& archive, const char* entry) {
    const fs::path copy = dir.path() / fs::path(archive).filename();
    fs::copy_file(archive, copy);
    opened = kvArcOpenArch(h.get(), 1, copy.c_str()) == 1;
    kvArcFindFirst(h.get(), &find);
    find.entry_name = entry;
  }
  ScratchDir dir;
  Handle h;
  ArcFindData find{};
  bool opened = false;
};

// kvArcExtract2File, with path taken as it stands.
ToFile ExtractToFile(const std::string& archive, const char* entry, const std::string& path) {
  Opened a(archive, entry);
  if (!a.opened) return {0, a.h->status};
  const uint32_t answer = kvArcExtract2File(a.h.get(), &a.find, path.c_str());
  return {answer, a.h->status};
}

// What kvArcExtract into an empty directory leaves there, and its status.
std::pair<uint32_t, Bytes> KeptInDirectory(const std::string& archive, const char* entry) {
  Opened a(archive, entry);
  ScratchDir out;
  kvArcExtract(a.h.get(), &a.find, out.path().c_str());
  const std::set<std::string> names = DirectoryNames(out.path());
  return {a.h->status, names.size() == 1 ? ReadFile(out.path() / *names.begin()) : Bytes{}};
}

TEST(ExtractionOutput, ALinkAtTheOutputNameIsReplacedNotFollowed) {
  struct Standing {
    const char* what;
    bool dangling;
  };
  for (const Source& s : kSources) {
    for (const Standing& standing : {Standing{"a link to a file", false}, Standing{"a dangling link", true}}) {
      ScratchDir out, outside;
      const fs::path victim = outside.path() / "victim";
      if (!standing.dangling) WriteFile(victim, "must not change");
      const fs::path output = out.path() / s.entry;
      // A link can be made whether or not its target exists, so this one line serves both cases.
      // For the dangling one the victim was never written.
      fs::create_symlink(victim, output);
      ASSERT_TRUE(ExtractInto(s, out.path().string())) << s.fixture << ", " << standing.what;
      // Reading the output follows links, so equal bytes alone could have come through the link
      // from the victim. This check looks at the name itself.
      EXPECT_FALSE(fs::is_symlink(output)) << s.fixture << ", " << standing.what;
      EXPECT_EQ(ReadFile(output), Expected(s)) << s.fixture << ", " << standing.what;
      if (standing.dangling) {
        // Opening a dangling link for writing would create its target, so a victim that now exists
        // means the link was followed.
        EXPECT_FALSE(fs::exists(victim)) << s.fixture << ": a file was made outside the directory";
      } else {
        EXPECT_EQ(ReadFile(victim), ToBytes("must not change")) << s.fixture;
      }
    }
  }
}

TEST(ExtractionOutput, ExtractToFileReplacesALinkAtTheTarget) {
  for (const Source& s : EveryFormat()) {
    ScratchDir out, outside;
    const fs::path victim = outside.path() / "victim";
    WriteFile(victim, "must not change");
    const fs::path target = out.path() / "renamed.out";
    fs::create_symlink(victim, target);
    ASSERT_EQ(ExtractToFile(Fixture(s.fixture), s.entry, target.string()).answer, 1u) << s.fixture;
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(ContentsOf(target), Expected(s)) << s.fixture;
    EXPECT_EQ(ReadFile(victim), ToBytes("must not change")) << s.fixture;
  }
}

TEST(ExtractionOutput, AFailedExtractionLeavesWhatStoodThere) {
  // A member that cannot be decoded (cut short by the end of the archive, or
  // its data failing the format's checks) is not extracted: the file already
  // standing at its name keeps its contents.
  struct Case {
    const char* fixture;
    const char* entry;
    const char* output;
  };
  // The name asked for and the name on disk are kept apart because they can differ. In the last
  // case the entry is sub\deep\data.bin, while the output is Data.BIN directly in the target
  // directory.
  for (const Case& c : {Case{"zip/ends_in_deflated.zip", "noise.bin", "noise.bin"},
                        Case{"cab/bad_deflate.cab", "notes.txt", "notes.txt"},
                        Case{"cab/cut_in_data.cab", "sub\\deep\\data.bin", "Data.BIN"}}) {
    ScratchDir out;
    const fs::path output = out.path() / c.output;
    WriteFile(output, "an earlier file");
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u) << c.fixture;
    // No find-first here: a zeroed record with just the entry name set is enough to choose what is
    // extracted.
    ArcFindData find{};
    find.entry_name = c.entry;
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 0u) << c.fixture;
    EXPECT_EQ(h->status, ARC_STATUS_CORRUPT) << c.fixture;
    EXPECT_EQ(ReadFile(output), ToBytes("an earlier file")) << c.fixture;
    // The earlier file must be the only thing in the directory, so a partial or temporary output
    // left beside it is caught too.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1) << c.fixture;
  }
}

TEST(ExtractionOutput, AnOutputNeverReplacesADirectory) {
  for (const Source& s : kSources) {
    ScratchDir out;
    fs::create_directory(out.path() / s.entry);
    // A file inside keeps the directory from being empty, so it could not be removed or replaced
    // by a simple rename without an error.
    WriteFile(out.path() / s.entry / "inside", "kept");
    EXPECT_FALSE(ExtractInto(s, out.path().string())) << s.fixture;
    EXPECT_EQ(ReadFile(out.path() / s.entry / "inside"), ToBytes("kept")) << s.fixture;
    // Counts the top level only, where the directory itself is the one entry expected.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1) << s.fixture;
  }
}

// ---- kvArcExtract2File writes the file named and no other -------------------

// A file of the entry's own name stands beside the target, one the host never
// named: it is neither replaced nor removed (read-only or not), and the
// target, in a directory or a bare name in the current directory, gets the
// entry.
TEST(ExtractToFile, WritesTheTargetAndNothingElse) {
  for (const Source& s : EveryFormat()) {
    for (const bool read_only : {false, true}) {
      for (const bool bare : {false, true}) {
        SCOPED_TRACE(std::string(s.fixture) + (read_only ? ", a read-only victim" : ", a victim") +
                     (bare ? ", a bare target name" : ", a target in a directory"));
        const Bytes expected = Expected(s);
        ScratchDir out;
        const fs::path victim = out.path() / s.entry;
        WriteFile(victim, "the host's own file");
        if (read_only) {
          fs::permissions(victim, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        const fs::perms perms = fs::status(victim).permissions();
        ToFile x;
        {
          std::optional<InCurrentDirectory> cwd;
          if (bare) cwd.emplace(out.path());
          x = ExtractToFile(Fixture(s.fixture), s.entry, bare ? "out.bin" : out.Sub("out.bin"));
        }
        EXPECT_EQ(x.answer, 1u) << x.status;
        EXPECT_EQ(ContentsOf(out.path() / "out.bin"), expected);
        EXPECT_EQ(ContentsOf(victim), ToBytes("the host's own file"));
        EXPECT_EQ(fs::status(victim).permissions(), perms);
        EXPECT_EQ(DirectoryNames(out.path()), (std::set<std::string>{s.entry, "out.bin"}));
      }
    }
  }
}

// An extraction that ends with the warning 12 (a directory that was worked
// around, data that did not decode) writes what the directory form keeps to
// the target and answers the warning; a failed one (9: the member cut short,
// its data damaged, an LHA CRC-16 that does not match) leaves nothing
// anywhere, and a file already at the target keeps its contents.
TEST(ExtractToFile, AWarningLandsAtTheTargetAndAFailureNowhere) {
  struct Case {
    std::string fixture;  // a fixture, or an archive of the shared corpus
    const char* entry;
    uint32_t status;
    std::optional<Bytes> lands;  // the target's contents; none: nothing is written
  };
  std::vector<Case> cases = {
      {Fixture("zip/end_count_one.zip"), "readme.txt", ARC_STATUS_EXTRACT_FAILED,
       ReadFile(Fixture("zip/content/README.TXT"))},
      {Fixture("zip/ends_in_deflated.zip"), "noise.bin", ARC_STATUS_CORRUPT, std::nullopt},
      {Fixture("lha/crc_mismatch.lzh"), "notes.txt", ARC_STATUS_CORRUPT, std::nullopt},
      {Fixture("cab/bad_deflate.cab"), "notes.txt", ARC_STATUS_CORRUPT, std::nullopt},
  };
  // Bad deflated data: what the directory form keeps, with 12.
  const auto [bad_status, bad_kept] = KeptInDirectory(Fixture("zip/bad_deflate.zip"), "notes.txt");
  ASSERT_EQ(bad_status, ARC_STATUS_EXTRACT_FAILED);
  cases.push_back({Fixture("zip/bad_deflate.zip"), "notes.txt", ARC_STATUS_EXTRACT_FAILED, bad_kept});
  // A corpus archive whose directory is worked around.
  const fs::path corpus = CorpusDir();
  if (!corpus.empty()) {
    for (const ReferenceRow& row : ReadReferenceRows("zip")) {
      if (row.archive != "zip/commons-compress/bla-stored-dd.zip" || row.entry != "test2.xml") continue;
      const std::string archive = (corpus / row.archive).string();
      const auto [status, kept] = KeptInDirectory(archive, "test2.xml");
      ASSERT_EQ(status, ARC_STATUS_EXTRACT_FAILED);
      ASSERT_EQ(Sha256Hex(kept), row.sha256);
      cases.push_back({archive, "test2.xml", ARC_STATUS_EXTRACT_FAILED, kept});
    }
  }
  for (const Case& c : cases) {
    for (const bool stood : {false, true}) {
      for (const bool bare : {false, true}) {
        SCOPED_TRACE(c.fixture + " " + c.entry + (stood ? ", over a file" : "") +
                     (bare ? ", a bare target name" : ""));
        ScratchDir out;
        if (stood) WriteFile(out.path() / "out.bin", "an earlier file");
        ToFile x;
        {
          std::optional<InCurrentDirectory> cwd;
          if (bare) cwd.emplace(out.path());
          x = ExtractToFile(c.fixture, c.entry, bare ? "out.bin" : out.Sub("out.bin"));
        }
        EXPECT_EQ(x.answer, 0u);
        EXPECT_EQ(x.status, c.status);
        if (c.lands) {
          EXPECT_EQ(ContentsOf(out.path() / "out.bin"), c.lands);
        } else if (stood) {
          EXPECT_EQ(ContentsOf(out.path() / "out.bin"), ToBytes("an earlier file"));
        }
        const std::set<std::string> left = c.lands || stood ? std::set<std::string>{"out.bin"} : std::set<std::string>{};
        EXPECT_EQ(DirectoryNames(out.path()), left);
      }
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
