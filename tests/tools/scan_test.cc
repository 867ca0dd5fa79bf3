// kvarc scan over nested archives made by real tools (tests/fixtures/scan):
// the items, their paths, kinds, types and statuses in both output forms,
// the limits, the jobs, the kept tree, and that nothing is left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/cli_run.h"
#include "tools/json_line.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;
using Object = std::map<std::string, std::string>;

// The bytes become the string one for one, NULs included, so comparing two results compares whole
// files.
std::string Text(const fs::path& path) {
  const Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// The expected size is read from the fixture on disk, not written as a number, so a changed
// content file must be packed into the archives again. file_size throws when the file is missing,
// which fails the test instead of yielding a size.
uint64_t ContentSize(const char* name) { return fs::file_size(Fixture(std::string("scan/content/") + name)); }

// A scan run in a scratch directory holding a copy of the fixtures; every run
// checks that its work directory is left empty.
class ScanTest : public ::testing::Test {
 protected:
  // Tests add directories, links and archives under fx, so they work on a copy and the fixtures
  // stay as they are. The work directory has to exist before the first Scan, because is_empty
  // throws on a path that is missing.
  void SetUp() override {
    fs::copy(Fixture("scan"), scratch_.path() / "fx", fs::copy_options::recursive);
    fs::create_directory(Work());
  }
  // Inputs are given relative to this directory, which is why expected paths begin with "tree/" or
  // "limits/" and hold nothing of the scratch path.
  std::string Dir() const { return (scratch_.path() / "fx").string(); }
  std::string Work() const { return (scratch_.path() / "work").string(); }

  // Runs one scan to its end and then looks at the work directory, so failed scans and usage
  // errors are held to the same rule as good ones. The check is an EXPECT because an ASSERT cannot
  // be used in a function that returns a value.
  CliResult Scan(std::vector<std::string> args) {
    // These go in front of what the caller gave: {"--json", "tree"} becomes scan --workdir W
    // --json tree. The argument vector is a copy, so the caller's own is unchanged.
    args.insert(args.begin(), {"scan", "--workdir", Work()});
    CliResult r = RunKvarc(args, Dir());
    EXPECT_TRUE(fs::is_empty(Work())) << "the scan left something in its work directory";
    return r;
  }

  // The items of a --json scan, in output order.
  std::vector<Object> Items(std::vector<std::string> args, int* exit_status = nullptr) {
    args.insert(args.begin(), "--json");
    const CliResult r = Scan(args);
    if (exit_status) *exit_status = r.exit_status;
    std::vector<Object> items;
    size_t at = 0;
    // One object stands on each line. A last line without a newline is taken too: end is then
    // npos, and substr cuts the overlong count to what is left.
    while (at < r.out.size()) {
      const size_t end = r.out.find('\n', at);
      const std::string line = r.out.substr(at, end - at);
      std::optional<Object> o = ParseJsonObject(line);
      EXPECT_TRUE(o) << "not a JSON object: " << line;
      // A line that does not parse is reported above and left out, so the remaining items can
      // still be compared.
      if (o) items.push_back(*o);
      // The npos case is handled apart because npos + 1 wraps to 0, which would start the loop
      // over for good.
      at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return items;
  }

  // Gives the first item with exactly this path, or nullptr. The pointer leads into the caller's
  // vector, which must outlive it and must not grow meanwhile.
  static const Object* Find(const std::vector<Object>& items, const std::string& path) {
    for (const Object& o : items) {
      if (o.at("path") == path) return &o;
    }
    return nullptr;
  }

  // gtest builds a new fixture object for each test, so no test sees the files another one added.
  ScratchDir scratch_;
};

// One expected row. Depth counts the archives around an item, not the directories on disk:
// tree/sub/broken.zip has depth 0, while deep.zip, inside inner.lzh inside outer.cab, has depth 2.
struct Expected {
  const char* path;
  int depth;
  const char* kind;
  const char* type;  // "null" when not classified
  const char* status;
  int code;
  // Null for archives, directories and the damaged and encrypted members; the size is then not
  // compared.
  const char* content;  // the file whose size the item has, or none
};

// Every item of the tree, in the order the scan reports them.
const Expected kTree[] = {
    {"tree/mixed.zip", 0, "zip", "3", "ok", 0, nullptr},
    {"tree/mixed.zip//notes.uue", 1, "uue", "9", "ok", 0, nullptr},
    {"tree/mixed.zip//notes.uue//notes.txt", 2, "file", "11", "ok", 0, "notes.txt"},
    {"tree/mixed.zip//notes.tx_", 1, "szdd", "1", "ok", 0, nullptr},
    {"tree/mixed.zip//notes.tx_//notes.tx", 2, "file", "11", "ok", 0, "notes.txt"},
    {"tree/mixed.zip//sub/", 1, "directory", "null", "ok", 0, nullptr},
    {"tree/mixed.zip//sub/small.cab", 1, "cab", "2", "ok", 0, nullptr},
    {"tree/mixed.zip//sub/small.cab//notes.txt", 2, "file", "11", "ok", 0, "notes.txt"},
    {"tree/mixed.zip//sub/small.cab//data.bin", 2, "file", "11", "ok", 0, "data.bin"},
    {"tree/outer.cab", 0, "cab", "2", "ok", 0, nullptr},
    {"tree/outer.cab//docs\\inner.lzh", 1, "lha", "7", "ok", 0, nullptr},
    {"tree/outer.cab//docs\\inner.lzh//deep.zip", 2, "zip", "3", "ok", 0, nullptr},
    {"tree/outer.cab//docs\\inner.lzh//deep.zip//notes.txt", 3, "file", "11", "ok", 0, "notes.txt"},
    {"tree/outer.cab//docs\\inner.lzh//deep.zip//docs/", 3, "directory", "null", "ok", 0, nullptr},
    {"tree/outer.cab//docs\\inner.lzh//deep.zip//docs/guide.txt", 3, "file", "11", "ok", 0, "guide.txt"},
    {"tree/outer.cab//docs\\inner.lzh//deep.zip//pics/", 3, "directory", "null", "ok", 0, nullptr},
    {"tree/outer.cab//docs\\inner.lzh//deep.zip//pics/logo.bin", 3, "file", "11", "ok", 0, "logo.bin"},
    {"tree/outer.cab//docs\\inner.lzh//data.bin", 2, "file", "11", "ok", 0, "data.bin"},
    {"tree/outer.cab//notes.txt", 1, "file", "11", "ok", 0, "notes.txt"},
    {"tree/readme.txt", 0, "file", "11", "ok", 0, "notes.txt"},
    {"tree/sub/broken.zip", 0, "zip", "3", "ok", 0, nullptr},
    // The damaged member's output is written in part, and scanned: corrupt.
    {"tree/sub/broken.zip//notes.txt", 1, "file", "11", "corrupt", 12, nullptr},
    {"tree/sub/broken.zip//data.bin", 1, "file", "11", "ok", 0, "data.bin"},
    {"tree/sub/names.zip", 0, "zip", "3", "ok", 0, nullptr},
    {"tree/sub/names.zip//../../escape.txt", 1, "file", "11", "ok", 0, "notes.txt"},
    {"tree/sub/names.zip///abs/root.txt", 1, "file", "11", "ok", 0, "notes.txt"},
    {"tree/sub/names.zip//c:\\win\\drive.txt", 1, "file", "11", "ok", 0, "notes.txt"},
    {"tree/sub/names.zip//a/b/c.txt", 1, "file", "11", "ok", 0, "notes.txt"},
    {"tree/sub/names.zip//\x1b[31mred.txt", 1, "file", "11", "ok", 0, "notes.txt"},
    {"tree/sub/names.zip//caf\xe9.txt", 1, "file", "11", "ok", 0, "notes.txt"},
    {"tree/sub/secret.zip", 0, "zip", "3", "ok", 0, nullptr},
    {"tree/sub/secret.zip//notes.txt", 1, "unknown", "null", "encrypted", 7, nullptr},
    {"tree/sub/secret.zip//data.bin", 1, "file", "11", "ok", 0, "data.bin"},
};

TEST_F(ScanTest, EveryItemOfTheTreeWithItsPathKindTypeStatusAndSize) {
  int exit_status = 0;
  const std::vector<Object> items = Items({"tree"}, &exit_status);
  const std::vector<Expected> rows(std::begin(kTree), std::end(kTree));
  // An ASSERT, since the loop indexes items by row and would run past the end if fewer came back.
  ASSERT_EQ(items.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = rows[i];
    const Object& o = items[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(o.at("path"), e.path);
    // The parser hands over each value as text, so numbers are turned into decimal text before
    // they are compared, and a missing type is the word "null".
    EXPECT_EQ(o.at("depth"), std::to_string(e.depth));
    EXPECT_EQ(o.at("kind"), e.kind);
    EXPECT_EQ(o.at("type"), e.type);
    EXPECT_EQ(o.at("status"), e.status);
    EXPECT_EQ(o.at("code"), std::to_string(e.code));
    if (e.content) {
      EXPECT_EQ(o.at("size"), std::to_string(ContentSize(e.content)));
    }
    // Two rows get here: the damaged notes.txt of broken.zip and the encrypted one of secret.zip.
    // Both must explain themselves with a message and name the operation that did not succeed.
    if (std::string(e.status) != "ok") {
      EXPECT_FALSE(o.at("message").empty());
      EXPECT_TRUE(o.count("operation"));
    }
  }
  // An archive counts its entries.
  EXPECT_EQ(Find(items, "tree/mixed.zip")->at("entries"), "4");
  // Direct entries are counted, directories among them, and nothing deeper. The four of mixed.zip
  // are notes.uue, notes.tx_, sub/ and sub/small.cab; the six of names.zip are its six rows in the
  // table.
  EXPECT_EQ(Find(items, "tree/sub/names.zip")->at("entries"), "6");
  // Not every item succeeded.
  EXPECT_EQ(exit_status, 1);
}

// Rebuilds from kTree how each line must begin and compares it with the text output. Both forms
// are thus held to one table, and a new fixture entry needs one new row there.
TEST_F(ScanTest, TheTreeShowsTheSameItemsIndentedByDepth) {
  const CliResult tree = Scan({"tree"});
  const std::vector<Expected> rows(std::begin(kTree), std::end(kTree));
  std::vector<std::string> lines;
  for (size_t at = 0; at < tree.out.size();) {
    const size_t end = tree.out.find('\n', at);
    lines.push_back(tree.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), rows.size() + 1);  // and the summary
  for (size_t i = 0; i < rows.size(); ++i) {
    // The name is what follows the parent's path: the nearest row before
    // with one depth less.
    const std::string path = rows[i].path;
    std::string name = path;
    // The search works because a parent comes before its contents. For data.bin of inner.lzh,
    // depth 2, it steps back over the rows of deep.zip at depths 3 and 2 and stops at inner.lzh,
    // depth 1. A row of depth 0 finds no parent and keeps its whole path as its name.
    for (size_t p = i; p-- > 0;) {
      if (rows[p].depth == rows[i].depth - 1) {
        // The 2 skips the "//" between an archive and its entry. An entry name with a slash of its
        // own keeps it: "tree/sub/names.zip///abs/root.txt" leaves "/abs/root.txt".
        name = path.substr(std::string(rows[p].path).size() + 2);
        break;
      }
    }
    // The tree form shows the escape byte and the byte above ASCII as a backslash, an x and two
    // upper-case hex digits, where the parsed JSON gives back the raw bytes. Backslashes that
    // belong to a name, as in c:\win\drive.txt, are printed as they are.
    if (name == "\x1b[31mred.txt") name = "\\x1B[31mred.txt";
    if (name == "caf\xe9.txt") name = "caf\\xE9.txt";
    // Two spaces for each level, the name, two spaces and the kind. For notes.txt in small.cab,
    // depth 2, the line starts with four spaces and then "notes.txt  file".
    const std::string start = std::string(static_cast<size_t>(rows[i].depth) * 2, ' ') + name + "  " + rows[i].kind;
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the line may hold further columns.
    EXPECT_EQ(lines[i].rfind(start, 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(std::string("  ") + rows[i].status), std::string::npos) << lines[i];
  }
  // The summary counts the items of every depth, 33 for this table, and not just the inputs.
  EXPECT_EQ(lines.back().rfind(std::to_string(rows.size()) + " items: ", 0), 0u) << lines.back();
  // A name from an archive never reaches the terminal as a control sequence.
  EXPECT_EQ(tree.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(tree.exit_status, 1);
}

// Jobs may finish in any order, yet the output has to be the same byte for byte. Since tree/sub
// and tree/readme.txt also lie under tree, the same files are scanned twice in one run and their
// results must not mix.
TEST_F(ScanTest, ManyJobsGiveWhatOneJobGives) {
  for (const bool json : {true, false}) {
    std::vector<std::string> args = {"tree", "limits", "tree/sub", "tree/readme.txt"};
    if (json) args.insert(args.begin(), "--json");
    std::vector<std::string> one = args, eight = args;
    one.insert(one.begin(), {"--jobs", "1"});
    eight.insert(eight.begin(), {"--jobs", "8"});
    const CliResult a = Scan(one);
    const CliResult b = Scan(eight);
    // Without this, two runs that both printed nothing would count as equal.
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out) << (json ? "json" : "tree");
    EXPECT_EQ(a.exit_status, b.exit_status);
  }
}

// A case checks the paths it lists and leaves other items alone. The exit status speaks for the
// whole run: it is 1 in each case where something was limited, 0 in the others.
struct LimitCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> statuses;  // path, "status[ limit]"
  std::vector<std::string> absent;                            // paths not reported
  int exit_status;
};

TEST_F(ScanTest, LimitsStopWhatPassesThemAndSayWhich) {
  const LimitCase cases[] = {
      {"a bomb passes the byte limit", {"--max-bytes", "1M", "limits/bomb.zip"},
       {{"limits/bomb.zip", "ok"}, {"limits/bomb.zip//zeros.bin", "limited bytes"}}, {}, 1},
      {"the default byte limit holds an 8 MiB entry", {"limits/bomb.zip"},
       {{"limits/bomb.zip//zeros.bin", "ok"}}, {}, 0},
      {"the second entry passes the limit the first left", {"--max-bytes", "1M", "limits/two.zip"},
       {{"limits/two.zip//half1.bin", "ok"}, {"limits/two.zip//half2.bin", "limited bytes"}}, {}, 1},
      {"two entries that fill the limit exactly", {"--max-bytes", "1228800", "limits/two.zip"},
       {{"limits/two.zip//half1.bin", "ok"}, {"limits/two.zip//half2.bin", "ok"}}, {}, 0},
      {"one byte over: the write is stopped, nothing more is taken", {"--max-bytes", "614399", "limits/two.zip"},
       {{"limits/two.zip//half1.bin", "limited bytes"}, {"limits/two.zip//half2.bin", "limited bytes"}}, {}, 1},
      {"the byte limit counts each input apart", {"--max-bytes", "700K", "limits/two.zip", "limits/bomb.zip"},
       {{"limits/two.zip//half1.bin", "ok"}, {"limits/two.zip//half2.bin", "limited bytes"},
        {"limits/bomb.zip//zeros.bin", "limited bytes"}}, {}, 1},
      {"an entry larger than the memory limit is taken out on disk", {"--memory", "64K", "limits/bomb.zip"},
       {{"limits/bomb.zip//zeros.bin", "ok"}}, {}, 0},
      {"and still stopped by the byte limit", {"--memory", "64K", "--max-bytes", "1M", "limits/bomb.zip"},
       {{"limits/bomb.zip//zeros.bin", "limited bytes"}}, {}, 1},
      {"the byte limit below the memory limit", {"--memory", "4M", "--max-bytes", "614399", "limits/two.zip"},
       {{"limits/two.zip//half1.bin", "limited bytes"}, {"limits/two.zip//half2.bin", "limited bytes"}}, {}, 1},
      {"everything on disk", {"--memory", "0", "limits/two.zip"},
       {{"limits/two.zip//half1.bin", "ok"}, {"limits/two.zip//half2.bin", "ok"}}, {}, 0},
      {"only the first entries of a long archive", {"--max-files", "5", "limits/many.zip"},
       {{"limits/many.zip", "limited files"}, {"limits/many.zip//e05.txt", "ok"}},
       {"limits/many.zip//e06.txt"}, 1},
      {"as many entries as the limit", {"--max-files", "20", "limits/many.zip"},
       {{"limits/many.zip", "ok"}, {"limits/many.zip//e20.txt", "ok"}}, {}, 0},
      {"the default depth stops the eighth level",
       {"limits/nest.zip"},
       {{"limits/nest.zip//level1.zip//level2.zip//level3.zip//level4.zip//level5.zip//level6.zip//level7.zip", "ok"},
        {"limits/nest.zip//level1.zip//level2.zip//level3.zip//level4.zip//level5.zip//level6.zip//level7.zip//level8.zip",
         "limited depth"}},
       {}, 1},
      {"depth 0 opens nothing", {"--depth", "0", "limits/nest.zip"}, {{"limits/nest.zip", "limited depth"}},
       {"limits/nest.zip//level1.zip"}, 1},
      {"deep enough for every level",
       {"--depth", "10", "limits/nest.zip"},
       {{"limits/nest.zip//level1.zip//level2.zip//level3.zip//level4.zip//level5.zip//level6.zip//level7.zip//"
         "level8.zip//level9.zip//level10.txt",
         "ok"}},
       {}, 0},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    int exit_status = -1;
    const std::vector<Object> items = Items(c.args, &exit_status);
    for (const auto& [path, want] : c.statuses) {
      const Object* o = Find(items, path);
      ASSERT_NE(o, nullptr) << path;
      std::string got = o->at("status");
      if (o->count("limit")) got += " " + o->at("limit");
      EXPECT_EQ(got, want) << path;
      // A limited item is never taken for a corrupt or failed one.
      if (got.rfind("limited", 0) == 0) {
        EXPECT_EQ(o->at("code"), "0");
      }
    }
    for (const std::string& path : c.absent) EXPECT_EQ(Find(items, path), nullptr) << path;
    EXPECT_EQ(exit_status, c.exit_status);
  }
}

// many.zip has 20 entries, but the count says 5, those taken before the stop. The six items are
// the archive and these five; no extra item is made for the rest.
TEST_F(ScanTest, LimitedEntriesCountWhatTheyTook) {
  const std::vector<Object> items = Items({"--max-files", "5", "limits/many.zip"});
  EXPECT_EQ(Find(items, "limits/many.zip")->at("entries"), "5");
  EXPECT_EQ(items.size(), 6u);
}

TEST_F(ScanTest, WhatIsNotAFileIsReportedNotRead) {
  const fs::path walk = fs::path(Dir()) / "walk";
  fs::create_directories(walk / "inner");
  fs::copy_file(fs::path(Dir()) / "tree/readme.txt", walk / "inner/readme.txt");
  // The target is relative to the directory of the link, so it leads to a real archive. An item of
  // kind "link" therefore means the walk chose not to follow it, not that it led nowhere.
  fs::create_symlink("../tree/outer.cab", walk / "link.cab");
  // Opening a pipe for reading waits for a writer, and there is none. A scan that tried to read it
  // would hang here instead of failing.
  ASSERT_EQ(mkfifo((walk / "pipe").c_str(), 0600), 0);
  int exit_status = -1;
  const std::vector<Object> items = Items({"walk", "missing.zip"}, &exit_status);
  // Exactly four: had the link been followed, the entries of outer.cab would be here too. What the
  // walk finds comes in order of name, and the next argument follows after it.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("path"), "walk/inner/readme.txt");
  EXPECT_EQ(items[0].at("status"), "ok");
  EXPECT_EQ(items[1].at("path"), "walk/link.cab");
  EXPECT_EQ(items[1].at("kind"), "link");
  EXPECT_EQ(items[2].at("path"), "walk/pipe");
  EXPECT_EQ(items[2].at("kind"), "special");
  EXPECT_EQ(items[3].at("path"), "missing.zip");
  EXPECT_EQ(items[3].at("status"), "failed");
  EXPECT_EQ(items[3].at("operation"), "read");
  EXPECT_EQ(exit_status, 1);
  // A link given as a path is followed.
  const std::vector<Object> given = Items({"walk/link.cab"});
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given[0].at("kind"), "cab");
}

// A file whose bytes cannot be read is reported as not read, with the
// system's reason, never as a plain file that is ok; a file another program
// locks is read all the same.
TEST_F(ScanTest, WhatCannotBeReadIsNeverOkAndALockHidesNothing) {
  const std::string locked = CopyFixture("detect/plain.lzh", scratch_, "fx/locked.lzh");
  const LockHolder holder(locked, LockHolder::Kind::kFlock);
  ASSERT_TRUE(holder.held());
  struct Case {
    std::string path;
    const char* kind;
    const char* status;
    const char* message;  // "read" failures: the system's reason
  };
  std::vector<Case> cases = {{"locked.lzh", "lha", "ok", nullptr}};
  // Opened, but every read at its start fails (no memory is mapped at
  // address 0): as root too.
  const int mem = open("/proc/self/mem", O_RDONLY);
  char byte;
  if (mem >= 0 && pread(mem, &byte, 1, 0) < 0 && errno == EIO) {
    cases.push_back({"/proc/self/mem", "unknown", "failed", "Input/output error"});
  }
  if (mem >= 0) close(mem);
  // Permission bits do not stop root.
  if (geteuid() != 0) {
    const fs::path secret = fs::path(Dir()) / "tree/readme.txt";
    fs::permissions(secret, fs::perms::none);
    cases.push_back({"tree/readme.txt", "unknown", "failed", "Permission denied"});
  }
  for (const Case& c : cases) {
    int exit_status = -1;
    const std::vector<Object> items = Items({c.path}, &exit_status);
    ASSERT_FALSE(items.empty()) << c.path;
    EXPECT_EQ(items[0].at("kind"), c.kind) << c.path;
    EXPECT_EQ(items[0].at("status"), c.status) << c.path;
    if (c.message) {
      EXPECT_EQ(items[0].at("operation"), "read") << c.path;
      EXPECT_EQ(items[0].at("type"), "null") << c.path;
      EXPECT_EQ(items[0].at("message"), c.message) << c.path;
      EXPECT_EQ(exit_status, 1) << c.path;
    } else {
      EXPECT_EQ(items.size(), 3u) << c.path << ": the archive and its two entries";
      EXPECT_EQ(exit_status, 0) << c.path;
    }
  }
}

// An LHA archive whose first header the reader rejects (its 8-bit sum does
// not match) is damaged, not an archive of no entries; one whose first header
// has more than 128 bytes is read whole.
TEST_F(ScanTest, AnLhaArchiveWhoseFirstHeaderIsRejectedIsCorrupt) {
  Bytes damaged = ReadFile(Fixture("lha/level0.lzh"));
  damaged[1] ^= 1;
  WriteFile((fs::path(Dir()) / "damaged.lzh").string(), damaged);
  fs::copy_file(Fixture("lha/long_name_level2.lzh"), fs::path(Dir()) / "long.lzh");
  int exit_status = -1;
  const std::vector<Object> items = Items({"damaged.lzh", "long.lzh"}, &exit_status);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("status"), "corrupt");
  EXPECT_EQ(items[0].at("code"), "9");
  EXPECT_EQ(items[0].at("entries"), "0");
  EXPECT_NE(items[0].at("message").find("a header is damaged"), std::string::npos);
  EXPECT_EQ(items[1].at("path"), "long.lzh");
  EXPECT_EQ(items[1].at("status"), "ok");
  EXPECT_EQ(items[1].at("entries"), "2");
  EXPECT_EQ(exit_status, 1);
}

// The library takes paths of at most 258 characters; the scan reaches an
// input, and a kept entry, whose paths are longer all the same.
TEST_F(ScanTest, PathsLongerThanTheLibraryTakes) {
  // Ten rounds of 32 characters bring the 4 of "deep" to 324. The path is too long even before the
  // scratch directory is put in front, while each single name, at 31 characters, stays well within
  // what file systems take.
  std::string deep = "deep";
  while (deep.size() < 300) deep += "/a_directory_name_of_some_length";
  fs::create_directories(fs::path(Dir()) / deep);
  fs::copy_file(fs::path(Dir()) / "tree/mixed.zip", fs::path(Dir()) / deep / "mixed.zip");
  const fs::path kept = scratch_.path() / "kept";
  int exit_status = -1;
  const std::vector<Object> items = Items({"--extract", kept.string(), deep + "/mixed.zip"}, &exit_status);
  // mixed.zip and its eight rows in kTree.
  ASSERT_EQ(items.size(), 9u);
  for (const Object& o : items) EXPECT_EQ(o.at("status"), "ok") << o.at("path");
  EXPECT_EQ(Find(items, deep + "/mixed.zip//sub/small.cab")->at("entries"), "2");
  // The nested cab was kept under a path this long, and its two entries above show that it could
  // still be opened from there.
  EXPECT_GT(Find(items, deep + "/mixed.zip//sub/small.cab")->at("kept").size(), 300u);
  EXPECT_EQ(exit_status, 0);
}

// What each entry's status says: read with a warning where the bytes were
// taken out whole and scanned, and a refusal named for what it is.
TEST_F(ScanTest, StatusesSayWhatBecameOfTheBytes) {
  struct Case {
    std::string path;
    const char* status;
    int code;
    const char* size;     // "null" when nothing was taken out, else the content it holds
    const char* message;  // a part of the message
  };
  std::vector<Case> cases = {
      // The listing had to work around the directory: the archive is
      // corrupt, and its entries are read and scanned, with that warning.
      {"statuses/worked_around.zip", "corrupt", 12, nullptr, "worked around"},
      {"statuses/worked_around.zip//notes.txt", "warning", 12, "notes.txt", "worked around"},
      {"statuses/worked_around.zip//data.bin", "warning", 12, "data.bin", "worked around"},
      // An lh5 member claiming more than 100000 bytes per packed byte is
      // refused before decoding, and says so.
      {"statuses/ratio.lzh//notes.txt", "unsupported", 6, "null", "100000 times"},
      {"statuses/ratio.lzh//data.bin", "ok", 0, "data.bin", nullptr},
      // A member of a method no reading decodes names the method.
      {"statuses/method_lh8.lzh//notes.txt", "unsupported", 6, "null", "method -lh8- is not decoded"},
      {"statuses/method_lh8.lzh//data.bin", "ok", 0, "3000", nullptr},
      // A member whose data no longer has its CRC-32 is written whole and
      // scanned, and reported corrupt.
      {"statuses/crc_flipped.zip", "ok", 0, nullptr, nullptr},
      {"statuses/crc_flipped.zip//data.bin", "corrupt", 12, "12000", "CRC-32"},
  };
  fs::copy_file(Fixture("zip/stored_flipped.zip"), Dir() + "/statuses/crc_flipped.zip");
  fs::copy_file(Fixture("lha/method_lh8.lzh"), Dir() + "/statuses/method_lh8.lzh");
  // A worked-around ZIP of the corpus (every peer extracts test2.xml).
  const fs::path corpus = CorpusDir() / "zip/commons-compress/bla-stored-dd.zip";
  // Read as the fourteen functions read (wide reading finds the directory
  // the strict reading works around).
  std::vector<std::string> args = {"--strict", "statuses"};
  if (fs::exists(corpus)) {
    fs::copy_file(corpus, Dir() + "/bla-stored-dd.zip");
    args.push_back("bla-stored-dd.zip");
    cases.push_back({"bla-stored-dd.zip//test2.xml", "warning", 12, "82", "worked around"});
  }
  // A ZIP member of a method no reading decodes names the method.
  fs::copy_file(Fixture("zip_wide/ppmd_version20.zip"), Dir() + "/statuses/ppmd.zip");
  cases.push_back({"statuses/ppmd.zip//notes.txt", "unsupported", 6, "null", "method 98 (PPMd) is not decoded"});
  int exit_status = 0;
  const std::vector<Object> items = Items(args, &exit_status);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Object* o = Find(items, c.path);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->at("status"), c.status);
    EXPECT_EQ(o->at("code"), std::to_string(c.code));
    if (c.size) {
      const std::string size = std::string(c.size) == "null" || std::isdigit(static_cast<unsigned char>(c.size[0]))
                                   ? std::string(c.size)
                                   : std::to_string(ContentSize(c.size));
      EXPECT_EQ(o->at("size"), size);
    }
    if (c.message) {
      EXPECT_NE(o->at("message").find(c.message), std::string::npos) << o->at("message");
    }
  }
  EXPECT_EQ(exit_status, 1);
  // The tree says the same.
  const CliResult tree = Scan({"--strict", "statuses/worked_around.zip"});
  EXPECT_NE(tree.out.find("  notes.txt  file  3672 bytes  warning: extract status 12 ("), std::string::npos)
      << tree.out;
  EXPECT_NE(tree.out.find(": 2 warning, 1 corrupt\n"), std::string::npos) << tree.out;
}

// A cabinet set is read on into its next cabinet only when that cabinet was
// given too (named, or a file of a directory given); a link in a directory
// is not followed, and what the set yields counts against the limits.
TEST_F(ScanTest, CabinetSetsAreReadOnlyIntoCabinetsGiven) {
  fs::create_directory(Dir() + "/set");
  fs::create_directory(Dir() + "/linked");
  for (const char* name : {"set.cab", "set2.cab"}) {
    fs::copy_file(Fixture(std::string("cab/set/") + name), Dir() + "/set/" + name);
  }
  fs::copy_file(Fixture("cab/set/set.cab"), Dir() + "/linked/set.cab");
  fs::create_symlink(Dir() + "/set/set2.cab", Dir() + "/linked/set2.cab");
  struct Case {
    std::vector<std::string> args;
    std::string entry;  // b.txt of the first cabinet, which goes on in the second
    const char* status;
    const char* code;
  } cases[] = {
      {{"set"}, "set/set.cab//b.txt", "ok", "0"},
      {{"set/set.cab", "set/set2.cab"}, "set/set.cab//b.txt", "ok", "0"},
      {{"set/set.cab"}, "set/set.cab//b.txt", "failed", "4"},
      {{"linked"}, "linked/set.cab//b.txt", "failed", "4"},
      {{"--max-bytes", "2000", "set"}, "set/set.cab//b.txt", "limited", "0"},
      {{"--strict", "set"}, "set/set.cab//b.txt", "failed", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.args.front());
    const std::vector<Object> items = Items(c.args);
    const Object* o = Find(items, c.entry);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->at("status"), c.status);
    EXPECT_EQ(o->at("code"), c.code);
    if (std::string(c.status) == "ok") {
      EXPECT_EQ(o->at("size"), std::to_string(ContentSize("notes.txt")));
    }
  }
}

TEST_F(ScanTest, AllOkExitsZero) {
  const CliResult r = Scan({"tree/mixed.zip", "tree/readme.txt"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
}

// Contents of an archive are kept in a directory named after it with ".d" added, so that an
// archive and its contents can stand side by side. The table pairs items with the files they must
// become.
TEST_F(ScanTest, ExtractKeepsTheTreeInsideTheDirectory) {
  const fs::path kept = scratch_.path() / "kept";
  // A link planted where an entry's directory would go is never followed.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The directory is made ahead of the scan to hold the link, so the scan also has to accept one
  // that exists.
  fs::create_directories(kept / "tree/sub/names.zip.d");
  // Followed, this link would send the entry a/b/c.txt to elsewhere/b/c.txt, outside the directory
  // the user named.
  fs::create_directory_symlink(elsewhere, kept / "tree/sub/names.zip.d/a");
  const std::vector<Object> items = Items({"--extract", kept.string(), "tree"});

  const std::string notes = Text(Fixture("scan/content/notes.txt"));
  // Each "//" of the item path turns into ".d/", and parts that would lead out are dropped:
  // "../../escape.txt" becomes escape.txt, "/abs/root.txt" becomes abs/root.txt, and
  // "c:\win\drive.txt" becomes win/drive.txt. Bytes that the tree output escapes stay raw in file
  // names.
  const struct {
    const char* item;
    const char* file;  // under kept; every one but the first holds notes.txt
  } placed[] = {
      {"tree/mixed.zip//notes.uue", "tree/mixed.zip.d/notes.uue"},
      {"tree/mixed.zip//notes.uue//notes.txt", "tree/mixed.zip.d/notes.uue.d/notes.txt"},
      {"tree/mixed.zip//sub/small.cab//notes.txt", "tree/mixed.zip.d/sub/small.cab.d/notes.txt"},
      {"tree/outer.cab//notes.txt", "tree/outer.cab.d/notes.txt"},
      {"tree/sub/names.zip//../../escape.txt", "tree/sub/names.zip.d/escape.txt"},
      {"tree/sub/names.zip///abs/root.txt", "tree/sub/names.zip.d/abs/root.txt"},
      {"tree/sub/names.zip//c:\\win\\drive.txt", "tree/sub/names.zip.d/win/drive.txt"},
      {"tree/sub/names.zip//\x1b[31mred.txt", "tree/sub/names.zip.d/\x1b[31mred.txt"},
      {"tree/sub/names.zip//caf\xe9.txt", "tree/sub/names.zip.d/caf\xe9.txt"},
  };
  for (const auto& p : placed) {
    SCOPED_TRACE(p.item);
    const Object* o = Find(items, p.item);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->at("kept"), (kept / p.file).string());
    ASSERT_TRUE(fs::is_regular_file(kept / p.file));
    // p is a reference into the array, so its address tells the first row apart; that row is the
    // encoded file itself, not its text.
    if (&p != &placed[0]) {
      EXPECT_EQ(Text(kept / p.file), notes);
    }
  }
  const Object* through_link = Find(items, "tree/sub/names.zip//a/b/c.txt");
  ASSERT_NE(through_link, nullptr);
  // The entry is refused with a status of its own, while the other names.zip entries in the table
  // are kept.
  EXPECT_EQ(through_link->at("status"), "failed");
  EXPECT_EQ(through_link->at("operation"), "keep");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Nothing was written outside the directory given.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(scratch_.path())) {
    // The iterator does not enter links to directories unless told to, so the planted link is seen
    // as one entry and not walked through.
    const std::string p = e.path().string();
    EXPECT_TRUE(p.rfind(kept.string(), 0) == 0 || p.rfind(Dir(), 0) == 0 || p.rfind(Work(), 0) == 0 ||
                p.rfind(elsewhere.string(), 0) == 0)
        << p;
  }
}

TEST_F(ScanTest, WithoutExtractNothingIsLeftBehind) {
  // A default-made iterator is the end, and the walk uses up the one it is given, so the second
  // count needs a new one. Files and directories both count, at any depth of the scratch
  // directory.
  const auto before = std::distance(fs::recursive_directory_iterator(scratch_.path()), {});
  Scan({"--jobs", "4", "tree", "limits"});
  const auto after = std::distance(fs::recursive_directory_iterator(scratch_.path()), {});
  EXPECT_EQ(before, after);
}

// An interrupted scan removes its work directory and ends by the signal,
// whether its jobs can stop between two entries or are blocked in a write.
TEST_F(ScanTest, AnInterruptedScanLeavesNothingBehind) {
  // Enough work to be interrupted in the middle: 100 archives of two items each and 100 of 21 make
  // 2300 items.
  const fs::path many = fs::path(Dir()) / "many";
  fs::create_directory(many);
  for (int i = 0; i < 100; ++i) {
    fs::copy_file(fs::path(Dir()) / "limits/bomb.zip", many / ("b" + std::to_string(i) + ".zip"));
    fs::copy_file(fs::path(Dir()) / "limits/many.zip", many / ("m" + std::to_string(i) + ".zip"));
  }
  for (const bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "output read" : "output blocked");
    Child child({"scan", "--workdir", Work(), "--jobs", "4", "many"}, Dir(), false);
    // The scan is under way once its first line is out; with the output not
    // read it cannot end before the signal (it holds more than a pipe).
    ASSERT_FALSE(child.ReadLine().empty());
    child.Signal(SIGINT);
    // Reading lets the jobs go on to a point where they can stop. In the second round nobody
    // reads, so a job may sit in a write on a full pipe when the signal comes.
    if (drain) child.ReadAll();
    const CliResult r = child.Wait();
    // The process has to die by the signal itself; an ordinary exit code would hide the
    // interruption from a calling shell.
    EXPECT_EQ(r.signal, SIGINT);
    // Checked here because Child does not go through Scan. The second round uses the same
    // directory and so starts from an empty one.
    EXPECT_TRUE(fs::is_empty(Work()));
  }
}

// The names in dir.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A pid no process has: one of a child that has ended.
pid_t EndedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// A work directory of pid planted in dir, holding a file, a directory and a
// link to outside.
fs::path PlantWorkDirectory(const fs::path& dir, const std::string& name, const fs::path& outside) {
  const fs::path planted = dir / name;
  fs::create_directories(planted / "0/d1");
  WriteFile(planted / "0/d1/entry.bin", ToBytes("left by a scan"));
  fs::create_symlink(outside, planted / "0/d1/link");
  return planted;
}

TEST_F(ScanTest, WorkDirectoriesOfKilledScansAreReclaimedByTheNext) {
  const fs::path outside = fs::path(Dir()) / "tree/readme.txt";
  const Bytes outside_bytes = ReadFile(outside);
  // Killed mid-scan: with the output not read it cannot end before the
  // signal (it holds more than a pipe).
  std::vector<std::string> args = {"scan", "--json", "--workdir", Work()};
  for (int i = 0; i < 100; ++i) args.emplace_back("tree");
  pid_t killed = 0;
  {
    Child child(args, Dir(), false);
    ASSERT_FALSE(child.ReadLine().empty());
    killed = child.pid();
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait().signal, SIGKILL);
  }
  // Its directory stays, named so that its owner can be told.
  std::vector<std::string> left = Names(Work());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("kvs.", 0), 0u) << left[0];
  EXPECT_NE(left[0].find("." + std::to_string(killed) + ".TMP"), std::string::npos) << left[0];
  // One planted as a scan of an ended process would leave it.
  PlantWorkDirectory(Work(), "kvs.0000DEAD." + std::to_string(EndedProcess()) + ".TMP", outside);

  // The next scan removes both (Scan checks that the work directory is
  // left empty), and nothing outside them.
  EXPECT_EQ(Scan({"tree/readme.txt"}).exit_status, 0);
  EXPECT_EQ(ReadFile(outside), outside_bytes);
  // Its directory in memory goes too.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
    EXPECT_EQ(e.path().filename().string().find("." + std::to_string(killed) + ".TMP"), std::string::npos);
  }

  // Never one whose process lives (its mark held, as by a running scan), nor
  // a directory not named as the scan names its own.
  const std::string live = "kvs.0000BEEF." + std::to_string(getpid()) + ".TMP";
  const fs::path held = PlantWorkDirectory(Work(), live, outside);
  const int mark = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(mark, 0);
  ASSERT_EQ(flock(mark, LOCK_SH | LOCK_NB), 0);
  PlantWorkDirectory(Work(), "kvs.a1B2c3", outside);
  const CliResult r = RunKvarc({"scan", "--workdir", Work(), "tree/readme.txt"}, Dir());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(Names(Work()), (std::vector<std::string>{live, "kvs.a1B2c3"}));
  EXPECT_EQ(ReadFile(held / "0/d1/entry.bin"), ToBytes("left by a scan"));
  close(mark);
  fs::remove_all(held);
  fs::remove_all(fs::path(Work()) / "kvs.a1B2c3");
}

TEST_F(ScanTest, UsageErrors) {
  // In turn: no input, an option without its value, a value that is no number, a negative one, an
  // unknown size suffix and an unknown option. They exit with 64, apart from the 1 of a scan whose
  // items did not all succeed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--depth"}, {"--depth", "x", "tree"}, {"--jobs", "-1", "tree"}, {"--max-bytes", "1Q", "tree"},
           {"--bogus", "tree"}}) {
    EXPECT_EQ(Scan(args).exit_status, 64);
  }
  // Help needs no input, counts as success and goes to standard output.
  const CliResult help = Scan({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("--max-files"), std::string::npos);
}

}  // namespace
}  // namespace kvarc::testing
