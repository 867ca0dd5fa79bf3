// The kvarc command: output, exit statuses and error lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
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
  const std::string cmd = std::string(KVARC_CLI) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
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
                             ": status 4 (the file could not be opened, read, written, moved or "
                             "deleted; no archive type recognised; an SZDD file cannot be "
                             "replaced; a UUE or ZIP operation failed)\n");
  const CliRun replace = Kvarc("replace " + Q(Fixture("szdd/notes.txt_")) + " notes.txt /etc/hostname", true);
  EXPECT_EQ(replace.status, 4);
  EXPECT_EQ(replace.out.rfind("kvarc: replace ", 0), 0u) << replace.out;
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

TEST(KvarcCli, UsageAndHelp) {
  EXPECT_EQ(Kvarc("").status, 64);
  EXPECT_EQ(Kvarc("frobnicate x").status, 64);
  EXPECT_EQ(Kvarc("extract onlyone").status, 64);
  EXPECT_EQ(Kvarc("--bogus list x").status, 64);
  EXPECT_EQ(Kvarc("--help").status, 0);
  for (const char* command : {"type", "list", "extract", "extract-to", "extract-all", "delete", "replace"}) {
    const CliRun r = Kvarc(std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_NE(r.out.find(command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace kvarc::testing
