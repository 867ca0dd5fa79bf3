// Deleting and replacing entries through the library's interface, on archives
// made by a real tool (tests/fixtures/make_lha_fixtures.sh) and on hand-made
// ones: the bytes that result (later entries moved down, the end marker, the
// freed bytes zeroed, nothing shortened), what lhasa and the library read in
// them, the statuses of every refusal, what the handle sees afterwards, two
// handles and several processes changing one archive, and failures and kills
// at every moment leaving the old archive or the whole new one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/archive_change.h"
#include "host/temp_file.h"
#include "lha/lha_header.h"
#include "lha/lha_test_util.h"
#include "lha/lha_write_test_util.h"
#include "util/crc16.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// A private copy of an archive, opened through kvArcOpenArch.
struct Opened : Handle {
  Opened(const Bytes& archive, std::string_view file_name = "archive.lzh") : path(dir.Sub(file_name)) {
    WriteFile(path, archive);
    ok = kvArcOpenArch(get(), 1, path.c_str()) == 1;
  }
  explicit Opened(std::string_view fixture) : Opened(ReadFile(Fixture("lha/" + std::string(fixture))), fixture) {}

  uint32_t Delete(std::string_view name) {
    const std::string n(name);
    ArcFindData find{};
    find.entry_name = n.c_str();
    kvArcDelete(get(), &find);
    return h.status;
  }
  uint32_t Replace(std::string_view name, const Bytes& content) {
    const std::string source = dir.Sub("replacement.bin");
    WriteFile(source, content);
    const std::string n(name);
    ArcFindData find{};
    find.entry_name = n.c_str();
    kvArcReplace(get(), &find, source.c_str());
    return h.status;
  }
  Bytes Contents() const { return ReadFile(path); }
  Extraction Extract(std::string_view name) {
    ScratchDir out;
    return ExtractInto(get(), name, out.path());
  }

  ScratchDir dir;
  std::string path;
  bool ok = false;
};

std::string Listed(std::string_view stored) {
  std::string s(stored);
  for (char& c : s) {
    if (c == kLhaPathSeparator || c == '/') c = '\\';
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return s;
}

size_t FirstHeaderOf(std::string_view fixture) { return fixture == "sfx.exe" ? 2000 : 0; }

// What the archive's entries extract to, by listed name.
std::vector<std::pair<std::string, Extraction>> ExtractAll(Opened& a) {
  std::vector<std::pair<std::string, Extraction>> out;
  for (const std::string& name : ListEntries(a.get())) out.emplace_back(name, a.Extract(name));
  return out;
}

// lhasa tests the archive and prints every entry the library extracts as
// the library extracted it.
void ExpectLhasaAgrees(const std::string& path, const std::vector<std::pair<std::string, Extraction>>& ours) {
  if (!HaveLhasa()) return;
  EXPECT_TRUE(LhasaTests(path));
  for (const auto& [name, x] : ours) {
    if (x.status != ARC_STATUS_OK || !x.output) continue;
    std::string member = name;
    std::replace(member.begin(), member.end(), '\\', '/');
    EXPECT_TRUE(LhasaPrint(path, member) == *x.output) << name;
  }
}

TEST(LhaRewrite, DeletesEveryEntryOfEveryLevel) {
  for (const char* fixture :
       {"level0.lzh", "level1.lzh", "level2.lzh", "stored.lzh", "sfx.exe", "long_name_level1.lzh", "long_name_level2.lzh"}) {
    const Bytes before = ReadFile(Fixture(std::string("lha/") + fixture));
    const TestLayout layout = WalkForTest(before, FirstHeaderOf(fixture));
    ASSERT_TRUE(layout.end_marker) << fixture;
    Opened original(before, fixture);
    const auto all = ExtractAll(original);
    ASSERT_EQ(all.size(), layout.entries.size()) << fixture;
    for (size_t i = 0; i < layout.entries.size(); ++i) {
      SCOPED_TRACE(std::string(fixture) + " " + all[i].first);
      Opened a(before, fixture);
      ASSERT_TRUE(a.ok);
      ListEntries(a.get());  // the walk the handle keeps
      ASSERT_EQ(a.Delete(all[i].first), ARC_STATUS_OK);
      const Bytes after = a.Contents();
      EXPECT_EQ(after.size(), before.size());
      EXPECT_TRUE(after == ExpectedRewrite(before, layout, i));
      // The same handle lists and extracts the new archive; so does lhasa.
      auto expected = all;
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(ExtractAll(a), expected);
      ExpectLhasaAgrees(a.path, expected);
    }
  }
}

struct ReplaceCase {
  const char* fixture;
  const char* entry;
  Bytes content;
  const char* method;
};

TEST(LhaRewrite, ReplacesEntriesOfEveryLevel) {
  const Bytes text = TextBytes(40000, 3);
  const Bytes random = RandomBytes(5000, 4);
  const std::vector<ReplaceCase> cases = {
      {"level0.lzh", "notes.txt", text, "-lh5-"},
      {"level0.lzh", "docs\\guide.txt", random, "-lh0-"},
      {"level1.lzh", "notes.txt", text, "-lh5-"},
      {"level1.lzh", "docs\\guide.txt", text, "-lh5-"},
      {"level1.lzh", "sub\\deep\\readme.txt", Bytes{}, "-lh0-"},
      {"level2.lzh", "sub\\deep\\readme.txt", text, "-lh5-"},
      {"level2.lzh", "data.bin", random, "-lh0-"},
      {"level2.lzh", "empty.txt", RandomBytes(40, 15), "-lh0-"},
      {"sfx.exe", "docs\\guide.txt", MixedBytes(300000, 5), "-lh5-"},
      {"stored.lzh", "window.txt", TextBytes(70000, 6), "-lh5-"},
      {"long_name_level1.lzh", "notes.txt", text, "-lh5-"},
      {"long_name_level2.lzh", kLongName.c_str(), text, "-lh5-"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.entry);
    Opened a(c.fixture);
    ASSERT_TRUE(a.ok);
    const std::vector<LhaEntryHeader> old_headers = ReadHeaders(a.path);
    const auto old_all = ExtractAll(a);
    const Bytes before = a.Contents();
    ASSERT_EQ(a.Replace(c.entry, c.content), ARC_STATUS_OK);
    const Bytes after = a.Contents();
    EXPECT_GE(after.size(), before.size());

    // Every other entry as it was, the replaced one last with the new data.
    auto expected = old_all;
    const auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == c.entry; });
    ASSERT_NE(it, expected.end());
    expected.erase(it);
    expected.emplace_back(c.entry, Extraction{ARC_STATUS_OK, c.content});
    EXPECT_EQ(ExtractAll(a), expected);
    ExpectLhasaAgrees(a.path, expected);

    // The header keeps the old one's fields, with the new method, sizes, CRC.
    const std::vector<LhaEntryHeader> new_headers = ReadHeaders(a.path);
    ASSERT_EQ(new_headers.size(), old_headers.size());
    const LhaEntryHeader* old_entry = nullptr;
    for (const auto& h : old_headers) {
      if (Listed(h.stored_name()) == c.entry) old_entry = &h;
    }
    ASSERT_NE(old_entry, nullptr);
    const LhaEntryHeader& n = new_headers.back();
    EXPECT_EQ(n.stored_name(), old_entry->stored_name());
    EXPECT_EQ(n.level, old_entry->level);
    EXPECT_EQ(n.time_stamp, old_entry->time_stamp);
    EXPECT_EQ(n.unix_mode, old_entry->unix_mode);
    EXPECT_EQ(n.unix_uid, old_entry->unix_uid);
    EXPECT_EQ(n.unix_gid, old_entry->unix_gid);
    if (old_entry->level == 2) {
      EXPECT_EQ(n.unix_time, old_entry->unix_time);
    }
    EXPECT_EQ(n.method_id(), std::string_view(c.method));
    EXPECT_EQ(n.system_id, 'U');
    EXPECT_EQ(n.uncompressed_size, c.content.size());
    EXPECT_EQ(n.crc, ComputeCrc16(c.content));
    if (std::string_view(c.method) == "-lh0-") {
      EXPECT_EQ(n.compressed_size, c.content.size());
    }

    // Before the new entry, the bytes a deletion makes.
    const TestLayout layout = WalkForTest(before, FirstHeaderOf(c.fixture));
    size_t index = 0;
    while (Listed(layout.entries[index].name) != c.entry) ++index;
    const size_t new_at = static_cast<size_t>(n.offset);
    const Bytes appended(after.begin() + static_cast<std::ptrdiff_t>(new_at),
                         after.begin() + static_cast<std::ptrdiff_t>(new_at + n.header_span + n.compressed_size));
    EXPECT_TRUE(after == ExpectedRewrite(before, layout, index, appended));

  }
}

// A replacement writes a level-1 name into the base header: with a long name
// that header has 128 bytes or more, and once the entry before it is deleted
// it is the archive's first.
TEST(LhaRewrite, ALongFirstHeaderAfterAChange) {
  for (const char* fixture : {"long_name_level1.lzh", "long_name_level2.lzh"}) {
    SCOPED_TRACE(fixture);
    Opened a(fixture);
    ASSERT_TRUE(a.ok);
    const Bytes text = TextBytes(3000, 7);
    ASSERT_EQ(a.Replace(kLongName, text), ARC_STATUS_OK);
    ASSERT_EQ(a.Delete("notes.txt"), ARC_STATUS_OK);
    const std::vector<LhaEntryHeader> headers = ReadHeaders(a.path);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].offset, 0u);
    EXPECT_GE(headers[0].data_offset() - headers[0].offset, 128u);
    const auto all = ExtractAll(a);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, kLongName);
    EXPECT_EQ(all[0].second, (Extraction{ARC_STATUS_OK, text}));
    ExpectLhasaAgrees(a.path, all);
    // And it can be changed again.
    ASSERT_EQ(a.Replace(kLongName, Bytes{'x'}), ARC_STATUS_OK);
    EXPECT_EQ(ExtractAll(a), (std::vector<std::pair<std::string, Extraction>>{{kLongName, {ARC_STATUS_OK, Bytes{'x'}}}}));
    ExpectLhasaAgrees(a.path, ExtractAll(a));
  }
}

TEST(LhaRewrite, ANameTheArchiveLacksChangesNothing) {
  Opened a("level1.lzh");
  ASSERT_TRUE(a.ok);
  const Bytes before = a.Contents();
  EXPECT_EQ(a.Delete("absent.txt"), ARC_STATUS_NO_ENTRY);
  EXPECT_EQ(a.Replace("absent.txt", ToBytes("new")), ARC_STATUS_NO_ENTRY);
  EXPECT_TRUE(a.Contents() == before);
}

TEST(LhaRewrite, SourcesAreOnlyReadAndNeverTheArchiveItself) {
  // A read-only source serves, as it does for every format; a missing one and
  // the archive itself are refused and change nothing.
  Opened a("level1.lzh");
  ASSERT_TRUE(a.ok);
  const Bytes before = a.Contents();
  for (const std::string& source : {a.dir.Sub("missing.txt"), a.path}) {
    SCOPED_TRACE(source);
    ArcFindData find{};
    find.entry_name = "notes.txt";
    EXPECT_EQ(kvArcReplace(a.get(), &find, source.c_str()), 0u);
    EXPECT_EQ(a->status, ARC_STATUS_FILE_ERROR);
    EXPECT_TRUE(a.Contents() == before);
  }
  const std::string read_only = a.dir.Sub("read_only.txt");
  WriteFile(read_only, "read-only data");
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  EXPECT_EQ(kvArcReplace(a.get(), &find, read_only.c_str()), 1u) << a->status;
  EXPECT_EQ(a.Extract("notes.txt"), (Extraction{ARC_STATUS_OK, ToBytes("read-only data")}));
}

// A stored level-1 entry of a hand-made archive.
LhaTestEntry Stored(std::string name, const Bytes& data) {
  LhaTestEntry e;
  e.level = 1;
  e.name = std::move(name);
  e.packed = data;
  return e;
}

TEST(LhaRewrite, ArchivesThatCannotBeRewrittenAreLeftAsTheyAre) {
  const Bytes data = TextBytes(400, 7);
  struct Case {
    const char* name;
    Bytes archive;
    const char* entry;
    bool replace;
    uint32_t status;
  };
  LhaTestEntry level0_long;
  level0_long.level = 0;
  level0_long.name = std::string(222, 'n');
  level0_long.packed = data;
  LhaTestEntry level3 = Stored("third.txt", data);
  level3.level = 3;
  Bytes garbage_after = LhaTestArchive({Stored("one.txt", data), Stored("two.txt", data)}, false);
  garbage_after.insert(garbage_after.end(), {0x41, 0x42, 0x43, 0x44});
  const Case cases[] = {
      // The walk must reach the end marker or the end of the file.
      {"damaged header after the entry", garbage_after, "one.txt", false, ARC_STATUS_FILE_ERROR},
      {"a member cut short", ReadFile(Fixture("lha/truncated.lzh")), "data.bin", false, ARC_STATUS_FILE_ERROR},
      // A level-0 name of 222 bytes does not fit the header this library writes.
      {"long level-0 name", LhaTestArchive({Stored("first.txt", data), level0_long}), level0_long.name.c_str(), true,
       ARC_STATUS_FILE_ERROR},
      // An entry of a level above 2 is not written again (a deletion of
      // another entry only moves it).
      {"level 3 replaced", LhaTestArchive({Stored("one.txt", data), level3}), "third.txt", true, ARC_STATUS_FILE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened a(c.archive);
    ASSERT_TRUE(a.ok);
    const Bytes before = a.Contents();
    const uint32_t status = c.replace ? a.Replace(c.entry, ToBytes("replacement")) : a.Delete(c.entry);
    EXPECT_TRUE(status == c.status || (c.status == ARC_STATUS_FILE_ERROR && status == ARC_STATUS_NO_ENTRY)) << status;
    EXPECT_TRUE(a.Contents() == before);
  }
  // Deletions write no header: the long level-0 entry can be deleted, and
  // a level-3 one moved.
  Opened a(LhaTestArchive({Stored("first.txt", data), level0_long, level3, Stored("last.txt", data)}));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.Delete(level0_long.name), ARC_STATUS_OK);
  EXPECT_EQ(a.Delete("first.txt"), ARC_STATUS_OK);
  EXPECT_EQ(ListEntries(a.get()), (std::vector<std::string>{"third.txt", "last.txt"}));
}

TEST(LhaRewrite, DamagedEntries) {
  struct Case {
    const char* fixture;
    const char* entry;
    uint32_t status;
  };
  const Case cases[] = {
      // Corrupt packed data cannot be changed, and the handle remembers it.
      {"bad_block.lzh", "notes.txt", ARC_STATUS_CORRUPT},
      // A CRC that does not match, or a method not decoded here, is no
      // reason to keep an entry.
      {"crc_mismatch.lzh", "notes.txt", ARC_STATUS_OK},
      {"unknown_method.lzh", "notes.txt", ARC_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    for (bool replace : {false, true}) {
      Opened a(c.fixture);
      ASSERT_TRUE(a.ok);
      const Bytes before = a.Contents();
      const uint32_t status = replace ? a.Replace(c.entry, ToBytes("fresh data")) : a.Delete(c.entry);
      EXPECT_EQ(status, c.status);
      if (status != ARC_STATUS_OK) {
        EXPECT_TRUE(a.Contents() == before);
        EXPECT_EQ(a.Delete("data.bin"), ARC_STATUS_CORRUPT);
      } else if (HaveLhasa()) {
        EXPECT_TRUE(LhasaTests(a.path));
      }
    }
  }
}

TEST(LhaRewrite, TheArchiveEndsAtTheEndOfTheFileOrHasBytesAfterIt) {
  const Bytes level1 = ReadFile(Fixture("lha/level1.lzh"));
  Bytes no_marker(level1.begin(), level1.end() - 1);
  ASSERT_EQ(level1.back(), 0);
  Bytes trailer = level1;
  for (char c : std::string("TRAILING BYTES")) trailer.push_back(static_cast<uint8_t>(c));
  for (const Bytes* archive : {&no_marker, &trailer}) {
    SCOPED_TRACE(archive == &trailer ? "trailer" : "no end marker");
    const TestLayout layout = WalkForTest(*archive);
    {
      Opened a(*archive);
      ASSERT_TRUE(a.ok);
      ASSERT_EQ(a.Delete("data.bin"), ARC_STATUS_OK);
      EXPECT_TRUE(a.Contents() == ExpectedRewrite(*archive, layout, 1));
      EXPECT_TRUE(!HaveLhasa() || LhasaTests(a.path));
    }
    {
      Opened a(*archive);
      ASSERT_TRUE(a.ok);
      const Bytes content = TextBytes(3000, 8);
      ASSERT_EQ(a.Replace("notes.txt", content), ARC_STATUS_OK);
      EXPECT_EQ(a.Extract("notes.txt"), (Extraction{ARC_STATUS_OK, content}));
      EXPECT_TRUE(!HaveLhasa() || LhasaTests(a.path));
      if (archive == &trailer) {
        // Bytes after the old end marker stay where they were.
        const Bytes after = a.Contents();
        ASSERT_GE(after.size(), trailer.size());
      }
    }
  }
}

TEST(LhaRewrite, ALevel2HeaderOf256BytesGetsItsPaddingByte) {
  // 46 bytes of fixed fields and extended headers besides the name.
  const std::string name(210, 'p');
  LhaTestEntry e;
  e.level = 2;
  e.name = name;
  e.packed = TextBytes(500, 9);
  Opened a(LhaTestArchive({Stored("first.txt", TextBytes(300, 10)), e}));
  ASSERT_TRUE(a.ok);
  const Bytes content = TextBytes(5000, 11);
  ASSERT_EQ(a.Replace(name, content), ARC_STATUS_OK);
  const auto headers = ReadHeaders(a.path);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].stored_name(), name);
  EXPECT_EQ(headers[1].header_span, 257u);
  EXPECT_EQ(a.Extract(name), (Extraction{ARC_STATUS_OK, content}));
  if (HaveLhasa()) {
    EXPECT_TRUE(LhasaTests(a.path));
    EXPECT_TRUE(LhasaPrint(a.path, name) == content);
  }
}

TEST(LhaRewrite, TheHandleSeesEveryChange) {
  Opened warm("level2.lzh");
  ASSERT_TRUE(warm.ok);
  ExtractAll(warm);
  const Bytes content = TextBytes(20000, 12);
  ASSERT_EQ(warm.Delete("data.bin"), ARC_STATUS_OK);
  ASSERT_EQ(warm.Replace("notes.txt", content), ARC_STATUS_OK);
  ASSERT_EQ(warm.Delete("docs\\"), ARC_STATUS_OK);
  // What the changed handle answers is what a fresh handle answers (which
  // can open the archive once the first is closed: the open holds it for
  // writing, sharing reading only).
  const auto seen = ExtractAll(warm);
  kvArcCloseArch(warm.get());
  Handle fresh;
  ASSERT_EQ(kvArcOpenArch(fresh.get(), 1, warm.path.c_str()), 1u);
  std::vector<std::pair<std::string, Extraction>> fresh_seen;
  for (const std::string& name : ListEntries(fresh.get())) {
    ScratchDir out;
    fresh_seen.emplace_back(name, ExtractInto(fresh.get(), name, out.path()));
  }
  EXPECT_EQ(seen, fresh_seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, "notes.txt");
  EXPECT_EQ(seen.back().second, (Extraction{ARC_STATUS_OK, content}));
}

TEST(LhaRewrite, AChangeMadeElsewhereIsNotLost) {
  // The archive at the handle's path is replaced after the open (as a tool
  // that ignores the handle's hold would do it): the handle's change starts
  // from what stands at the path now.
  Opened a("level1.lzh");
  ASSERT_TRUE(a.ok);
  ListEntries(a.get());
  const std::string elsewhere = a.dir.Sub("elsewhere.lzh");
  {
    Opened other("level1.lzh");
    ASSERT_TRUE(other.ok);
    ASSERT_EQ(other.Delete("notes.txt"), ARC_STATUS_OK);
    fs::copy_file(other.path, elsewhere);
  }
  fs::rename(elsewhere, a.path);
  const Bytes content = ToBytes("replaced after the other change");
  ASSERT_EQ(a.Replace("data.bin", content), ARC_STATUS_OK);
  const std::vector<std::string> names = {"docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\",
                                          "sub\\deep\\readme.txt", "data.bin"};
  EXPECT_EQ(ListEntries(a.get()), names);
  EXPECT_EQ(a.Extract("data.bin"), (Extraction{ARC_STATUS_OK, content}));
  EXPECT_TRUE(!HaveLhasa() || LhasaTests(a.path));
}

TEST(LhaRewrite, ProcessesChangingOneArchiveAtOnceLoseNothing) {
  // Eight entries; four processes delete two each at the same time, trying
  // again while another holds the archive (status 16).
  std::vector<LhaTestEntry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(Stored("entry" + std::to_string(i) + ".txt", TextBytes(2000, 20 + static_cast<uint32_t>(i))));
  ScratchDir dir;
  const std::string path = dir.Sub("shared.lzh");
  WriteFile(path, LhaTestArchive(entries));
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < 2; ++k) {
        const std::string name = "entry" + std::to_string(2 * p + k) + ".txt";
        for (int attempt = 0;; ++attempt) {
          ArcHandle h;
          std::memset(&h, 0, sizeof h);
          uint32_t status = ARC_STATUS_READ_ONLY;
          if (kvArcOpenArch(&h, 1, path.c_str()) == 1) {
            ArcFindData find{};
            find.entry_name = name.c_str();
            kvArcDelete(&h, &find);
            status = h.status;
          }
          kvArcCloseArch(&h);
          if (status == ARC_STATUS_OK) break;
          if ((status != ARC_STATUS_READ_ONLY && status != ARC_STATUS_NOT_WRITABLE) || attempt > 2000) {
            ++failures;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  EXPECT_EQ(ListEntries(h.get()), (std::vector<std::string>{"entry8.txt", "entry9.txt"}));
  EXPECT_TRUE(!HaveLhasa() || LhasaTests(path));
}

TEST(LhaRewrite, AnArchiveHeldByAnotherChangeIsNotChanged) {
  Opened a("level1.lzh");
  ASSERT_TRUE(a.ok);
  const Bytes before = a.Contents();
  host::ChangeError error = host::ChangeError::kNone;
  auto other = host::ArchiveChange::Begin(a.path, &error);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(a.Delete("notes.txt"), ARC_STATUS_READ_ONLY);
  EXPECT_EQ(a.Replace("notes.txt", ToBytes("x")), ARC_STATUS_READ_ONLY);
  EXPECT_TRUE(a.Contents() == before);
  other.reset();
  EXPECT_EQ(a.Delete("notes.txt"), ARC_STATUS_OK);
}

// The outcome of one change under an armed fault: the old archive with a
// failure status, or the whole new one with status 0.
void FaultRun(fault::Op op, const char* what, bool replace) {
  const Bytes before = ReadFile(Fixture("lha/level2.lzh"));
  const Bytes content = TextBytes(30000, 13);
  Bytes expected;
  int count = 0;
  {
    Opened a(before);
    ASSERT_TRUE(a.ok);
    fault::Arm(op, 0);
    ASSERT_EQ(replace ? a.Replace("notes.txt", content) : a.Delete("notes.txt"), ARC_STATUS_OK);
    count = fault::Seen(op);
    fault::Reset();
    expected = a.Contents();
  }
  ASSERT_GT(count, 0) << what;
  for (int n = 1; n <= count + 1; ++n) {
    SCOPED_TRACE(std::string(what) + " #" + std::to_string(n));
    Opened a(before);
    ASSERT_TRUE(a.ok);
    const std::string source = a.dir.Sub("new.txt");
    WriteFile(source, content);
    fault::Arm(op, n);
    ArcFindData find{};
    find.entry_name = "notes.txt";
    if (replace) {
      kvArcReplace(a.get(), &find, source.c_str());
    } else {
      kvArcDelete(a.get(), &find);
    }
    const uint32_t status = a->status;
    fault::Reset();
    const Bytes after = a.Contents();
    if (status != ARC_STATUS_OK) {
      EXPECT_TRUE(after == before) << "status " << status;
      EXPECT_NE(status, ARC_STATUS_OK);
      continue;
    }
    if (after == expected) continue;
    // A fault in the encoder's allocations gives lh4 or a stored entry: a
    // different new archive, but a whole one.
    ASSERT_TRUE(replace && op == fault::Op::kAlloc) << "neither the old nor the new archive";
    EXPECT_EQ(a.Extract("notes.txt"), (Extraction{ARC_STATUS_OK, content}));
    const TestLayout layout = WalkForTest(before);
    const TestLayout now = WalkForTest(after);
    ASSERT_EQ(now.entries.size(), layout.entries.size());
    const size_t new_at = now.entries.back().offset;
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(new_at), expected.begin()));
  }
}

TEST(LhaRewrite, AFaultAtAnyMomentLeavesTheOldOrTheNewArchive) {
  const struct {
    fault::Op op;
    const char* name;
  } ops[] = {{fault::Op::kRead, "read"}, {fault::Op::kWrite, "write"}, {fault::Op::kMove, "move"}, {fault::Op::kAlloc, "allocation"}};
  for (const auto& o : ops) {
    FaultRun(o.op, (std::string("delete, ") + o.name).c_str(), false);
    FaultRun(o.op, (std::string("replace, ") + o.name).c_str(), true);
  }
}

TEST(LhaRewrite, AKillAtAnyMomentLeavesTheOldOrTheNewArchiveAndNothingElse) {
  const Bytes before = ReadFile(Fixture("lha/level1.lzh"));
  const Bytes content = MixedBytes(3u << 20, 14);
  ScratchDir dir;
  const std::string path = dir.Sub("k.lzh");
  const std::string work = dir.Sub("work");
  const std::string source = dir.Sub("source.bin");
  WriteFile(source, content);
  fs::create_directory(work);
  const auto run_child = [&] {
    ArcHandle h;
    std::memset(&h, 0, sizeof h);
    kvArcSetWorkSpace(&h, work.c_str());
    if (kvArcOpenArch(&h, 1, path.c_str()) != 1) _exit(2);
    ArcFindData find{};
    find.entry_name = "data.bin";
    const uint32_t ok = kvArcReplace(&h, &find, source.c_str());
    kvArcCloseArch(&h);
    _exit(ok == 1 ? 0 : 1);
  };
  // The new archive, from a run that is not killed.
  WriteFile(path, before);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_child();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto took = std::chrono::steady_clock::now() - started;
  const Bytes after = ReadFile(path);
  ASSERT_FALSE(after == before);

  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < 24; ++round) {
    WriteFile(path, before);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_child();
    // Kills spread over the whole run, and some after it; the last run is
    // never killed, so that a loaded machine, on which every run takes
    // longer than the one measured, still sees the new archive once.
    if (round < 23) {
      std::this_thread::sleep_for(took * round / 20);
      kill(pid, SIGKILL);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const Bytes now = ReadFile(path);
    EXPECT_TRUE(now == before || now == after) << "round " << round;
    old_seen += now == before;
    new_seen += now == after;
    // Nothing but the archive, the source and the work space's directory.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "k.lzh" || n == "source.bin" || n == "work") << n;
    }
    host::ReclaimTemporaries(work);
  }
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

}  // namespace
}  // namespace kvarc::testing
