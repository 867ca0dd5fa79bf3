// One line of `kvarc scan --json` read back: a flat object of strings,
// numbers and null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kvarc::testing {

// One line of `kvarc scan --json`: a flat object of strings, numbers and
// null. String values come back as the bytes they stand for (\udcXX escapes
// give the byte XX); numbers as their digits; null as "null".
inline std::optional<std::map<std::string, std::string>> ParseJsonObject(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
  };
  auto hex4 = [&](uint32_t* v) {
    if (i + 4 > s.size()) return false;
    *v = static_cast<uint32_t>(std::stoul(std::string(s.substr(i, 4)), nullptr, 16));
    i += 4;
    return true;
  };
  auto str = [&](std::string* value) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] != '\\') {
        *value += s[i++];
        continue;
      }
      if (++i >= s.size()) return false;
      const char e = s[i++];
      uint32_t cp = 0;
      switch (e) {
        case 'n': *value += '\n'; break;
        case 't': *value += '\t'; break;
        case '"': case '\\': case '/': *value += e; break;
        case 'u':
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC80 && cp <= 0xDCFF) {
            *value += static_cast<char>(cp - 0xDC00);
          } else if (cp < 0x80) {
            *value += static_cast<char>(cp);
          } else if (cp < 0x800) {
            *value += static_cast<char>(0xC0 | (cp >> 6));
            *value += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            *value += static_cast<char>(0xE0 | (cp >> 12));
            *value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *value += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        default: return false;
      }
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  ws();
  if (i >= s.size() || s[i++] != '{') return std::nullopt;
  for (;;) {
    ws();
    std::string key, value;
    if (!str(&key)) return std::nullopt;
    ws();
    if (i >= s.size() || s[i++] != ':') return std::nullopt;
    ws();
    if (i < s.size() && s[i] == '"') {
      if (!str(&value)) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}') value += s[i++];
      if (value != "null" && (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)) {
        return std::nullopt;
      }
    }
    if (!out.emplace(key, value).second) return std::nullopt;
    ws();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    return std::nullopt;
  }
  return out;
}

}  // namespace kvarc::testing
