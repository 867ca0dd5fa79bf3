// Names from archives on their way into the scan's output and the kept tree:
// any bytes must come back unchanged from the JSON string they become, must
// never reach a terminal as a control character, and must never give a tree
// component that could leave the tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keep_tree.h"
#include "scan_report.h"
#include "tools/json_line.h"

namespace {

// RFC 3629 section 4, written as its byte ranges.
bool WellFormedUtf8(std::string_view s) {
  size_t i = 0;
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (b <= 0x7F) n = 1;
    else if (b >= 0xC2 && b <= 0xDF && in(1, 0x80, 0xBF)) n = 2;
    else if (b == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) n = 3;
    else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) n = 3;
    else if (b == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) n = 3;
    else if (b == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) n = 4;
    else if (b >= 0xF1 && b <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) n = 4;
    else if (b == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) n = 4;
    else return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  std::string json = "{\"path\":\"";
  kvarc::cli::AppendJsonString(json, name);
  json += "\"}";
  for (const char c : json) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();  // JSON strings hold no raw controls
  }
  const auto parsed = kvarc::testing::ParseJsonObject(json);
  if (!parsed || parsed->at("path") != name) std::abort();

  std::string shown;
  kvarc::cli::AppendPrintable(shown, name);
  for (const char c : shown) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) std::abort();
  }
  if (!WellFormedUtf8(shown)) std::abort();

  for (const std::string& c : kvarc::cli::SafeComponents(name)) {
    if (c.empty() || c == "." || c == ".." || c.size() > 240) std::abort();
    if (c.find_first_of("/\\") != std::string::npos) std::abort();
  }
  return 0;
}
