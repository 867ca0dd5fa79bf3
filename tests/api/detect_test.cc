// Type detection on files made by real tools, under their own and misleading names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kvarc.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

struct Case {
  const char* fixture;
  const char* name;  // the name the file is tested under ("" = its own)
  uint32_t type;
  uint32_t status;
};

const Case kCases[] = {
    {"detect/plain.zip", "", ARC_TYPE_ZIP, ARC_STATUS_OK},
    {"detect/pk00.zip", "", ARC_TYPE_ZIP, ARC_STATUS_OK},
    {"detect/sfx_adjusted.exe", "", ARC_TYPE_ZIP_SFX, ARC_STATUS_READ_ONLY_TYPE},
    {"detect/sfx_unadjusted.exe", "", ARC_TYPE_ZIP_SFX, ARC_STATUS_READ_ONLY_TYPE},
    // An archive comment hides the end record from the first probe; behind a
    // program stub the last-resort search still finds it.
    {"detect/sfx_comment.exe", "", ARC_TYPE_ZIP_SFX2, ARC_STATUS_READ_ONLY_TYPE},
    {"detect/comment.zip", "", ARC_TYPE_UNKNOWN, ARC_STATUS_FILE_ERROR},
    {"detect/stub_not_mz.zip", "", ARC_TYPE_UNKNOWN, ARC_STATUS_FILE_ERROR},
    {"detect/size149.zip", "", ARC_TYPE_UNKNOWN, ARC_STATUS_FILE_ERROR},
    {"detect/size150.zip", "", ARC_TYPE_ZIP, ARC_STATUS_OK},
    {"detect/plain.cab", "", ARC_TYPE_CAB, ARC_STATUS_READ_ONLY_TYPE},
    {"detect/truncated.cab", "", ARC_TYPE_UNKNOWN, ARC_STATUS_FILE_ERROR},
    {"detect/plain.lzh", "", ARC_TYPE_LHA, ARC_STATUS_OK},
    {"detect/sfx.lzh.exe", "", ARC_TYPE_LHA_SFX, ARC_STATUS_OK},
    {"detect/sfx_far.lzh.exe", "", ARC_TYPE_UNKNOWN, ARC_STATUS_FILE_ERROR},
    {"detect/begin.uue", "", ARC_TYPE_UUE, ARC_STATUS_OK},
    {"detect/mail.txt", "", ARC_TYPE_UUE2, ARC_STATUS_OK},
    {"detect/noend.txt", "", ARC_TYPE_UNKNOWN, ARC_STATUS_FILE_ERROR},
    {"detect/notes.txt_", "", ARC_TYPE_SZDD, ARC_STATUS_OK},
    // Misleading names: the hinted probe fails and the others still run.
    {"detect/plain.zip", "archive.cab", ARC_TYPE_ZIP, ARC_STATUS_OK},
    {"detect/plain.zip", "archive.lzh", ARC_TYPE_ZIP, ARC_STATUS_OK},
    {"detect/plain.zip", "archive.txt", ARC_TYPE_ZIP, ARC_STATUS_OK},
    {"detect/plain.cab", "setup.zip", ARC_TYPE_CAB, ARC_STATUS_READ_ONLY_TYPE},
    {"detect/plain.lzh", "data.uue", ARC_TYPE_LHA, ARC_STATUS_OK},
    {"detect/begin.uue", "mail.zip", ARC_TYPE_UUE, ARC_STATUS_OK},
    {"detect/notes.txt_", "notes.zip", ARC_TYPE_SZDD, ARC_STATUS_OK},
    {"detect/mail.txt", "MAIL.EML", ARC_TYPE_UUE2, ARC_STATUS_OK},
    // A path without "." is its own extension: an "_" in a directory name
    // makes the cabinet probe the hinted one.
    {"detect/plain.zip", "some_dir/archive", ARC_TYPE_ZIP, ARC_STATUS_OK},
    {"detect/plain.cab", "some_dir/archive", ARC_TYPE_CAB, ARC_STATUS_READ_ONLY_TYPE},
    // Upper-case names are tested by their lower-cased copy but the file is
    // opened by the name as given.
    {"detect/plain.zip", "UPPER.ZIP", ARC_TYPE_ZIP, ARC_STATUS_OK},
};

class DetectTest : public ::testing::TestWithParam<Case> {};

TEST_P(DetectTest, TypeAndStatus) {
  const Case& c = GetParam();
  ScratchDir dir;
  const std::string path = *c.name ? CopyFixture(c.fixture, dir, c.name) : Fixture(c.fixture);
  uint32_t type = 99;
  EXPECT_EQ(kvArcGetTypeInfo(path.c_str(), &type), c.status) << path;
  EXPECT_EQ(type, c.type) << path;
  uint32_t ex_type = 99, ex_status = 99;
  const uint32_t supported = kvArcGetTypeInfoEx(path.c_str(), &ex_type, &ex_status);
  EXPECT_EQ(ex_type, c.type);
  EXPECT_EQ(ex_status, c.status);
  EXPECT_EQ(supported, c.type != ARC_TYPE_UNKNOWN ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DetectTest, ::testing::ValuesIn(kCases));

TEST(Detect, NullArgumentsAndMissingFiles) {
  uint32_t type = 99;
  EXPECT_EQ(kvArcGetTypeInfo(nullptr, &type), ARC_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(type, 99u) << "a null argument writes nothing";
  EXPECT_EQ(kvArcGetTypeInfo(Fixture("detect/plain.zip").c_str(), nullptr), ARC_STATUS_BAD_ARGUMENT);

  uint32_t status = 99;
  EXPECT_EQ(kvArcGetTypeInfoEx(nullptr, &type, &status), 0u);
  EXPECT_EQ(type, ARC_TYPE_UNKNOWN);
  EXPECT_EQ(status, ARC_STATUS_BAD_ARGUMENT);

  EXPECT_EQ(kvArcGetTypeInfo("/nonexistent/archive.zip", &type), ARC_STATUS_FILE_ERROR);
  EXPECT_EQ(type, ARC_TYPE_UNKNOWN);
  ScratchDir dir;
  EXPECT_EQ(kvArcGetTypeInfo(dir.path().c_str(), &type), ARC_STATUS_FILE_ERROR) << "a directory";
}

TEST(Detect, PathLongerThanTheHandleHoldsIsRefused) {
  ScratchDir dir;
  std::string long_dir = dir.path().string();
  while (long_dir.size() < 250) long_dir += "/dddddddddddddddddddd";
  std::filesystem::create_directories(long_dir);
  const std::string path = long_dir + "/archive.zip";
  std::filesystem::copy_file(Fixture("detect/plain.zip"), path);
  ASSERT_GT(path.size(), 258u);
  uint32_t type = 0;
  EXPECT_EQ(kvArcGetTypeInfo(path.c_str(), &type), ARC_STATUS_FILE_ERROR);
  EXPECT_EQ(type, ARC_TYPE_UNKNOWN);
}

TEST(Detect, UueWhoseTailLacksEndUnderTxtName) {
  ScratchDir dir;
  const std::string path = CopyFixture("detect/noend.txt", dir, "message.txt");
  uint32_t type = 0;
  EXPECT_EQ(kvArcGetTypeInfo(path.c_str(), &type), ARC_STATUS_FILE_ERROR);
  EXPECT_EQ(type, ARC_TYPE_UNKNOWN);
}

}  // namespace
}  // namespace kvarc::testing
