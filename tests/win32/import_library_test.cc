// A host that links the import library and calls the header's declarations
// (no KVARC_STATIC: they are __declspec(dllimport) and __stdcall): it links,
// it imports each function from kvarc.dll by its undecorated name, and the
// calls work.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e/kvarc_api.h"
#include "kvarc.h"
#include "support/test_support.h"
#include "win32/pe_tables.h"

namespace kvarc::testing {
namespace {

TEST(ImportLibrary, TheHeadersDeclarationsCallTheDll) {
  EXPECT_EQ(kvArcGetCompStatus(nullptr), 0xFFFFFFFFu);
  uint32_t type = 0;
  const std::string zip = Fixture("detect/plain.zip");
  EXPECT_EQ(kvArcGetTypeInfo(zip.c_str(), &type), static_cast<uint32_t>(ARC_STATUS_OK));
  EXPECT_EQ(type, static_cast<uint32_t>(ARC_TYPE_ZIP));
  ArcHandle h;
  std::memset(&h, 0, sizeof h);
  ASSERT_EQ(kvArcOpenArch(&h, 1, zip.c_str()), 1u);
  std::vector<std::string> names;
  ArcFindData find{};
  for (uint32_t r = kvArcFindFirst(&h, &find); r == ARC_STATUS_OK; r = kvArcFindNext(&h, &find)) {
    names.emplace_back(find.entry_name);
  }
  kvArcCloseArch(&h);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "data.bin"}));
}

TEST(ImportLibrary, ImportsByTheUndecoratedNames) {
  const std::vector<std::string> imported = ImportedNames(GetModuleHandleA(nullptr), "kvarc.dll");
  EXPECT_FALSE(imported.empty());
  for (const std::string& name : imported) {
    EXPECT_NE(std::find(std::begin(kKvArcNames), std::end(kKvArcNames), name), std::end(kKvArcNames)) << name;
  }
}

}  // namespace
}  // namespace kvarc::testing
