// Encoded sections of a text: a begin line as uuencode writes it ("begin"
// or "begin-base64", a space, the mode in octal digits, a space and the
// name) at the start of a line, followed by a line of encoded data; a begin
// line quoted in prose, with no data after it, is no section. Wide reading
// (include/kvarc_ext.h) finds a section this way wherever it stands in the
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kvarc {

enum class UueEncoding { kUuencode, kBase64 };

// The encoding a begin line announces (its line end cut or not), or nothing
// for a line that is not one.
std::optional<UueEncoding> UueBeginLine(std::string_view line);

// Whether a line (its line end cut or not) holds encoded data of the kind.
bool UueDataLine(std::string_view line, UueEncoding encoding);

struct UueSection {
  size_t offset;  // of the begin line's first byte
  UueEncoding encoding;
};
// The first section in text whose begin line is followed by a data line.
std::optional<UueSection> UueFindSection(std::span<const uint8_t> text);

}  // namespace kvarc
