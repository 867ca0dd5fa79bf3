// The reading setting of include/kvarc_ext.h: kept per handle from before the
// open until the close, and strict detection through it is kvarc.h's.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kvarc.h"
#include "kvarc_ext.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

TEST(Reading, IsKeptPerHandleUntilTheClose) {
  ArcHandle a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  EXPECT_EQ(kvArcExtGetReading(&a), KVARC_READ_STRICT) << "a zero-filled handle reads strictly";
  EXPECT_EQ(kvArcExtSetReading(&a, KVARC_READ_WIDE), 1u);
  EXPECT_EQ(kvArcExtGetReading(&a), KVARC_READ_WIDE);
  EXPECT_EQ(kvArcExtGetReading(&b), KVARC_READ_STRICT) << "the setting is the handle's own";
  EXPECT_EQ(kvArcExtSetReading(&a, 7), 0u) << "an unknown mode";
  EXPECT_EQ(kvArcExtGetReading(&a), KVARC_READ_WIDE) << "a refused mode changes nothing";
  EXPECT_EQ(kvArcExtSetReading(nullptr, KVARC_READ_WIDE), 0u);
  EXPECT_EQ(kvArcExtGetReading(nullptr), KVARC_READ_STRICT);

  ASSERT_EQ(kvArcOpenArch(&a, 1, Fixture("detect/plain.zip").c_str()), 1u);
  EXPECT_EQ(kvArcExtGetReading(&a), KVARC_READ_WIDE) << "the open keeps the setting";
  kvArcCloseArch(&a);
  EXPECT_EQ(kvArcExtGetReading(&a), KVARC_READ_STRICT) << "the close forgets it";
}

TEST(Reading, StrictDetectionIsTheArchiveInterfacesOwn) {
  for (const char* fixture : {"detect/plain.zip", "detect/comment.zip", "detect/size149.zip", "detect/plain.cab",
                              "detect/sfx_far.lzh.exe", "detect/mail.txt", "detect/notes.txt_"}) {
    const std::string path = Fixture(fixture);
    uint32_t type = 0, status = 0, ext_type = 0, ext_status = 0;
    const uint32_t answer = kvArcGetTypeInfoEx(path.c_str(), &type, &status);
    EXPECT_EQ(kvArcExtGetTypeInfo(path.c_str(), KVARC_READ_STRICT, &ext_type, &ext_status), answer) << fixture;
    EXPECT_EQ(ext_type, type) << fixture;
    EXPECT_EQ(ext_status, status) << fixture;
  }
  uint32_t type = 0, status = 0;
  EXPECT_EQ(kvArcExtGetTypeInfo(Fixture("detect/plain.zip").c_str(), 9, &type, &status), 0u);
  EXPECT_EQ(status, static_cast<uint32_t>(ARC_STATUS_BAD_ARGUMENT));
}

// The method of an entry, as the archive names it, and whether the handle's
// reading decodes it; the handle's status and activity stay as they were.
TEST(Reading, EntryMethodsAreNamedWithWhetherTheyAreDecoded) {
  struct Case {
    const char* fixture;
    bool wide;
    const char* entry;
    uint32_t answer;
    const char* method;
  } cases[] = {
      {"lha/lh7.lzh", false, "notes.txt", KVARC_METHOD_NOT_DECODED, "-lh7-"},
      {"lha/lh7.lzh", true, "NOTES.TXT", KVARC_METHOD_DECODED, "-lh7-"},
      {"lha/lh7.lzh", false, "data.bin", KVARC_METHOD_DECODED, "-lh0-"},
      {"lha/lh6.lzh", false, "window.txt", KVARC_METHOD_NOT_DECODED, "-lh6-"},
      {"lha/level2.lzh", false, "docs/guide.txt", KVARC_METHOD_DECODED, "-lh5-"},
      {"lha/level2.lzh", false, "docs\\", KVARC_METHOD_UNKNOWN, ""},  // a directory holds no data
      {"lha/lh7.lzh", true, "missing.txt", KVARC_METHOD_UNKNOWN, ""},
      {"detect/plain.zip", true, "notes.txt", KVARC_METHOD_DECODED, "8 (deflated)"},
  };
  for (const Case& c : cases) {
    Handle h;
    if (c.wide) kvArcExtSetReading(h.get(), KVARC_READ_WIDE);
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u) << c.fixture;
    const uint32_t status = h->status;
    ArcFindData find{};
    find.entry_name = c.entry;
    char method[16] = "x";
    EXPECT_EQ(kvArcExtEntryMethod(h.get(), &find, method, sizeof method), c.answer) << c.fixture << " " << c.entry;
    EXPECT_STREQ(method, c.method) << c.fixture << " " << c.entry;
    EXPECT_EQ(h->status, status) << c.fixture << " " << c.entry;
    EXPECT_EQ(h->activity, static_cast<uint32_t>(ARC_ACTIVITY_IDLE));
  }
  // A buffer too small gets the name cut; none at all, the answer alone.
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("lha/lh7.lzh").c_str()), 1u);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  char small[4] = "xyz";
  EXPECT_EQ(kvArcExtEntryMethod(h.get(), &find, small, sizeof small), KVARC_METHOD_NOT_DECODED);
  EXPECT_STREQ(small, "-lh");
  EXPECT_EQ(kvArcExtEntryMethod(h.get(), &find, nullptr, 0), KVARC_METHOD_NOT_DECODED);
  EXPECT_EQ(kvArcExtEntryMethod(nullptr, &find, small, sizeof small), KVARC_METHOD_UNKNOWN);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(kvArcExtEntryMethod(h.get(), nullptr, nullptr, 0), KVARC_METHOD_UNKNOWN);
  Handle closed;
  EXPECT_EQ(kvArcExtEntryMethod(closed.get(), &find, nullptr, 0), KVARC_METHOD_UNKNOWN);
}

// What the archive records of an entry: the size it extracts to, the packed
// size where a member has its own, and the time the fixtures were made with
// (2024-01-02 15:30:24 UTC, MS-DOS times written under TZ=UTC).
TEST(Reading, EntryInfoIsWhatTheArchiveRecords) {
  setenv("TZ", "UTC", 1);
  tzset();
  constexpr int64_t kMade = 1704209424;
  struct Case {
    const char* fixture;
    const char* entry;
    uint32_t known;
  } cases[] = {
      {"zip/infozip_level9.zip", "notes.txt", KVARC_INFO_SIZE | KVARC_INFO_PACKED_SIZE | KVARC_INFO_MODIFIED},
      {"zip/infozip_level9.zip", "DOCS/GUIDE.TXT", KVARC_INFO_SIZE | KVARC_INFO_PACKED_SIZE | KVARC_INFO_MODIFIED},
      {"lha/level0.lzh", "notes.txt", KVARC_INFO_SIZE | KVARC_INFO_PACKED_SIZE | KVARC_INFO_MODIFIED},
      {"lha/level2.lzh", "data.bin", KVARC_INFO_SIZE | KVARC_INFO_PACKED_SIZE | KVARC_INFO_MODIFIED},
      {"cab/stored_dirs.cab", "notes.txt", KVARC_INFO_SIZE | KVARC_INFO_MODIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.entry);
    ScratchDir dir;
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u);
    ArcFindData find{};
    find.entry_name = c.entry;
    KvArcEntryInfo info;
    const uint32_t status = h->status;
    ASSERT_EQ(kvArcExtEntryInfo(h.get(), &find, &info), 1u);
    EXPECT_EQ(h->status, status) << "the handle's status stays";
    EXPECT_EQ(info.known, c.known);
    EXPECT_EQ(info.modified, kMade);
    const std::string out = dir.Sub("out");
    ASSERT_EQ(kvArcExtract2File(h.get(), &find, out.c_str()), 1u);
    EXPECT_EQ(info.size, std::filesystem::file_size(out));
    if (c.known & KVARC_INFO_PACKED_SIZE) {
      EXPECT_GT(info.packed_size, 0u);
    }
    find.entry_name = "absent.txt";
    EXPECT_EQ(kvArcExtEntryInfo(h.get(), &find, &info), 0u);
    EXPECT_EQ(info.known, 0u);
  }
  // Of two members of one name, the first is described (zipinfo: an
  // encrypted one of 2443 packed bytes, then a plain one of 2431).
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("zip/encrypted_then_plain.zip").c_str()), 1u);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  KvArcEntryInfo info;
  ASSERT_EQ(kvArcExtEntryInfo(h.get(), &find, &info), 1u);
  EXPECT_EQ(info.packed_size, 2443u);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kvarc::testing
