// The kvarc command: output, exit statuses and error lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kvarc::testing {
namespace {

struct CliRun {
  int status;
  std::string out;
};

// Runs the command with arguments (already quoted); stderr joins stdout when asked.
CliRun Kvarc(const std::string& args, bool with_stderr = false) {
  const CommandRun run = RunCommand(std::string(KVARC_CLI) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
  return {run.status, run.out};
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

TEST(KvarcCli, Type) {
  const struct {
    const char* fixture;
    const char* line;
    int status;
  } cases[] = {
      {"detect/plain.zip", "3 0 zip\n", 0},
      {"detect/plain.cab", "2 18 cab\n", 0},
      {"detect/sfx_comment.exe", "5 18 zip-sfx2\n", 0},
      {"detect/mail.txt", "10 0 uue2\n", 0},
      {"detect/size149.zip", "11 4 unknown\n", 1},
  };
  for (const auto& c : cases) {
    const CliRun r = Kvarc("type " + Q(Fixture(c.fixture)));
    EXPECT_EQ(r.out, c.line) << c.fixture;
    EXPECT_EQ(r.status, c.status) << c.fixture;
  }
}

TEST(KvarcCli, ListExtractAndErrors) {
  ScratchDir dir;
  EXPECT_EQ(Kvarc("list " + Q(Fixture("uue/data.uue"))).out, "data.bin\n");
  EXPECT_EQ(Kvarc("-0 list " + Q(Fixture("uue/data.uue"))).out, std::string("data.bin") + '\0');
  EXPECT_EQ(Kvarc("extract-all " + Q(Fixture("szdd/notes.txt_")) + " " + Q(dir.path())).status, 0);
  EXPECT_EQ(ReadFile(dir.path() / "notes.txt"), ReadFile(Fixture("szdd/notes.txt")));
  const CliRun missing = Kvarc("list " + Q(dir.Sub("missing.zip")), true);
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.out, "kvarc: open " + dir.Sub("missing.zip") +
                             ": status 4 (the file could not be read: No such file or directory)\n");
}

// An error line names the one meaning of the status that applies to the
// operation and the archive's format.
TEST(KvarcCli, ErrorsSayWhatTheStatusMeansHere) {
  ScratchDir dir;
  const struct {
    std::string args;
    int status;
    const char* meaning;
  } cases[] = {
      {"list " + Q(Fixture("scan/tree/readme.txt")), 4,
       "not an archive of a type the library knows (ZIP, LHA, cabinet, SZDD, UUE)"},
      {"replace " + Q(Fixture("szdd/notes.txt_")) + " notes.txt /etc/hostname", 4,
       "an SZDD file cannot be replaced, only deleted"},
      {"extract " + Q(Fixture("zip/bzip2_version20.zip")) + " notes.txt " + Q(dir.path()), 6,
       "the entry's compression method is not supported (only stored, shrunk, imploded and "
       "deflated are), or its sizes or offsets pass 4 GiB"},
      {"extract " + Q(Fixture("zip/encrypted.zip")) + " notes.txt " + Q(dir.path()), 7,
       "the entry is encrypted; encrypted entries are not decoded"},
      {"extract " + Q(Fixture("cab/stored_dirs.cab")) + " nothing.txt " + Q(dir.path()), 1,
       "no file of that name in the cabinet (or it lies past the first file continued from a "
       "previous cabinet)"},
      {"delete " + Q(Fixture("cab/stored_dirs.cab")) + " notes.txt", 16,
       "the archive is open read-only (cabinets and self-extracting ZIP archives are never "
       "changed, and a file that cannot be written is not either)"},
      {"list " + Q(Fixture("zip/end_count_one.zip")), 12,
       "the ZIP directory is damaged and was worked around: what was found is listed, the listing "
       "may be incomplete"},
  };
  for (const auto& c : cases) {
    const CliRun r = Kvarc(c.args, true);
    EXPECT_EQ(r.status, c.status) << c.args;
    const std::string tail = ": status " + std::to_string(c.status) + " (" + c.meaning + ")\n";
    EXPECT_NE(r.out.find(tail), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kvarc: "), std::string::npos) << r.out;
  }
}

TEST(KvarcCli, ListingsThatWereWorkedAroundExitNonZero) {
  // The end record counts one entry of two: both are listed and extracted,
  // and both commands say the directory was worked around.
  const std::string archive = Q(Fixture("zip/end_count_one.zip"));
  const CliRun list = Kvarc("list " + archive);
  EXPECT_EQ(list.out, "guide.txt\nreadme.txt\n");
  EXPECT_EQ(list.status, 12);
  ScratchDir dir;
  EXPECT_EQ(Kvarc("extract-all " + archive + " " + Q(dir.path())).status, 12);
  EXPECT_EQ(ReadFile(dir.path() / "guide.txt"), ReadFile(Fixture("zip/content/guide.txt")));
  EXPECT_EQ(ReadFile(dir.path() / "readme.txt"), ReadFile(Fixture("zip/content/README.TXT")));
  // A clean archive exits 0.
  EXPECT_EQ(Kvarc("list " + Q(Fixture("zip/infozip_level1.zip"))).status, 0);
}

// A queued deletion of a name the archive lacks fails as the immediate one
// does, and says which name it was; the other names are deleted.
TEST(KvarcCli, QueuedDeletionOfANameTheArchiveLacks) {
  ScratchDir dir;
  const std::string archive = dir.Sub("a.zip");
  WriteFile(archive, ReadFile(Fixture("zip/infozip_level1.zip")));
  const CliRun immediate = Kvarc("delete " + Q(archive) + " nonexistent", true);
  EXPECT_EQ(immediate.status, 1);
  const CliRun queued = Kvarc("--queue delete " + Q(archive) + " nonexistent NOTES.TXT", true);
  EXPECT_EQ(queued.status, 1);
  EXPECT_NE(queued.out.find("no entry named nonexistent\n"), std::string::npos) << queued.out;
  EXPECT_EQ(queued.out.find("NOTES.TXT"), std::string::npos) << queued.out;
  EXPECT_EQ(Kvarc("list " + Q(archive)).out, "data.bin\n");
  EXPECT_EQ(Kvarc("--queue delete " + Q(archive) + " data.bin").status, 0);
}

TEST(KvarcCli, UsageAndHelp) {
  EXPECT_EQ(Kvarc("").status, 64);
  EXPECT_EQ(Kvarc("frobnicate x").status, 64);
  EXPECT_EQ(Kvarc("extract onlyone").status, 64);
  EXPECT_EQ(Kvarc("--bogus list x").status, 64);
  EXPECT_EQ(Kvarc("--help").status, 0);
  const CliRun version = Kvarc("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kvarc " KVARC_VERSION "\n");
  for (const char* command : {"type", "list", "extract", "extract-to", "extract-all", "delete", "replace", "scan",
                              "mkcab", "cab-delete", "cab-replace"}) {
    const CliRun r = Kvarc(std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_NE(r.out.find(command), std::string::npos) << command;
  }
}

TEST(KvarcCli, CabinetCommands) {
  ScratchDir dir;
  const std::string a = dir.Sub("a.txt"), b = dir.Sub("b.bin"), c = dir.Sub("c.txt");
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the cabinet\n";
  WriteFile(a, text);
  Bytes noise(70000);
  uint32_t x = 1;
  for (auto& byte : noise) byte = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  WriteFile(b, noise);
  // Enough that the cabinet left at the end is not too small to be recognised.
  const Bytes replacement(noise.begin(), noise.begin() + 400);
  WriteFile(c, replacement);

  for (const char* args : {"mkcab", "mkcab out.cab", "mkcab --max-size out.cab a", "mkcab --max-size 12x out.cab a",
                           "mkcab --bogus out.cab a", "cab-delete x.cab", "cab-replace x.cab e"}) {
    EXPECT_EQ(Kvarc(args).status, 64) << args;
  }

  // One cabinet, then a set of cabinets of at most 40000 bytes, stored.
  const std::string one = dir.Sub("one.cab");
  ASSERT_EQ(Kvarc("mkcab " + Q(one) + " " + Q(a) + " " + Q(b)).status, 0);
  EXPECT_EQ(Kvarc("list " + Q(one)).out, "a.txt\nb.bin\n");
  const CliRun set = Kvarc("mkcab --store --max-size 40000 " + Q(dir.Sub("set.cab")) + " " + Q(a) + " " + Q(b));
  ASSERT_EQ(set.status, 0);
  for (const char* name : {"set.cab", "set2.cab", "set3.cab"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_LE(std::filesystem::file_size(dir.path() / name), 40000u) << name;
  }
  const CliRun missing = Kvarc("mkcab " + Q(dir.Sub("m.cab")) + " " + Q(dir.Sub("nothere")), true);
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.out.rfind("kvarc: mkcab " + dir.Sub("m.cab") + ": error 1 (", 0), 0u) << missing.out;
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("m.cab")));

  // The rebuild.
  EXPECT_EQ(Kvarc("cab-replace " + Q(one) + " A.TXT " + Q(c)).status, 0);
  const CliRun extracted = Kvarc("extract-to " + Q(one) + " a.txt " + Q(dir.Sub("out.txt")));
  EXPECT_EQ(extracted.status, 0);
  EXPECT_EQ(ReadFile(dir.Sub("out.txt")), replacement);
  const CliRun absent = Kvarc("cab-delete " + Q(one) + " nothere", true);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out.rfind("kvarc: cab-delete " + one + ": status 1 (", 0), 0u) << absent.out;
  EXPECT_EQ(Kvarc("cab-delete " + Q(one) + " b.bin").status, 0);
  EXPECT_EQ(Kvarc("list " + Q(one)).out, "a.txt\n");
  EXPECT_EQ(Kvarc("cab-delete " + Q(dir.Sub("set2.cab")) + " b.bin").status, 6);
  EXPECT_EQ(Kvarc("cab-delete " + Q(Fixture("detect/plain.zip")) + " x").status, 6) << "not a cabinet";
  EXPECT_EQ(Kvarc("cab-delete " + Q(a) + " x").status, 4) << "no archive at all";
}

// extract-all --keep-paths keeps the entries' directories under DIR, made
// safe; without it every entry lands in DIR under its last component.
TEST(KvarcCli, ExtractAllKeepsPathsInsideTheDirectory) {
  namespace fs = std::filesystem;
  ScratchDir dir;
  const std::string names = Q(Fixture("scan/tree/sub/names.zip"));
  const fs::path out = dir.path() / "out";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(out / "a");
  fs::create_directories(elsewhere);
  // A link in the tree where a directory would go, and one at a file's name.
  fs::create_directory_symlink(elsewhere, out / "a" / "b");
  fs::create_symlink(elsewhere / "planted.txt", out / "escape.txt");
  const CliRun r = Kvarc("extract-all --keep-paths " + names + " " + Q(out.string()), true);
  EXPECT_EQ(r.status, 4) << r.out;  // a/b/c.txt cannot go through the link
  EXPECT_NE(r.out.find("a/b: a file or link stands where a directory would go"), std::string::npos) << r.out;
  const Bytes notes = ReadFile(Fixture("scan/content/notes.txt"));
  for (const char* kept : {"escape.txt", "abs/root.txt", "win/drive.txt", "\x1b[31mred.txt", "caf\xe9.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / kept))) << kept;
    EXPECT_EQ(ReadFile(out / kept), notes) << kept;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  size_t outside = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.path().string().rfind(out.string(), 0) != 0 && e.path() != elsewhere) ++outside;
  }
  EXPECT_EQ(outside, 0u);

  // The option may also come before the command; a clean archive exits 0.
  const fs::path out2 = dir.path() / "out2";
  EXPECT_EQ(Kvarc("--keep-paths extract-all " + Q(Fixture("zip/infozip_level9.zip")) + " " + Q(out2.string())).status, 0);
  EXPECT_EQ(ReadFile(out2 / "docs/guide.txt"), ReadFile(Fixture("zip/content/guide.txt")));
  EXPECT_EQ(ReadFile(out2 / "upper/readme.txt"), ReadFile(Fixture("zip/content/README.TXT")));
  // The library's own rule stays the default: last components only.
  const fs::path flat = dir.path() / "flat";
  fs::create_directories(flat);
  Kvarc("extract-all " + Q(Fixture("zip/infozip_level9.zip")) + " " + Q(flat.string()));
  EXPECT_TRUE(fs::is_regular_file(flat / "guide.txt"));
  EXPECT_FALSE(fs::exists(flat / "docs"));
}

}  // namespace
}  // namespace kvarc::testing
