// One item of a scan and its two written forms: a line of the readable tree
// and a JSON object on one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvarc::cli {

// What became of an item. Every outcome but kOk makes the scan exit 1.
enum class Outcome {
  kOk,           // classified, and for an archive opened and listed
  kWarning,      // extracted and scanned, with a warning (ZIP 12 where the directory was worked around)
  kCorrupt,      // the data is damaged (ArcStatus 9; a ZIP listing that ended with 12)
  kEncrypted,    // ArcStatus 7
  kUnsupported,  // ArcStatus 6: a method or archive type the library does not decode
  kFailed,       // any other failure: unreadable, unwritable, out of memory, ...
  kLimited,      // a limit of the scan stopped it (depth, files, bytes)
};
inline constexpr int kOutcomes = 7;

const char* OutcomeName(Outcome outcome);

struct ScanItem {
  std::string path;  // the path through the nesting: "outer.zip//docs/inner.lzh//readme.txt"
  std::string name;  // the last part of it: the input's path at depth 0, else the entry name
  int depth = 0;
  std::string kind;             // an archive kind, "file", "directory", "link", "special", "unknown"
  std::optional<uint32_t> type;  // the ArcType detection gave, when the item was classified
  Outcome outcome = Outcome::kOk;
  uint32_t code = 0;              // the ArcStatus of the operation that failed or warned, else 0
  std::optional<uint64_t> size;   // bytes of the file (or the extracted entry)
  std::optional<uint64_t> entries;  // archives: the entries listed (and taken)
  const char* operation = nullptr;  // what failed or warned: "read", "detect", "open", "list", "extract", "keep"
  const char* limit = nullptr;      // what stopped it: "depth", "files", "bytes"
  std::string message;              // what it means, for items that are not ok
  std::string kept;                 // --extract: where the item's file was kept
};

// {"path":...,"depth":...,"kind":...,"type":...,"status":...,"code":...,"size":...} and, when
// they apply, "entries", "operation", "limit", "message", "kept"; with "\n".
std::string FormatJson(const ScanItem& item);

// The item as a line of the tree: indented by depth, its name, kind and type, size and outcome;
// with "\n". Control characters and bytes that are not UTF-8 are shown as \xHH.
std::string FormatTree(const ScanItem& item);

// JSON string contents for bytes: UTF-8 passes, other bytes become \udc80 to \udcff (what
// Python's "surrogateescape" decodes back to the same bytes).
void AppendJsonString(std::string& out, std::string_view bytes);

// Text safe to show on a terminal: control characters and bytes that are not UTF-8 as \xHH.
void AppendPrintable(std::string& out, std::string_view bytes);

}  // namespace kvarc::cli
