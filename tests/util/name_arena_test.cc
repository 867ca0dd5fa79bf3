// The name arena and the EntryList built on it: a name handed out stays
// where it is, with its text, however many are added after it.
#include "util/name_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/entry_list.h"

namespace kvarc {
namespace {

TEST(NameArena, TextsStayWhereTheyAreWhileMoreAreAdded) {
  NameArena arena;
  std::vector<std::pair<const char*, std::string>> added;
  // Short texts that fill many blocks, one longer than a block, an empty one.
  for (int i = 0; i < 20000; ++i) {
    const std::string text = i == 777 ? std::string(200000, 'x') : i == 5 ? "" : "name" + std::to_string(i);
    added.emplace_back(arena.Add(text), text);
  }
  for (const auto& [at, text] : added) ASSERT_EQ(std::string(at), text);
  // The blocks hold the texts and little more: no fixed-size record each.
  EXPECT_LT(arena.capacity(), 200000u + 20000u * 12u + 2u * 65536u);
  arena.Clear();
  EXPECT_EQ(arena.capacity(), 0u);
}

TEST(EntryList, NamesAreCutLowerCasedAndKeepTheirPlace) {
  ArcHandle h{};
  EntryListCreate(h);
  ASSERT_NE(h.entry_list, nullptr);
  ASSERT_TRUE(EntryListAppend(h, "First/NAME.TXT", true));
  ArcFindData find{};
  ASSERT_TRUE(EntryListItemByIndex(h, find, 0));
  const char* first = find.entry_name;
  for (int i = 0; i < 50000; ++i) EntryListAppend(h, "Entry" + std::to_string(i), true);
  EntryListAppend(h, std::string(300, 'A'), true);
  EntryListAppend(h, std::string("cut\0here", 8), true);
  // Duplicates are refused only when asked, compared without regard to case.
  EXPECT_FALSE(EntryListAppend(h, "ENTRY7", false));
  EXPECT_TRUE(EntryListAppend(h, "entry7", true));
  ASSERT_TRUE(EntryListItemByIndex(h, find, 0));
  EXPECT_EQ(find.entry_name, first);
  EXPECT_STREQ(first, "first/name.txt");
  ASSERT_TRUE(EntryListItemByIndex(h, find, 50001));
  EXPECT_EQ(std::string(find.entry_name), std::string(258, 'a'));
  ASSERT_TRUE(EntryListItemByIndex(h, find, 50002));
  EXPECT_STREQ(find.entry_name, "cut");
  EXPECT_FALSE(EntryListItemByIndex(h, find, 50004));
  EXPECT_FALSE(EntryListItemByIndex(h, find, -1));
  EntryListOf(h)->Clear();
  EXPECT_FALSE(EntryListItemByIndex(h, find, 0));
  EntryListRelease(h);
  EXPECT_EQ(h.entry_list, nullptr);
}

}  // namespace
}  // namespace kvarc
