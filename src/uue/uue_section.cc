#include "uue/uue_section.h"

#include <cstring>

namespace kvarc {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view CutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

std::optional<UueEncoding> UueBeginLine(std::string_view line) {
  line = CutLineEnd(line);
  UueEncoding encoding;
  size_t i;
  if (line.starts_with("begin-base64 ")) {
    encoding = UueEncoding::kBase64;
    i = 13;
  } else if (line.starts_with("begin ")) {
    encoding = UueEncoding::kUuencode;
    i = 6;
  } else {
    return std::nullopt;
  }
  // The mode in octal digits, a space, and a name that starts at once.
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i;
  if (i == digits || i + 1 >= line.size() || line[i] != ' ' || IsBlank(line[i + 1])) return std::nullopt;
  return encoding;
}

bool UueDataLine(std::string_view line, UueEncoding encoding) {
  line = CutLineEnd(line);
  if (line.empty()) return false;
  if (encoding == UueEncoding::kBase64) {
    for (const char c : line) {
      if (!IsBase64(c)) return false;
    }
    return line.size() >= 4;
  }
  // A count character, then at least the characters of the bytes counted
  // (the padding of the last group may be left out); every character from a
  // space to the grave accent.
  for (const char c : line) {
    if (c < ' ' || c > '`') return false;
  }
  const size_t count = static_cast<size_t>((line[0] - ' ') & 0x3F);
  if (count == 0) return false;
  return line.size() - 1 >= (count * 4 + 2) / 3;
}

std::optional<UueSection> UueFindSection(std::span<const uint8_t> text) {
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    const size_t line_end = end == std::string_view::npos ? all.size() : end;
    const std::string_view line = all.substr(at, line_end - at);
    if (end == std::string_view::npos) break;
    if (const auto encoding = UueBeginLine(line)) {
      const size_t next_end = all.find('\n', end + 1);
      const std::string_view next =
          all.substr(end + 1, (next_end == std::string_view::npos ? all.size() : next_end) - end - 1);
      if (UueDataLine(next, *encoding)) return UueSection{at, *encoding};
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace kvarc
