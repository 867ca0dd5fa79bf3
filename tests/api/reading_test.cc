// The reading setting of include/kvarc_ext.h: kept per handle from before the
// open until the close, and strict detection through it is kvarc.h's.
#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
}  // namespace kvarc::testing
