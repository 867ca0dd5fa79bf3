// The kvarc command: output, exit statuses and error lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli_run.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// Runs the kvarc program through a shell and compares its output and exit status with expected
// text, fixtures and files in scratch directories. Kvarc joins the program's path, arguments
// quoted by Q and a redirection of stderr into one command line, which RunCommand executes. Tests
// of error lines ask for stderr as well; the others see standard output alone. Usage mistakes exit
// with 64, and the tables of cases pair other exit statuses with the text expected. The cabinet
// test is one long sequence whose later steps work on cabinets left by earlier ones.
struct CliRun {
  int status;
  std::string out;
};

// Runs the command with arguments (already quoted); stderr joins stdout when asked.
CliRun Kvarc(const std::string& args, bool with_stderr = false) {
  // The redirection comes last, after the arguments. Without with_stderr the error text is
  // dropped, so comparisons of out see exactly what went to standard output.
  const CommandRun run = RunCommand(std::string(KVARC_CLI) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
  return {run.status, run.out};
}

// Single quotes keep spaces and backslashes from the shell. The string must not contain a single
// quote itself, since that would end the quoting.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// Standard error alone (standard output dropped).
CliRun KvarcErrors(const std::string& args) {
  const CommandRun run = RunCommand(std::string(KVARC_CLI) + " " + args + " 2>&1 >/dev/null");
  return {run.status, run.out};
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// type tells four cases apart: an archive, a file it read and did not know,
// a file that is not there and one it could not read; the status printed is
// the library's, the reason goes to stderr.
TEST(KvarcCli, Type) {
  ScratchDir dir;
  fs::create_directory(dir.Sub("folder"));
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string line;
    int status;
    std::string error;  // stderr
  };
  std::vector<Case> cases = {
      {Fixture("detect/plain.zip"), "3 0 zip\n", 0, ""},
      {Fixture("detect/plain.cab"), "2 18 cab\n", 0, ""},
      {Fixture("detect/sfx_comment.exe"), "5 18 zip-sfx2\n", 0, ""},
      {Fixture("detect/mail.txt"), "10 0 uue2\n", 0, ""},
      // Under 150 bytes: wide detection finds it, and stderr says so.
      {Fixture("detect/size149.zip"), "11 4 unknown\n", 1,
       "not an archive the library reads by default; wide reading finds a ZIP archive: use --wide"},
      {Fixture("scan/tree/readme.txt"), "11 4 unknown\n", 1, ""},
      {dir.Sub("missing.zip"), "11 4 missing\n", 2, "No such file or directory"},
      {dir.Sub("folder"), "11 4 unreadable\n", 3, "Is a directory"},
      {dir.Sub("fifo"), "11 4 unreadable\n", 3, "not a regular file"},  // not waited on
  };
  // Opened, but every read at its start fails: as root too.
  if (fs::exists("/proc/self/mem")) cases.push_back({"/proc/self/mem", "11 4 unreadable\n", 3, "Input/output error"});
  if (geteuid() != 0) {  // permission bits do not stop root
    const std::string secret = CopyFixture("detect/plain.zip", dir, "secret.zip");
    fs::permissions(secret, fs::perms::none);
    cases.push_back({secret, "11 4 unreadable\n", 3, "Permission denied"});
  }
  for (const Case& c : cases) {
    const CliRun r = Kvarc("type " + Q(c.path));
    EXPECT_EQ(r.out, c.line) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    const CommandRun errors = RunCommand(std::string(KVARC_CLI) + " type " + Q(c.path) + " 2>&1 >/dev/null");
    EXPECT_EQ(errors.out, c.error.empty() ? "" : "kvarc: type " + c.path + ": " + c.error + "\n") << c.path;
  }
}

TEST(KvarcCli, ListExtractAndErrors) {
  ScratchDir dir;
  EXPECT_EQ(Kvarc("list " + Q(Fixture("uue/data.uue"))).out, "data.bin\n");
  // The NUL is appended as a character because a literal with "\0" inside would be cut there when
  // converted to std::string. With -0 it takes the place of the newline.
  EXPECT_EQ(Kvarc("-0 list " + Q(Fixture("uue/data.uue"))).out, std::string("data.bin") + '\0');
  EXPECT_EQ(Kvarc("extract-all " + Q(Fixture("szdd/notes.txt_")) + " " + Q(dir.path())).status, 0);
  EXPECT_EQ(ReadFile(dir.path() / "notes.txt"), ReadFile(Fixture("szdd/notes.txt")));
  // With stderr merged in, comparing the whole output also shows that nothing was printed to
  // standard output before the error.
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
      // A method the reading does not decode is named, and --wide where
      // wide reading decodes it.
      {"extract " + Q(Fixture("zip/bzip2_version20.zip")) + " notes.txt " + Q(dir.path()), 6,
       WideMethodBuilt("bzip2") ? "method 12 (bzip2) is not decoded; wide reading decodes it: use --wide"
                                : "method 12 (bzip2) is not decoded"},
      {"extract-to " + Q(Fixture("lha/lh7.lzh")) + " notes.txt " + Q(dir.Sub("n")), 6,
       "method -lh7- is not decoded; wide reading decodes it: use --wide"},
      {"extract " + Q(Fixture("lha/method_lh8.lzh")) + " notes.txt " + Q(dir.path()), 6,
       "method -lh8- is not decoded"},
      {"--wide extract " + Q(Fixture("lha/method_lh8.lzh")) + " notes.txt " + Q(dir.path()), 6,
       "method -lh8- is not decoded"},
      // A file only wide detection recognises: --wide is named.
      {"list " + Q(Fixture("wide/comment.zip")), 4,
       "not an archive the library reads by default; wide reading finds a ZIP archive: use --wide"},
      {"extract-to " + Q(Fixture("wide/tiny.lzh")) + " a.txt " + Q(dir.Sub("a")), 4,
       "not an archive the library reads by default; wide reading finds an LHA archive: use --wide"},
      {"list " + Q(Fixture("wide/tiny.cab")), 4,
       "not an archive the library reads by default; wide reading finds a cabinet: use --wide"},
      {"--wide list " + Q(Fixture("scan/tree/readme.txt")), 4,
       "not an archive of a type the library knows (ZIP, LHA, cabinet, SZDD, UUE)"},
      {"--wide delete " + Q(Fixture("wide/comment.zip")) + " a.txt", 16,
       "the archive is open read-only (cabinets and self-extracting ZIP archives are never "
       "changed, and a file that cannot be written is not either)"},
      {"extract " + Q(Fixture("zip_wide/ppmd_version20.zip")) + " notes.txt " + Q(dir.path()), 6,
       "method 98 (PPMd) is not decoded"},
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

// --wide reads what only wide reading reads, as other archive tools do.
TEST(KvarcCli, WideReadsWhatOnlyWideReadingReads) {
  ScratchDir dir;
  struct Case {
    const char* fixture;
    const char* listing;
    const char* entry;
    const char* content;  // the fixture the entry's bytes are
  } cases[] = {
      {"wide/comment.zip", "notes.txt\na.txt\n", "a.txt", "wide/content/a.txt"},
      {"wide/prefix.zip", "notes.txt\na.txt\n", "notes.txt", "wide/content/notes.txt"},
      {"wide/tiny.lzh", "a.txt\n", "a.txt", "wide/content/a.txt"},
      {"wide/base64_mail.txt", "notes.txt\n", "notes.txt", "wide/content/notes.txt"},
      {"lha/lh7.lzh", nullptr, "notes.txt", "lha/content/notes.txt"},
      {"cab/set/set.cab", "a.bin\nb.txt\n", "b.txt", "scan/content/notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    if (c.listing) {
      EXPECT_EQ(Kvarc("--wide list " + Q(Fixture(c.fixture))).out, c.listing);
    }
    const std::string out = dir.Sub("out");
    const CliRun x = Kvarc("--wide extract-to " + Q(Fixture(c.fixture)) + " " + c.entry + " " + Q(out), true);
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(ReadFile(out), ReadFile(Fixture(c.content)));
    fs::remove(out);
  }
  // type: the wide answer, read-only where only wide detection finds it.
  EXPECT_EQ(Kvarc("--wide type " + Q(Fixture("wide/comment.zip"))).out, "3 18 zip\n");
  EXPECT_EQ(Kvarc("--wide type " + Q(Fixture("detect/plain.zip"))).out, "3 0 zip\n");
}

TEST(KvarcCli, ListingsThatWereWorkedAroundExitNonZero) {
  // The end record counts one entry of two: both are listed and extracted,
  // and both commands say the directory was worked around.
  const std::string archive = Q(Fixture("zip/end_count_one.zip"));
  const CliRun list = Kvarc("list " + archive);
  EXPECT_EQ(list.out, "guide.txt\nreadme.txt\n");
  EXPECT_EQ(list.status, 12);
  ScratchDir dir;
  // Status 12 does not mean that extraction stopped: both files must be there in full.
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
  // The second line names what wide reading decodes in this build: Deflate64
  // always, the library-decoded methods where they were built in.
  EXPECT_EQ(version.out.rfind("kvarc " KVARC_VERSION "\nmethods: deflate64", 0), 0u) << version.out;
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
  // 10007 is prime and i stays below it, so the 4000 numbers all differ: 0, 7919, 5831 and so on.
  // The text comes to nearly 100000 bytes.
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the cabinet\n";
  WriteFile(a, text);
  Bytes noise(70000);
  uint32_t x = 1;
  // A generator with a fixed start gives the same bytes on every run. The inner assignment carries
  // x forward, wrapping at 32 bits, and bits 16 to 23 become the byte; the first is 198.
  for (auto& byte : noise) byte = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  WriteFile(b, noise);
  // Enough that the cabinet left at the end is not too small to be recognised.
  const Bytes replacement(noise.begin(), noise.begin() + 400);
  WriteFile(c, replacement);

  // These lack operands, use an unknown option or give a size that is not a number: in the third,
  // --max-size takes out.cab as its value. They are refused as usage mistakes, so the files named
  // need not exist.
  for (const char* args : {"mkcab", "mkcab out.cab", "mkcab --max-size out.cab a", "mkcab --max-size 12x out.cab a",
                           "mkcab --bogus out.cab a", "cab-delete x.cab", "cab-replace x.cab e"}) {
    EXPECT_EQ(Kvarc(args).status, 64) << args;
  }

  // One cabinet, then a set of cabinets of at most 40000 bytes, stored.
  const std::string one = dir.Sub("one.cab");
  ASSERT_EQ(Kvarc("mkcab " + Q(one) + " " + Q(a) + " " + Q(b)).status, 0);
  EXPECT_EQ(Kvarc("list " + Q(one)).out, "a.txt\nb.bin\n");
  // Stored, the two inputs exceed 160000 bytes, so a limit of 40000 forces at least five cabinets.
  // The first keeps the given name and later ones get a number before the extension, starting at
  // 2.
  const CliRun set = Kvarc("mkcab --store --max-size 40000 " + Q(dir.Sub("set.cab")) + " " + Q(a) + " " + Q(b));
  ASSERT_EQ(set.status, 0);
  for (const char* name : {"set.cab", "set2.cab", "set3.cab"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_LE(std::filesystem::file_size(dir.path() / name), 40000u) << name;
  }
  const CliRun missing = Kvarc("mkcab " + Q(dir.Sub("m.cab")) + " " + Q(dir.Sub("nothere")), true);
  EXPECT_EQ(missing.status, 4);
  // rfind with position 0 tests for a prefix. The number in this line is mkcab's own error 1,
  // while the process exits with 4.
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
  // A cabinet from the middle of a set cannot be rebuilt alone and gives the same status as a ZIP
  // file, which is an archive but no cabinet.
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
  // --flat: the library's own rule, last components only.
  const fs::path flat = dir.path() / "flat";
  fs::create_directories(flat);
  EXPECT_EQ(Kvarc("extract-all --flat " + Q(Fixture("zip/infozip_level9.zip")) + " " + Q(flat.string())).status, 0);
  EXPECT_TRUE(fs::is_regular_file(flat / "guide.txt"));
  EXPECT_FALSE(fs::exists(flat / "docs"));
}

// Options come before the command or anywhere after it; a wrong one is named.
TEST(KvarcCli, OptionsGoAnywhereAndAWrongOneIsNamed) {
  ScratchDir dir;
  const std::string uue = Q(Fixture("uue/data.uue"));
  const std::string raw = std::string("data.bin") + '\0';
  const struct {
    std::string args;
    int status;
    std::string out;  // standard output, or the start of standard error for a usage error
  } cases[] = {
      {"-0 list " + uue, 0, raw},
      {"list -0 " + uue, 0, raw},
      {"list " + uue + " -0", 0, raw},
      {"list -- " + uue, 0, "data.bin\n"},
      {"--workdir=" + Q(dir.path().string()) + " list " + uue, 0, "data.bin\n"},
      {"list " + uue + " --workdir " + Q(dir.path().string()), 0, "data.bin\n"},
      {"list --frob " + uue, 64, "kvarc: list: unknown option '--frob'\n"},
      {"--frob list " + uue, 64, "kvarc: list: unknown option '--frob'\n"},
      {"list --keep-paths " + uue, 64, "kvarc: list: option '--keep-paths' is not one of list's\n"},
      {"list " + uue + " --workdir", 64, "kvarc: list: option '--workdir' needs a value (DIR)\n"},
      {"extract-all --flat=yes " + uue + " d", 64, "kvarc: extract-all: option '--flat' takes no value\n"},
      {"extract-all --flat --keep-paths " + uue + " d", 64,
       "kvarc: extract-all: --keep-paths and --flat exclude each other\n"},
      {"list", 64, "kvarc: list: too few arguments\n"},
      {"list " + uue + " more", 64, "kvarc: list: too many arguments\n"},
      {"frobnicate x", 64, "kvarc: unknown command 'frobnicate'\n"},
      {"mkcab --max-size 12x out.cab a", 64, "kvarc: mkcab: option '--max-size' needs a number of bytes"},
      {"scan --frob " + uue, 64, "kvarc: scan: unknown option '--frob'\n"},
  };
  for (const auto& c : cases) {
    const CliRun out = Kvarc(c.args);
    EXPECT_EQ(out.status, c.status) << c.args;
    if (c.status == 0) {
      EXPECT_EQ(out.out, c.out) << c.args;
    } else {
      const CliRun errors = KvarcErrors(c.args);
      EXPECT_EQ(errors.out.rfind(c.out, 0), 0u) << c.args << "\n" << errors.out;
    }
  }
}

// extract-to FILE ENTRY - writes the entry to standard output, through a
// temporary file that is gone afterwards; nothing is written when it fails.
TEST(KvarcCli, ExtractToMinusWritesStandardOutput) {
  namespace fs = std::filesystem;
  ScratchDir dir;
  fs::create_directories(dir.path() / "tmp");
  const std::string env = "cd " + Q(dir.path().string()) + " && TMPDIR=" + Q(dir.Sub("tmp")) + " ";
  const struct {
    const char* fixture;
    const char* entry;
    int status;
    const char* content;  // the fixture the output equals, or none
  } cases[] = {
      {"zip/infozip_level9.zip", "docs/guide.txt", 0, "zip/content/guide.txt"},
      {"szdd/notes.txt_", "notes.txt", 0, "szdd/notes.txt"},
      {"zip/infozip_level9.zip", "nothere.txt", 12, nullptr},
      {"zip/encrypted.zip", "notes.txt", 7, nullptr},
  };
  for (const auto& c : cases) {
    const CommandRun run = RunCommand(env + KVARC_CLI + " extract-to " + Q(Fixture(c.fixture)) + " " + c.entry +
                                      " - 2>/dev/null");
    EXPECT_EQ(run.status, c.status) << c.fixture;
    if (c.content) {
      EXPECT_EQ(ToBytes(run.out), ReadFile(Fixture(c.content))) << c.fixture;
    } else {
      EXPECT_EQ(run.out, "") << c.fixture;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "-")) << c.fixture;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << c.fixture;
  }
  // A reader that goes away ends the command as it ends any writer to a
  // closed pipe, and the temporary file goes with it.
  Child child({"extract-to", "--workdir", dir.Sub("tmp"), Fixture("cab/mszip_dirs.cab"), "sub\\long.txt", "-"}, {},
              false);
  child.CloseOutput();
  EXPECT_EQ(child.Wait().signal, SIGPIPE);
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

// extract-all keeps the tree by default; --flat puts every entry into DIR
// and never lets a later entry replace an earlier one of the same name.
TEST(KvarcCli, ExtractAllKeepsTheTreeAndFlatNeverReplaces) {
  namespace fs = std::filesystem;
  ScratchDir dir;
  const std::string archive = Q(Fixture("zip/same_last_name.zip"));
  const Bytes guide = ReadFile(Fixture("zip/content/guide.txt"));
  const Bytes readme = ReadFile(Fixture("zip/content/README.TXT"));
  for (const char* option : {"", "--keep-paths "}) {
    const fs::path out = dir.path() / (std::string("tree") + option);
    const CliRun r = Kvarc(std::string("extract-all ") + option + archive + " " + Q(out.string()), true);
    EXPECT_EQ(r.status, 0) << option << r.out;
    EXPECT_EQ(ReadFile(out / "a/x.txt"), guide) << option;
    EXPECT_EQ(ReadFile(out / "b/x.txt"), readme) << option;
  }
  const fs::path flat = dir.path() / "flat";
  const CliRun errors = KvarcErrors("extract-all " + archive + " --flat " + Q(flat.string()));
  EXPECT_EQ(errors.status, 4);
  EXPECT_EQ(errors.out, "kvarc: extract-all " + Fixture("zip/same_last_name.zip") + ": b/x.txt: not extracted: " +
                            (flat / "x.txt").string() + " was already written by an earlier entry (--flat)\n");
  EXPECT_EQ(ReadFile(flat / "x.txt"), guide);
  // Two entries of one name in the tree: the second is not written either.
  const std::string twice = Fixture("cab/same_name_twice.cab");
  const fs::path tree = dir.path() / "twice";
  const CliRun same = KvarcErrors("extract-all " + Q(twice) + " " + Q(tree.string()));
  EXPECT_EQ(same.status, 4);
  EXPECT_EQ(same.out, "kvarc: extract-all " + twice + ": same.txt: not extracted: " + (tree / "same.txt").string() +
                          " was already written by an earlier entry\n");
  EXPECT_TRUE(fs::is_regular_file(tree / "notes.txt"));
}

// An output directory that cannot be used is said once, with the system's
// reason, before any entry, and exits 4 whatever the format; a failed entry
// is named; a directory given as an archive is said to be one.
TEST(KvarcCli, MessagesSayWhatHappenedToWhichEntryAndWhy) {
  ScratchDir dir;
  const std::string file = dir.Sub("file");
  WriteFile(file, "not a directory");
  const struct {
    const char* fixture;
    const char* entry;
  } archives[] = {
      {"zip/infozip_level9.zip", "notes.txt"}, {"lha/level2.lzh", "notes.txt"}, {"cab/stored_dirs.cab", "notes.txt"},
      {"szdd/notes.txt_", "notes.txt"},        {"uue/data.uue", "data.bin"},
  };
  for (const auto& a : archives) {
    const std::string archive = Fixture(a.fixture);
    const std::string prefix = "kvarc: ";
    const struct {
      std::string args;
      std::string line;
    } cases[] = {
        {"extract-all " + Q(archive) + " " + Q(file + "/out"),
         "extract-all " + archive + ": cannot create " + file + "/out: Not a directory\n"},
        {"extract-all --flat " + Q(archive) + " " + Q(file),
         "extract-all " + archive + ": cannot write into " + file + ": Not a directory\n"},
        {"extract " + Q(archive) + " " + a.entry + " " + Q(file),
         "extract " + archive + ": cannot write into " + file + ": Not a directory\n"},
        {"extract-to " + Q(archive) + " " + a.entry + " " + Q(dir.Sub("missing/out.bin")),
         "extract " + archive + ": cannot write into " + dir.Sub("missing") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
      const CliRun r = KvarcErrors(c.args);
      EXPECT_EQ(r.status, 4) << c.args;
      EXPECT_EQ(r.out, prefix + c.line) << c.args;
    }
  }
  const std::string encrypted = Fixture("zip/encrypted.zip");
  const CliRun entry = KvarcErrors("extract-all " + Q(encrypted) + " " + Q(dir.Sub("out")));
  EXPECT_EQ(entry.status, 7);
  EXPECT_EQ(entry.out.rfind("kvarc: extract " + encrypted + ": notes.txt: status 7 (", 0), 0u) << entry.out;
  EXPECT_EQ(Lines(entry.out), 1u) << entry.out;
  // A member refused for its method names the method; one refused for
  // another reason keeps the status's meaning.
  const std::string lh8 = Fixture("lha/method_lh8.lzh");
  const CliRun method = KvarcErrors("extract " + Q(lh8) + " notes.txt " + Q(dir.path().string()));
  EXPECT_EQ(method.status, 6);
  EXPECT_EQ(method.out, "kvarc: extract " + lh8 + ": notes.txt: status 6 (method -lh8- is not decoded)\n");
  const std::string level2 = Fixture("lha/level2.lzh");
  const CliRun lhd = KvarcErrors("extract " + Q(level2) + " docs/ " + Q(dir.path().string()));
  EXPECT_EQ(lhd.status, 6);
  EXPECT_EQ(lhd.out.rfind("kvarc: extract " + level2 + ": docs/: status 6 (the member is refused before decoding", 0),
            0u)
      << lhd.out;
  const CliRun directory = KvarcErrors("list " + Q(dir.path().string()));
  EXPECT_EQ(directory.status, 4);
  EXPECT_EQ(directory.out, "kvarc: open " + dir.path().string() + ": status 4 (the file could not be read: Is a directory)\n");
}

// list shows the control bytes and the bytes that are not UTF-8 of a name
// escaped, as scan does; -0 writes the names as they are.
TEST(KvarcCli, ListEscapesControlBytesAndMinusZeroKeepsThemRaw) {
  const std::string names = Q(Fixture("scan/tree/sub/names.zip"));
  const CliRun shown = Kvarc("list " + names);
  EXPECT_NE(shown.out.find("\\x1B[31mred.txt\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("caf\\xE9.txt\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  const CliRun raw = Kvarc("list -0 " + names);
  EXPECT_NE(raw.out.find(std::string("\x1b[31mred.txt") + '\0'), std::string::npos);
  EXPECT_NE(raw.out.find(std::string("caf\xe9.txt") + '\0'), std::string::npos);
}

// On a terminal, extract-all and scan show a progress line on stderr, cleared
// at the end; through a pipe they show nothing.
TEST(KvarcCli, ProgressShowsOnATerminalOnly) {
  ScratchDir dir;
  const std::string zip = Fixture("zip/infozip_level9.zip");
  const struct {
    std::vector<std::string> args;
    const char* line;
    bool output;  // standard output has lines
  } cases[] = {
      {{"extract-all", zip, dir.Sub("a")}, "\rkvarc: extract-all: 0/7 entries, 0.0 MiB, 0:00 ", false},
      {{"extract-all", "--flat", zip, dir.Sub("b")}, "\rkvarc: extract-all: 0/7 entries, 0.0 MiB, 0:00 ", false},
      {{"scan", zip}, "\rkvarc scan: 0 items, 0.0 MiB, 0:00, ", true},
  };
  for (const auto& c : cases) {
    const TerminalRun terminal = RunKvarcOnTerminal(c.args);
    EXPECT_EQ(terminal.exit_status, 0) << c.args[0] << terminal.terminal;
    EXPECT_EQ(terminal.terminal.rfind(c.line, 0), 0u) << c.args[0] << terminal.terminal;
    const std::string clear = "\r\x1b[K";
    ASSERT_GE(terminal.terminal.size(), clear.size());
    EXPECT_EQ(terminal.terminal.substr(terminal.terminal.size() - clear.size()), clear) << terminal.terminal;
    EXPECT_EQ(terminal.out.empty(), !c.output) << terminal.out;

    const CliResult piped = RunKvarc(c.args, {}, /*with_stderr=*/true);
    EXPECT_EQ(piped.exit_status, 0) << c.args[0];
    EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find("entries,"), std::string::npos) << piped.out;
  }
}

}  // namespace
}  // namespace kvarc::testing
