// What a host does with an archive, through the library's C interface held
// as function pointers (kvarc_api.h): detect, open, list, extract every entry
// one call at a time, delete or replace one. The same runner serves the Linux
// build (libkvarc.so) and the Windows build (kvarc.dll under wine), so their
// results can be compared case for case and byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/kvarc_api.h"
#include "support/test_support.h"

namespace kvarc::testing {

// The library the test program was built for (KVARC_LIBRARY), loaded once;
// a program that cannot load it stops.
const KvArcApi& TheLibrary();

// A zero-filled handle that closes itself.
class ApiHandle {
 public:
  explicit ApiHandle(const KvArcApi& api);
  ~ApiHandle();
  ApiHandle(const ApiHandle&) = delete;
  ApiHandle& operator=(const ApiHandle&) = delete;
  ArcHandle* get() { return &h_; }
  ArcHandle* operator->() { return &h_; }

 private:
  const KvArcApi& api_;
  ArcHandle h_;
};

struct Listing {
  uint32_t detect_status = 0;
  uint32_t detect_type = 0;
  uint32_t open_result = 0;
  uint32_t open_status = 0;
  uint32_t read_only = 0;
  std::vector<std::string> names;
  uint32_t end_status = 0;  // what find-first or find-next answered last
};

// Detects and opens path, lists every entry, closes.
Listing ListThrough(const KvArcApi& api, const std::string& path);

struct Extraction {
  uint32_t result = 0;
  uint32_t status = 0;
  // What the extraction wrote into its (fresh, empty) directory.
  std::vector<std::pair<std::string, Bytes>> files;
};

// Opens path, lists it, and extracts each of names into a fresh directory
// under scratch, one call each, as a host does after listing.
std::vector<Extraction> ExtractThrough(const KvArcApi& api, const std::string& path,
                                       const std::vector<std::string>& names, const std::filesystem::path& scratch);

struct Change {
  uint32_t result = 0;
  uint32_t status = 0;
  Listing after;  // the archive opened again and listed
};

// The data every replacement puts in.
Bytes ReplacementData();

// Opens path (with a work directory under scratch), lists it, and deletes
// entry, or replaces its data with source when source is not empty.
Change ChangeThrough(const KvArcApi& api, const std::string& path, const std::string& entry,
                     const std::string& source, const std::filesystem::path& scratch);

// A copy of file under its own name, in a fresh directory under scratch,
// that whoever runs the test may write, whoever owns the original: what the
// library makes of it depends on the file alone.
std::filesystem::path WritableCopy(const std::filesystem::path& file, const std::filesystem::path& scratch);

// Everything a host sees of one file, as text: detection, the open, the
// listing, every entry extracted (names, sizes and SHA-256 of what was
// written), and the first entry deleted and replaced. All of it on copies
// that whoever runs it may write. label names the file in the text.
std::string Transcript(const KvArcApi& api, const std::filesystem::path& file, const std::string& label,
                       const std::filesystem::path& scratch);

// The files Transcript covers, by label: every file under the fixture
// directory, then every file of the shared corpus when it is present.
std::vector<std::pair<std::string, std::filesystem::path>> TranscriptFiles();

}  // namespace kvarc::testing
