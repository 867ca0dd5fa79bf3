/*
 * Runs an archive library through its table of function pointers and turns what comes back into
 * plain records and text that can be compared between builds. Listing, extraction and change each
 * open a handle of their own, so nothing carries over between them except the files on disk.
 * Transcript chains them: it copies the file, lists the copy, extracts a sample of the names, then
 * deletes and replaces the first entry on further copies. Output goes into numbered directories
 * under the caller's scratch path, and directory contents are sorted so that equal results give
 * equal text.
 */
#include "e2e/e2e_runner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// A fresh directory under scratch for one step.
fs::path FreshDirectory(const fs::path& scratch) {
  // Shared by all callers in the process, so numbers keep rising even when the scratch path
  // changes; it is not synchronised between threads.
  static unsigned counter = 0;
  for (;;) {
    fs::path dir = scratch / ("step" + std::to_string(++counter));
    std::error_code ec;
    // False without an error means the directory already exists: the loop then tries the next
    // number, so the caller gets an empty directory.
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  }
}

// A file's name as the library's byte strings hold it: in the system code
// page, which is how the library named it (CreateFileA) on Windows.
std::string NameOf(const fs::path& path) {
#if defined(_WIN32)
  const std::wstring wide = path.filename().wstring();
  // The first call measures and the second fills. The length is passed explicitly, so n counts no
  // terminating zero and the string ends up without one.
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string name(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), name.data(), n, nullptr, nullptr);
  return name;
#else
  return path.filename().string();
#endif
}

std::vector<std::pair<std::string, Bytes>> FilesIn(const fs::path& dir) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    // A subdirectory is recorded by name with no bytes and is not descended into, so here it looks
    // like an empty file.
    files.emplace_back(NameOf(e.path()), e.is_regular_file() ? ReadFile(e.path()) : Bytes());
  }
  // Directory iteration has no specified order; sorting by name makes results comparable between
  // systems.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> ListOpen(const KvArcApi& api, ArcHandle* h, uint32_t* end_status) {
  std::vector<std::string> names;
  ArcFindData find{};
  uint32_t r = api.FindFirst(h, &find);
  // Ends at the first status other than OK, or at an entry without a name; in the second case the
  // end status reported is still OK.
  while (r == ARC_STATUS_OK && find.entry_name) {
    names.emplace_back(find.entry_name);
    r = api.FindNext(h, &find);
  }
  *end_status = r;
  return names;
}

// Names as text: printable ASCII as it is, other bytes as \xHH.
std::string Shown(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The backslash is escaped too, so an \x in the output always starts an escape: docs\a becomes
    // docs\x5Ca. Line breaks are escaped as well, which keeps each name on one line.
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    }
  }
  return out;
}

std::string Numbers(uint32_t result, uint32_t status) {
  return std::to_string(result) + " status " + std::to_string(status);
}

void AppendListing(std::string& out, const char* indent, const Listing& l) {
  out += indent + ("detect " + std::to_string(l.detect_status) + " type " + std::to_string(l.detect_type)) + "\n";
  out += indent + ("open " + Numbers(l.open_result, l.open_status)) + " read-only " + std::to_string(l.read_only) +
         "\n";
  out += indent + ("list " + std::to_string(l.names.size()) + " end " + std::to_string(l.end_status)) + "\n";
  for (const std::string& n : l.names) out += std::string(indent) + "  " + Shown(n) + "\n";
}

// The one component of an entry's name that names its output: after the
// last separator, drive prefixes dropped.
std::string_view OutputComponent(std::string_view name) {
  // For example, "sub\C:a.txt" is first cut to "C:a.txt" and then to "a.txt"; a name that ends in
  // a separator gives an empty component.
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  while (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  return name;
}

// Whether Windows takes a name as a plain file's: no control characters,
// none of <>:"/\|?*, no final dot or space, no device name (CON, NUL,
// COM1 ...) with or without an extension. The Windows build refuses to
// write under any other name, the Linux build writes it.
bool IsWindowsFileName(std::string_view name) {
  for (const char c : name) {
    // The cast keeps bytes from 0x80 up from counting as negative where char is signed. Testing
    // for control characters first also stops a zero byte, which strchr would find at the end of
    // its list.
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"/\\|?*", c)) return false;
  }
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  // Cut at the first dot, not the last: "nul.tar.gz" gives "NUL", and "con .txt" gives "CON" once
  // the trailing space is dropped.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}) {
    if (base == device) return false;
  }
  // The digits 1 to 9 count, and so do superscript 1, 2 and 3 as Latin-1 bytes. COM0 and the
  // five-character COM10 are ordinary names.
  const bool numbered = base.size() == 4 && ((base[3] >= '1' && base[3] <= '9') || base[3] == '\xB9' ||
                                             base[3] == '\xB2' || base[3] == '\xB3');
  return !(numbered && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0));
}

void AppendExtraction(std::string& out, const char* indent, const std::string& name, const Extraction& x) {
  const std::string_view component = OutputComponent(name);
  // Linux writes the fixed line for every such name, Windows when the extraction failed and left
  // no files, so the two transcripts agree. Had Windows written something, its numbers would
  // appear and the texts would differ. Empty, "." and ".." components skip this and show their
  // real result.
  if (component != "." && component != ".." && !component.empty() && !IsWindowsFileName(component) &&
#if defined(_WIN32)
      x.result == 0 && x.files.empty()
#else
      true
#endif
  ) {
    out += std::string(indent) + "extract " + Shown(name) + ": a name Windows does not take\n";
    return;
  }
  out += std::string(indent) + "extract " + Shown(name) + ": " + Numbers(x.result, x.status) + "\n";
  for (const auto& [file, bytes] : x.files) {
    out += std::string(indent) + "  " + Shown(file) + " " + std::to_string(bytes.size()) + " " +
           Sha256Hex(bytes) + "\n";
  }
}

// Hosts list an archive with thousands of entries and extract them all;
// the transcript takes a sample that stays quick under an emulator too.
constexpr size_t kMaxTranscriptExtractions = 48;

}  // namespace

const KvArcApi& TheLibrary() {
  static const KvArcApi api = [] {
    std::string error;
    const auto loaded = LoadKvArc(KVARC_LIBRARY, &error);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return *loaded;
  }();
  return api;
}

// Keeps a reference to the table, which must outlive the handle because the destructor calls
// through it. CloseArch runs whether or not an open succeeded.
ApiHandle::ApiHandle(const KvArcApi& api) : api_(api) { std::memset(&h_, 0, sizeof h_); }
ApiHandle::~ApiHandle() { api_.CloseArch(&h_); }

Listing ListThrough(const KvArcApi& api, const std::string& path) {
  Listing l;
  l.detect_status = api.GetTypeInfo(path.c_str(), &l.detect_type);
  ApiHandle h(api);
  l.open_result = api.OpenArch(h.get(), 1, path.c_str());
  // Read before the listing starts, so it is the status the open left behind.
  l.open_status = api.GetCompStatus(h.get());
  l.read_only = h->read_only;
  if (l.open_result) l.names = ListOpen(api, h.get(), &l.end_status);
  return l;
}

std::vector<Extraction> ExtractThrough(const KvArcApi& api, const std::string& path,
                                       const std::vector<std::string>& names, const fs::path& scratch) {
  std::vector<Extraction> out;
  ApiHandle h(api);
  // A failed open gives an empty vector rather than one failed record per name, so callers check
  // the size before indexing.
  if (!api.OpenArch(h.get(), 1, path.c_str())) return out;
  uint32_t end = 0;
  ListOpen(api, h.get(), &end);
  for (const std::string& name : names) {
    const fs::path dir = FreshDirectory(scratch);
    // The name is the one field filled in; it points into names, which outlives the call.
    ArcFindData find{};
    find.entry_name = name.c_str();
    Extraction x;
    x.result = api.Extract(h.get(), &find, dir.string().c_str());
    x.status = api.GetCompStatus(h.get());
    x.files = FilesIn(dir);
    out.push_back(std::move(x));
  }
  return out;
}

Bytes ReplacementData() {
  std::string text;
  // Ten lines of 49 bytes and thirty of 50 make 1990 bytes, the same on each call.
  for (int i = 0; i < 40; ++i) text += "replacement data of the end-to-end cases, line " + std::to_string(i) + "\n";
  return ToBytes(text);
}

Change ChangeThrough(const KvArcApi& api, const std::string& path, const std::string& entry,
                     const std::string& source, const fs::path& scratch) {
  Change c;
  {
    // The inner block closes the handle before the archive is opened again below, so the second
    // listing starts from a handle of its own.
    ApiHandle h(api);
    api.SetWorkSpace(h.get(), FreshDirectory(scratch).string().c_str());
    if (api.OpenArch(h.get(), 1, path.c_str())) {
      uint32_t end = 0;
      ListOpen(api, h.get(), &end);
      ArcFindData find{};
      find.entry_name = entry.c_str();
      c.result = source.empty() ? api.Delete(h.get(), &find) : api.Replace(h.get(), &find, source.c_str());
    }
    // Read even when the open failed: result then stays 0 and status tells how the open went.
    c.status = api.GetCompStatus(h.get());
  }
  c.after = ListThrough(api, path);
  return c;
}

fs::path WritableCopy(const fs::path& file, const fs::path& scratch) {
  const fs::path copy = FreshDirectory(scratch) / file.filename();
  fs::copy_file(file, copy);
  // The copy takes over the original's permissions, so one made from a read-only file would be
  // read-only too without this.
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  return copy;
}

std::string Transcript(const KvArcApi& api, const fs::path& original, const std::string& label,
                       const fs::path& scratch) {
  // The label is the one line that starts in the first column. Whoever splits a transcript into
  // sections relies on everything below it being indented.
  std::string out = label + "\n";
  const fs::path file = WritableCopy(original, scratch);
  const Listing l = ListThrough(api, file.string());
  AppendListing(out, "  ", l);
  if (!l.open_result) return out;
  std::vector<std::string> sample = l.names;
  if (sample.size() > kMaxTranscriptExtractions) sample.resize(kMaxTranscriptExtractions);
  const auto extracted = ExtractThrough(api, file.string(), sample, scratch);
  // Extractions come back in the order of the names, so index i pairs the two; if the second open
  // failed, there are none and the loop adds nothing.
  for (size_t i = 0; i < extracted.size(); ++i) AppendExtraction(out, "  ", sample[i], extracted[i]);
  if (l.names.empty()) return out;
  // Changes, on copies under the file's own name.
  const std::string& first = l.names.front();
  const fs::path source = FreshDirectory(scratch) / "replacement.txt";
  WriteFile(source, ReplacementData());
  // Each change gets a fresh copy, so the replacement does not see the deletion. The order is
  // fixed because it is part of the text.
  for (const bool replace : {false, true}) {
    const fs::path copy = WritableCopy(file, scratch);
    const Change c = ChangeThrough(api, copy.string(), first, replace ? source.string() : std::string(), scratch);
    out += std::string("  ") + (replace ? "replace " : "delete ") + Shown(first) + ": " +
           Numbers(c.result, c.status) + "\n";
    AppendListing(out, "    ", c.after);
    // The new data is read back when the replacement succeeded and the archive opens again; a
    // refused replacement shows just its numbers and the listing.
    if (replace && c.after.open_result && c.result) {
      const auto x = ExtractThrough(api, copy.string(), {first}, scratch);
      if (!x.empty()) AppendExtraction(out, "    ", first, x.front());
    }
  }
  return out;
}

std::vector<std::pair<std::string, fs::path>> TranscriptFiles() {
  std::vector<std::pair<std::string, fs::path>> files;
  auto add_tree = [&](const fs::path& root, const std::string& prefix) {
    std::vector<std::pair<std::string, fs::path>> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      // The generic form uses forward slashes on both systems, so a file has the same label in
      // either build's transcript.
      found.emplace_back(prefix + fs::relative(e.path(), root).generic_string(), e.path());
    }
    // Sorted within each tree, so fixtures stay ahead of the corpus whatever the names are.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  };
  add_tree(Fixture(""), "fixtures/");
  if (const fs::path corpus = CorpusDir(); !corpus.empty()) add_tree(corpus, "corpus/");
  return files;
}

}  // namespace kvarc::testing
