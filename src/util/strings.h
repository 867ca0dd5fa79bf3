// Byte strings as the records shared with hosts hold them: fixed buffers of
// 260 bytes that keep at most 258 characters and a terminating zero, names
// lower-cased (ASCII letters only) and compared without regard to case.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace kvarc {

inline constexpr size_t kMaxNameChars = 258;

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Copies at most max_chars characters (and never more than the buffer holds)
// and terminates the copy. Answers the number of characters copied.
template <size_t N>
size_t CopyBounded(char (&dst)[N], std::string_view src, size_t max_chars = kMaxNameChars) {
  static_assert(N > 0);
  size_t n = src.size();
  if (n > max_chars) n = max_chars;
  if (n > N - 1) n = N - 1;
  if (n) std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
  return n;
}

// The text of a fixed buffer, up to its terminating zero or its end.
template <size_t N>
std::string_view BufferText(const char (&buf)[N]) {
  return std::string_view(buf, strnlen(buf, N));
}

inline void LowerAsciiInPlace(char* s) {
  for (; *s; ++s) *s = LowerAscii(*s);
}
inline std::string LowerAsciiCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Order of names compared without regard to case (ASCII letters folded to capitals).
inline int CompareIgnoreCase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
    const auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace kvarc
