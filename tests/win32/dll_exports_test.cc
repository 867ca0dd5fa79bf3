// kvarc.dll as a host finds it: exactly the fourteen functions, under their
// undecorated names, and nothing under the names the compiler gives
// __stdcall functions.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/kvarc_api.h"
#include "win32/pe_tables.h"

namespace kvarc::testing {
namespace {

// Checks the export table from two sides. The first test compares the complete sorted name list
// and the function count with the expected ones; the second looks up each function singly, so that
// a failure shows which spelling is missing or present.
TEST(DllExports, ExactlyTheFourteenFunctionsUndecorated) {
  const HMODULE dll = LoadLibraryA(KVARC_LIBRARY);
  ASSERT_TRUE(dll) << "cannot load " << KVARC_LIBRARY;
  DWORD functions = 0;
  std::vector<std::string> names = ExportedNames(dll, &functions);
  std::vector<std::string> expected(std::begin(kKvArcNames), std::end(kKvArcNames));
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // ExportedNames takes this count from NumberOfFunctions, which spans the ordinal range, so a gap
  // in the ordinals raises it just as a nameless function does.
  EXPECT_EQ(functions, kKvArcFunctions) << "no function is exported by ordinal alone";
  std::string error;
  EXPECT_TRUE(LoadKvArc(KVARC_LIBRARY, &error)) << error;
}

TEST(DllExports, NoDecoratedNames) {
  const struct {
    const char* name;
    // Four bytes for each argument, as 32-bit __stdcall counts them: kvArcOpenArch takes three,
    // hence 12.
    int argument_bytes;
  } functions[] = {{"kvArcGetTypeInfo", 8},  {"kvArcGetTypeInfoEx", 12}, {"kvArcOpenArch", 12},
                   {"kvArcCloseArch", 4},    {"kvArcGetCompStatus", 4},  {"kvArcFindFirst", 8},
                   {"kvArcFindNext", 8},     {"kvArcExtract", 12},       {"kvArcExtract2File", 12},
                   {"kvArcDelete", 8},       {"kvArcReplace", 12},       {"kvArcSetWorkSpace", 8},
                   {"kvArcUseHPQueues", 12}, {"kvArcFlushHPQueues", 4}};
  ASSERT_EQ(std::size(functions), kKvArcFunctions);
  for (const auto& f : functions) {
    const std::string plain = f.name;
    const std::string stdcall = plain + "@" + std::to_string(f.argument_bytes);
    EXPECT_TRUE(FindExport(KVARC_LIBRARY, plain.c_str())) << plain;
    // For kvArcFindFirst these are kvArcFindFirst@8, _kvArcFindFirst@8 and _kvArcFindFirst.
    for (const std::string& decorated : {stdcall, "_" + stdcall, "_" + plain}) {
      EXPECT_FALSE(FindExport(KVARC_LIBRARY, decorated.c_str())) << decorated;
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
