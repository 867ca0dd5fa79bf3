// Extraction outputs of every format: what stands at the output name is
// replaced, never written through, and a failed extraction leaves nothing.
#include <gtest/gtest.h>

#include <filesystem>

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
  for (const Source& s : kSources) {
    ScratchDir out, outside;
    const fs::path victim = outside.path() / "victim";
    WriteFile(victim, "must not change");
    const fs::path target = out.path() / "renamed.out";
    // The link stands at the final name, not at the entry's own name, so here it is the move that
    // has to replace it and not the extraction.
    fs::create_symlink(victim, target);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(s.fixture).c_str()), 1u);
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
    find.entry_name = s.entry;
    ASSERT_EQ(kvArcExtract2File(h.get(), &find, target.c_str()), 1u) << s.fixture;
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(ReadFile(target), Expected(s)) << s.fixture;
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

}  // namespace
}  // namespace kvarc::testing
