// Helpers for the cabinet tests: files in memory behind the engine's
// callbacks (with a tracking allocator and failures on request), a builder of
// cabinets from explicit folders, blocks and file entries, and a notification
// callback that records a walk and extracts into memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cab/engine/cab_reader.h"
#include "cab/engine/cab_writer.h"
#include "support/test_support.h"

namespace kvarc::testing {

// ---- files in memory ---------------------------------------------------------

class MemoryFiles final : public CabCallbacks {
 public:
  ~MemoryFiles();

  void* Alloc(size_t size) noexcept override;
  void Free(void* block) noexcept override;
  int32_t Open(const char* path, int32_t flags, int32_t mode) noexcept override;
  int32_t Read(int32_t file, std::span<uint8_t> dest) noexcept override;
  int32_t Write(int32_t file, std::span<const uint8_t> bytes) noexcept override;
  int32_t Close(int32_t file) noexcept override;
  int64_t Seek(int32_t file, int64_t offset, int32_t origin) noexcept override;

  std::map<std::string, Bytes> files;
  // The allocation, open, read, write or seek of this number (1-based,
  // counted from now on; 0: none) fails, and so does every allocation while
  // max_live_blocks blocks are live.
  int fail_alloc_at = 0;
  int fail_open_at = 0;
  int fail_read_at = 0;
  int fail_write_at = 0;
  int fail_seek_at = 0;
  int max_live_blocks = std::numeric_limits<int>::max();
  int allocations = 0;
  int opens = 0;
  int reads = 0;
  int writes = 0;
  int seeks = 0;
  int live_blocks = 0;
  size_t live_bytes = 0;
  size_t peak_bytes = 0;
  size_t open_files() const { return open_.size(); }
  // The paths and flags of every open, in order.
  std::vector<std::pair<std::string, int32_t>> open_log;

 private:
  struct OpenFile {
    std::string path;
    int64_t position = 0;
    bool writable = false;
  };
  std::map<int32_t, OpenFile> open_;
  std::map<void*, size_t> blocks_;
  int32_t next_ = 3;
};

// ---- the writer's callbacks over the same files ----------------------------------

// Temporary names "tmp/xx<n>"; an open with the exclusive flag fails when the
// file exists. Failures on request, counted from now on like MemoryFiles'.
class MemoryWriterFiles final : public CabWriterCallbacks {
 public:
  explicit MemoryWriterFiles(MemoryFiles& f) : files(f) {}

  void* Alloc(size_t size) noexcept override { return files.Alloc(size); }
  void Free(void* block) noexcept override { files.Free(block); }
  int32_t Open(const char* path, int32_t flags, int32_t mode, int32_t& error) noexcept override;
  int32_t Read(int32_t file, std::span<uint8_t> dest, int32_t& error) noexcept override;
  int32_t Write(int32_t file, std::span<const uint8_t> bytes, int32_t& error) noexcept override;
  int32_t Close(int32_t file, int32_t& error) noexcept override;
  int64_t Seek(int32_t file, int64_t offset, int32_t origin, int32_t& error) noexcept override;
  int32_t Delete(const char* path, int32_t& error) noexcept override;
  bool TempName(std::span<char> name) noexcept override;
  int32_t FilePlaced(const CabSetParams& params, const char* name, uint32_t size, bool continued) noexcept override;

  MemoryFiles& files;
  static constexpr int32_t kErrorNumber = 28;  // what failed calls store
  // The call of each kind with this number (1-based, counted from the
  // creation on; 0: none) fails.
  int fail_open_at = 0, fail_read_at = 0, fail_write_at = 0, fail_close_at = 0, fail_seek_at = 0,
      fail_delete_at = 0, fail_temp_name_at = 0;
  bool temp_names_fail = false;  // every temporary name is refused
  int opens = 0, reads = 0, writes = 0, closes = 0, seeks = 0, deletes = 0, temp_names = 0;
  int32_t placed_answer = 0;
  // "NAME SIZE continued? CABINET" of every FilePlaced.
  std::vector<std::string> placed;
  // Temporary files that exist now.
  size_t temp_files() const;

 private:
  int next_temp_ = 0;
};

// The per-call callbacks: sources are "src/<path>" in the memory files, with
// fixed date, time and attributes; next cabinets are named by a policy.
struct TestProgress final : CabWriterProgress {
  explicit TestProgress(MemoryFiles& f) : files(f) {}
  int32_t NextCabinet(CabSetParams& next, uint32_t estimate) noexcept override;
  int32_t Status(CabStatusKind kind, uint32_t value1, uint32_t value2) noexcept override;
  int32_t OpenInfo(const char* path, uint16_t& date, uint16_t& time, uint16_t& attributes,
                   int32_t& error) noexcept override;

  MemoryFiles& files;
  uint16_t date = 0x5821;
  uint16_t time = 0x7A00;
  uint16_t attributes = 0x21;
  // Names the next cabinet "cab<number>.cab" on "disk<number>" by default.
  std::function<int32_t(CabSetParams&, uint32_t)> next_cabinet = [](CabSetParams& next, uint32_t) {
    std::snprintf(next.cabinet_name, sizeof next.cabinet_name, "cab%d.cab", next.cabinet_number);
    std::snprintf(next.disk_name, sizeof next.disk_name, "disk%d", next.cabinet_number);
    return 0;
  };
  // The answer to a status of this kind (by default 0); -1 at the n-th one.
  std::optional<std::pair<CabStatusKind, int>> abort_status_at;
  int32_t open_info_answer_error = 0;  // nonzero: OpenInfo fails with it
  std::vector<std::pair<CabStatusKind, std::pair<uint32_t, uint32_t>>> statuses;
  std::vector<uint32_t> estimates;  // of each NextCabinet
};

// ---- building cabinets ---------------------------------------------------------

struct TestBlock {
  Bytes bytes;            // the compressed bytes
  uint16_t uncompressed = 0;
  bool checksum = true;   // false: the stored checksum is 0
  bool corrupt_checksum = false;
  Bytes reserve;          // padded or cut to the cabinet's data reserve size
};

struct TestFolder {
  uint16_t type_word = 0;
  std::vector<TestBlock> blocks;
  Bytes reserve;
  std::optional<uint16_t> block_count;  // the count stated in the entry, when not the real one
};

struct TestFile {
  std::string name;
  uint32_t size = 0;
  uint32_t offset = 0;  // in the folder's uncompressed data
  uint16_t folder = 0;
  uint16_t date = 0x5821;  // 2024-01-01
  uint16_t time = 0x7A00;  // 15:16:00
  uint16_t attributes = 0x20;
};

struct TestCabinet {
  uint16_t version = 0x0103;
  uint16_t set_id = 0;
  uint16_t index = 0;
  bool reserve = false;
  Bytes header_reserve;
  uint8_t folder_reserve = 0;
  uint8_t data_reserve = 0;
  std::optional<std::pair<std::string, std::string>> previous;  // cabinet, disk
  std::optional<std::pair<std::string, std::string>> next;
  std::vector<TestFolder> folders;
  std::vector<TestFile> files;
  std::optional<uint16_t> folder_count;  // the count stated in the header, when not the real one

  // Adds a folder that holds the given files one after another, each block
  // yielding block_size bytes (the last one less). type_word 0 is stored, 1
  // MSZIP (block_size must then be 32768), 2 Quantum (the window bits in bits
  // 8-12). Answers the folder's index.
  uint16_t AddFolder(uint16_t type_word, const std::vector<std::pair<std::string, Bytes>>& contents,
                     uint32_t block_size = 32768);
};

Bytes BuildCabinet(const TestCabinet& cabinet);

// The checksum of the cabinet format's CFDATA, written here independently.
uint32_t TestChecksum(const Bytes& header_from_offset_4, const Bytes& data);

// One MSZIP block: "CK" and a raw deflate stream of data that may refer back
// into history (at most the last 32768 bytes count).
Bytes MszipBlock(std::span<const uint8_t> data, std::span<const uint8_t> history = {});
// "CK" in front of a hand-made deflate stream.
Bytes WithCk(std::span<const uint8_t> deflate);

// The contents tests/fixtures/make_fixtures.sh gives its sample files: text
// NAME LINES and binary NAME BYTES.
Bytes FixtureText(int lines);
Bytes FixtureBinary(size_t size);

// Deterministic contents.
Bytes PatternBytes(size_t size, uint32_t seed);
Bytes TextLike(size_t size, uint32_t seed);

// ---- reading what the writer made, independently of the reader -----------------

struct ParsedBlock {
  uint16_t compressed = 0;
  uint16_t uncompressed = 0;
  bool checksum_ok = false;  // the stored checksum is nonzero and matches
};

struct ParsedFolder {
  uint32_t first_block = 0;
  uint16_t block_count = 0;
  uint16_t type_word = 0;
  std::vector<ParsedBlock> blocks;
};

struct ParsedCabinet {
  bool ok = false;  // the signature, version, size and offsets are consistent
  std::string signature;
  uint32_t size = 0;
  uint16_t flags = 0;
  uint16_t set_id = 0;
  uint16_t index = 0;
  std::string previous_cabinet, previous_disk, next_cabinet, next_disk;
  std::vector<ParsedFolder> folders;
  std::vector<TestFile> files;
};

// Parses a cabinet without reserve fields.
ParsedCabinet ParseWrittenCabinet(const Bytes& bytes);

// Every file of a cabinet on disk, in list order, with its bytes, extracted by
// the reader engine over the library's file callbacks (one at a time, through
// a scratch file). Empty when the walk fails.
std::vector<std::pair<std::string, Bytes>> ReadCabinetFiles(const std::string& path);

// ---- walking ---------------------------------------------------------------------

// A reader over a set of files in memory, destroyed (and checked for leaks)
// at the end.
struct Engine {
  Engine() : reader(CabReaderCreate(files, 1, error)) {}
  ~Engine() {
    EXPECT_TRUE(CabReaderDestroy(reader));
    EXPECT_EQ(files.live_blocks, 0) << "blocks left after destroy";
  }
  MemoryFiles files;
  CabError error;
  CabReader* reader;
};


// Records a walk and answers the engine by a policy. Files accepted are
// written to "out/<name>" in the memory files; the close event records them.
struct WalkRecorder {
  explicit WalkRecorder(MemoryFiles& f) : files(f) {}

  MemoryFiles& files;
  // Which files to accept (default: all).
  std::function<bool(const std::string& name)> accept = [](const std::string&) { return true; };
  std::optional<int32_t> copy_answer;  // answered instead of an output handle
  // The answer to kNextCabinet (0: follow, -1: stop); it may rewrite the texts.
  std::function<int32_t(CabNotification&)> next_cabinet = [](CabNotification&) { return -1; };
  std::function<int32_t(CabNotification&)> enumerate = [](CabNotification&) { return 0; };
  int32_t close_answer = 1;
  int32_t partial_answer = 0;
  int32_t cabinet_info_answer = 0;

  std::vector<std::string> events;  // "info", "partial NAME", "copy NAME", "close NAME", "next", "enum"
  std::map<std::string, Bytes> extracted;
  std::vector<CabNotification> closes;       // the record as the close events saw it
  std::vector<int32_t> next_cabinet_errors;  // the error field of each kNextCabinet

  // Runs one walk of path + name with this recorder as the context.
  bool Walk(CabReader& reader, const char* name, const char* path = "", uint32_t flags = 0,
            CabBlockHookFn hook = nullptr);
  static int32_t Notify(CabNotify event, CabNotification& n);
};

}  // namespace kvarc::testing
