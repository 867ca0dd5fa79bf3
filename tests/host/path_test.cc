// Path strings and the reduction of archive names to one output component.
#include <gtest/gtest.h>

#include "host/host_list.h"
#include "host/path.h"

namespace kvarc::testing {
namespace {

// The capacity includes room for a terminating null: "abc/de" has 6 characters and fits in 7,
// while "abc/def" has 7 and does not. When the result does not fit, the path must be left exactly
// as it was, which the last check of the loop covers.
TEST(Path, AppendName) {
  struct Case {
    const char* path;
    const char* name;
    size_t capacity;
    const char* result;  // nullptr: does not fit
  } cases[] = {
      {"dir", "file", 260, "dir/file"},
      {"dir/", "file", 260, "dir/file"},
      {"", "file", 260, "file"},  // the current directory, never the root
      {"/", "file", 260, "/file"},
      {"abc", "de", 7, "abc/de"},
      {"abc", "def", 7, nullptr},
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    const bool ok = host::PathAppendName(p, c.name, c.capacity);
    EXPECT_EQ(ok, c.result != nullptr) << c.path << " + " << c.name;
    EXPECT_EQ(p, ok ? c.result : c.path);
  }
}

// Removing the file name keeps a lone root slash, since an empty result would mean the current
// directory. Only the last extension goes, and a dot in a directory name, as in "a.b/c", does not
// count as one.
TEST(Path, Parts) {
  EXPECT_EQ(host::PathGetFileName("a/b/c.txt"), "c.txt");
  EXPECT_EQ(host::PathGetFileName("c.txt"), "c.txt");
  EXPECT_EQ(host::PathGetFileName("a\\b"), "a\\b") << "host paths use / only";
  EXPECT_EQ(host::PathRemoveFileName("a/b/c.txt"), "a/b");
  EXPECT_EQ(host::PathRemoveFileName("/c.txt"), "/");
  EXPECT_EQ(host::PathRemoveFileName("c.txt"), "");
  EXPECT_EQ(host::PathRemoveExtension("a.b/c.tar.gz"), "a.b/c.tar");
  EXPECT_EQ(host::PathRemoveExtension("a.b/c"), "a.b/c");
}

// Archive names may come with either slash or a drive colon, so the output name is what follows
// the last of these: "dir/c:drive" gives "drive". OutputNameOf still returns "", "." and ".." as
// they are, so a caller has to ask IsSafeOutputName before using the result.
TEST(Path, OutputNameOfArchiveNames) {
  struct Case {
    const char* name;
    const char* output;
    bool safe;
  } cases[] = {
      {"docs/readme.txt", "readme.txt", true},
      {"a\\b\\c.dat", "c.dat", true},
      {"c:x.txt", "x.txt", true},
      {"c:\\windows\\evil.exe", "evil.exe", true},
      {"/etc/passwd", "passwd", true},
      {"../../escape", "escape", true},
      {"dir/c:drive", "drive", true},
      {"dir/", "", false},
      {"..", "..", false},
      {"a/..", "..", false},
      {".", ".", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::OutputNameOf(c.name), c.output) << c.name;
    EXPECT_EQ(host::IsSafeOutputName(host::OutputNameOf(c.name)), c.safe) << c.name;
  }
}

TEST(HostList, InsertionOrderIndexAndRemoval) {
  void* list = nullptr;
  host::ListCreate(&list);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(host::ListCount(list), 0);
  EXPECT_EQ(host::ListRemoveHead(list), nullptr);
  for (const char* name : {"One", "two", "THREE"}) {
    host::ListItemPtr item = host::NewListItem(name, true);
    // A successful append takes the item over and leaves the caller's pointer null, so the list is
    // then its owner.
    ASSERT_TRUE(host::ListAppend(list, item));
    EXPECT_EQ(item, nullptr);
  }
  EXPECT_EQ(host::ListCount(list), 3);
  EXPECT_STREQ(host::ListGetAt(list, 2)->text, "three");
  // With three items the valid indexes are 0 to 2; the count itself and -1 both give null.
  EXPECT_EQ(host::ListGetAt(list, 3), nullptr);
  EXPECT_EQ(host::ListGetAt(list, -1), nullptr);
  // Ownership of the head comes back to the caller, and the later items move down by one, so "two"
  // is now at index 0.
  host::ListItemPtr head = host::ListRemoveHead(list);
  EXPECT_STREQ(head->text, "one");
  EXPECT_STREQ(host::ListGetAt(list, 0)->text, "two");
  EXPECT_EQ(host::ListCount(list), 2);
  host::ListRelease(&list);
  EXPECT_EQ(list, nullptr);
}

// An overlong name is cut without an error: 300 letters still give an item, holding the first 258
// in lower case.
TEST(HostList, ItemsKeepAtMost258Characters) {
  const std::string long_name(300, 'A');
  host::ListItemPtr item = host::NewListItem(long_name, true);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(std::string(item->text), std::string(258, 'a'));
}

}  // namespace
}  // namespace kvarc::testing
