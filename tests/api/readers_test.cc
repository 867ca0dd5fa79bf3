// Reading an archive that others hold: another handle of the library, or
// another program's lock, neither stops nor hides detection, the open, the
// listing or an extraction.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvarc.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

struct Archive {
  const char* fixture;
  uint32_t type;
  uint32_t status;  // detection's, and the open's when nobody else holds the file
  // The open's while another handle (or a lock over the data) holds the file:
  // read-only, with 17 (a cabinet is always read-only: 18).
  uint32_t held_status;
};

const Archive kArchives[] = {
    {"detect/plain.zip", ARC_TYPE_ZIP, ARC_STATUS_OK, ARC_STATUS_NOT_WRITABLE},
    {"detect/plain.lzh", ARC_TYPE_LHA, ARC_STATUS_OK, ARC_STATUS_NOT_WRITABLE},
    {"lha/sfx.exe", ARC_TYPE_LHA_SFX, ARC_STATUS_OK, ARC_STATUS_NOT_WRITABLE},
    {"detect/plain.cab", ARC_TYPE_CAB, ARC_STATUS_READ_ONLY_TYPE, ARC_STATUS_READ_ONLY_TYPE},
};

// Detects, opens, lists and extracts every entry of path through a new
// handle, and checks what it met against the archive's row.
void ExpectReadable(const Archive& a, const std::string& path, bool held,
                    const std::vector<std::string>& names, const std::string& what) {
  SCOPED_TRACE(std::string(a.fixture) + ": " + what);
  uint32_t type = ARC_TYPE_NONE;
  EXPECT_EQ(kvArcGetTypeInfo(path.c_str(), &type), a.status);
  EXPECT_EQ(type, a.type);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << "status " << h->status;
  EXPECT_EQ(h->status, held ? a.held_status : a.status);
  if (held) {
    EXPECT_EQ(h->read_only, 1u);
  }
  EXPECT_EQ(ListEntries(h.get()), names);
  ScratchDir out;
  size_t files = 0;
  for (const std::string& name : names) {
    if (name.back() == '\\' || name.back() == '/') continue;  // a directory entry
    ++files;
    ArcFindData find{};
    find.entry_name = name.c_str();
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().string().c_str()), 1u)
        << name << ": status " << h->status;
  }
  EXPECT_EQ(DirectoryNames(out.path()).size(), files);
}

std::vector<std::string> NamesOf(const std::string& path) {
  Handle h;
  EXPECT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  return ListEntries(h.get());
}

TEST(Readers, ASecondHandleOpensReadOnlyAndReads) {
  for (const Archive& a : kArchives) {
    ScratchDir dir;
    const std::string path = CopyFixture(a.fixture, dir);
    const std::vector<std::string> names = NamesOf(path);
    ASSERT_FALSE(names.empty()) << a.fixture;
    Handle first;
    ASSERT_EQ(kvArcOpenArch(first.get(), 1, path.c_str()), 1u) << a.fixture;
    EXPECT_EQ(first->status, a.status) << a.fixture;
    ExpectReadable(a, path, /*held=*/true, names, "while another handle holds it");
    // The first handle still reads.
    EXPECT_EQ(ListEntries(first.get()), names) << a.fixture;
  }
}

TEST(Readers, AnotherProgramsLockNeitherStopsNorHidesAnArchive) {
  const struct {
    LockHolder::Kind lock;
    const char* what;
    bool covers_data;  // a lock over the data refuses writers: the archive opens read-only
  } locks[] = {
      {LockHolder::Kind::kFlock, "an exclusive flock", false},
      {LockHolder::Kind::kPosixWholeFile, "a POSIX write lock over the whole file", true},
      {LockHolder::Kind::kOfdWholeFile, "an open-file-description write lock over the whole file", true},
  };
  for (const Archive& a : kArchives) {
    for (const auto& l : locks) {
      ScratchDir dir;
      const std::string path = CopyFixture(a.fixture, dir);
      const std::vector<std::string> names = NamesOf(path);
      const LockHolder holder(path, l.lock);
      ASSERT_TRUE(holder.held()) << l.what;
      ExpectReadable(a, path, l.covers_data, names, l.what);
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
