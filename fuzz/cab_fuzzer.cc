// The cabinet reading path: open, list, and extract every listed entry (and
// one name that is not listed) through the library's interface, so that the
// reader engine and every decoder are reachable; then every entry again in
// reverse order, which makes the reader start folders again. Each extraction
// by the handle that keeps what it learned must give what a fresh handle
// gives. Inputs of odd length are read wide, which follows a folder into the
// next cabinet a set names when it stands beside the input (the input itself,
// named in any case). Nothing may be written outside the output directory.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "kvarc.h"
#include "kvarc_ext.h"

namespace {

struct Outcome {
  uint32_t status;
  std::string bytes;
  bool operator==(const Outcome&) const = default;
};

Outcome ExtractTo(ArcHandle& h, const std::string& name, const std::string& target) {
  ArcFindData find{};
  find.entry_name = name.c_str();
  const uint32_t ok = kvArcExtract2File(&h, &find, target.c_str());
  if (h.activity != ARC_ACTIVITY_IDLE || ok != (h.status == ARC_STATUS_OK ? 1u : 0u)) __builtin_trap();
  Outcome out{h.status, {}};
  if (ok) {
    std::ifstream in(target, std::ios::binary);
    out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(target.c_str());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& out = kvarc::fuzz::OutputDirectory();
  const std::string path = kvarc::fuzz::WriteInput(data, size, "input.cab");
  const bool wide = size % 2 == 1;
  ArcHandle h;
  std::memset(&h, 0, sizeof h);
  if (wide) kvArcExtSetReading(&h, KVARC_READ_WIDE);
  if (kvArcOpenArch(&h, 1, path.c_str())) {
    std::vector<std::string> names;
    ArcFindData find{};
    for (uint32_t r = kvArcFindFirst(&h, &find); r == ARC_STATUS_OK && names.size() < 16;
         r = kvArcFindNext(&h, &find)) {
      names.emplace_back(find.entry_name);
    }
    names.emplace_back("not-listed");
    const size_t listed = names.size();
    for (size_t i = listed; i-- > 0;) names.push_back(names[i]);
    for (const std::string& name : names) {
      const Outcome warm = ExtractTo(h, name, out + "/warm");
      ArcHandle fresh;
      std::memset(&fresh, 0, sizeof fresh);
      if (wide) kvArcExtSetReading(&fresh, KVARC_READ_WIDE);
      if (!kvArcOpenArch(&fresh, 1, path.c_str())) __builtin_trap();
      const Outcome expected = ExtractTo(fresh, name, out + "/fresh");
      kvArcCloseArch(&fresh);
      if (!(warm == expected)) __builtin_trap();
    }
  }
  kvArcCloseArch(&h);
  kvarc::fuzz::CheckOutputsAndClear("input.cab");
  return 0;
}
