/*
 * Turns one scan item into text, either a JSON object or an indented tree line, each ended by a
 * newline. Both formatters append to a single string and share the number and outcome helpers, but
 * item text takes different routes: JSON strings are escaped so that the original bytes can be
 * recovered, tree text so that a terminal shows it harmlessly. Both escapers walk their input with
 * the same UTF-8 decoder, one sequence at a time. Nothing is kept between calls.
 */
#include "scan_report.h"


namespace kvarc::cli {
namespace {

// The length of the well-formed UTF-8 sequence at the start of s (RFC 3629
// section 4: no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
size_t Utf8Length(std::string_view s, uint32_t* code_point) {
  // Reads the first byte unchecked, so s must not be empty; both callers loop only while bytes
  // remain.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  size_t n;
  uint32_t cp, min;
  // C0 and C1 are left out because they could only start overlong forms; a stray continuation byte
  // (80 to BF) matches no branch either.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is rejected here, before the loop would read past
  // it.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  // The lead byte alone does not rule these out: E0 80 AF decodes to 0x2F, below min 0x800, and ED
  // A0 80 to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

// prefix, then value as digits hexadecimal digits.
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits, bool upper) {
  const char* const hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += prefix;
  // Highest digit first: 0x1B with two digits takes shift 4 for "1", then shift 0 for "B".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xFu];
}

void AppendUnsigned(std::string& out, uint64_t value) {
  out += std::to_string(value);
}

// Starts with a comma, so a first field must already be in out; name is written unescaped and has
// to be plain text.
void AppendField(std::string& out, const char* name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void AppendStringField(std::string& out, const char* name, std::string_view value) {
  AppendField(out, name);
  out += '"';
  AppendJsonString(out, value);
  out += '"';
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kWarning:
      return "warning";
    case Outcome::kCorrupt:
      return "corrupt";
    case Outcome::kEncrypted:
      return "encrypted";
    case Outcome::kUnsupported:
      return "unsupported";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kLimited:
      return "limited";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "failed";
}

// Adds no surrounding quotes; the caller writes them.
void AppendJsonString(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Length(bytes, &cp);
    if (n == 0) {
      AppendHex(out, "\\udc", static_cast<unsigned char>(bytes[0]), 2, false);
      n = 1;
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20) {
      AppendHex(out, "\\u", cp, 4, false);
    } else {
      out.append(bytes.data(), n);
    }
    bytes.remove_prefix(n);
  }
}

void AppendPrintable(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Length(bytes, &cp);
    // C0 and C1 controls and DEL could steer a terminal; a name from an
    // archive must not.
    const bool control = n != 0 && (cp < 0x20 || (cp >= 0x7F && cp < 0xA0));
    // A control is shown byte by byte as encoded, so U+0085 becomes \xC2\x85. Newlines are escaped
    // too, which keeps an item on one line.
    if (n == 0 || control) {
      const size_t shown = n == 0 ? 1 : n;
      for (size_t i = 0; i < shown; ++i) AppendHex(out, "\\x", static_cast<unsigned char>(bytes[i]), 2, true);
      n = shown;
    } else {
      out.append(bytes.data(), n);
    }
    bytes.remove_prefix(n);
  }
}

std::string FormatJson(const ScanItem& item) {
  std::string out = "{\"path\":\"";
  AppendJsonString(out, item.path);
  out += '"';
  AppendField(out, "depth");
  AppendUnsigned(out, static_cast<uint64_t>(item.depth));
  AppendStringField(out, "kind", item.kind);
  AppendField(out, "type");
  // Type and size are written as null when unset, so these keys are present in every object; the
  // optional fields further down are left out instead.
  if (item.type) {
    AppendUnsigned(out, *item.type);
  } else {
    out += "null";
  }
  AppendStringField(out, "status", OutcomeName(item.outcome));
  AppendField(out, "code");
  AppendUnsigned(out, item.code);
  AppendField(out, "size");
  if (item.size) {
    AppendUnsigned(out, *item.size);
  } else {
    out += "null";
  }
  if (item.entries) {
    AppendField(out, "entries");
    AppendUnsigned(out, *item.entries);
  }
  if (item.operation) AppendStringField(out, "operation", item.operation);
  if (item.limit) AppendStringField(out, "limit", item.limit);
  if (!item.message.empty()) AppendStringField(out, "message", item.message);
  if (!item.kept.empty()) AppendStringField(out, "kept", item.kept);
  out += "}\n";
  return out;
}

std::string FormatTree(const ScanItem& item) {
  std::string out(static_cast<size_t>(item.depth) * 2, ' ');
  AppendPrintable(out, item.name);
  out += "  ";
  out += item.kind;
  // A plain file's type only says that detection found no archive, so the number is dropped.
  if (item.type && item.kind != "file") {
    out += ' ';
    AppendUnsigned(out, *item.type);
  }
  out += "  ";
  if (item.size) {
    AppendUnsigned(out, *item.size);
    out += " bytes";
  } else {
    out += '-';
  }
  out += "  ";
  out += OutcomeName(item.outcome);
  if (item.entries) {
    out += ", ";
    AppendUnsigned(out, *item.entries);
    out += *item.entries == 1 ? " entry" : " entries";
  }
  // An ok item's message, such as the one for a link not followed, appears in the JSON form only.
  if (item.outcome != Outcome::kOk) {
    out += ": ";
    if (item.limit) {
      out += item.limit;
      out += " limit";
    } else if (item.operation) {
      out += item.operation;
      // Code 0 means no library status applies, as when a directory could not be kept.
      if (item.code != 0) {
        out += " status ";
        AppendUnsigned(out, item.code);
      }
    }
    if (!item.message.empty()) {
      out += " (";
      AppendPrintable(out, item.message);
      out += ')';
    }
  }
  // Outside the outcome check, since a damaged or failed entry can still have been kept.
  if (!item.kept.empty()) {
    out += "  -> ";
    AppendPrintable(out, item.kept);
  }
  out += '\n';
  return out;
}

}  // namespace kvarc::cli
