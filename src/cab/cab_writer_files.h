// The writer engine's callbacks as the library gives them: memory from the
// process heap, files through the platform layer under numbers of this
// object's own, and every file the writer makes before it is complete owned
// by a host::TempFile.
//
// - Temporary files: CabTempNameFn creates each one at once (private, in the
//   temporary directory given at construction) and answers a label for it,
//   never a path anybody else could take; the open that follows finds it by
//   the label. Closing one removes it; its delete then has nothing to do.
// - Cabinet files (the open with create and truncate): with
//   CabinetOutput::kCommit an output file of the platform layer (made under
//   the cabinet's name when that is free, else beside it), kept at its close
//   when it is complete (it begins with "MSCF", the writer's last write) and
//   removed when it is not. The cabinets kept take their names only when
//   the caller says the set is done (PlaceCabinets), in the order they were
//   written; DropCabinets removes them, so that a set that could not be
//   finished leaves whatever stood under each of its names untouched. With
//   CabinetOutput::kKeep a private temporary file, made for a commit over
//   replace_target, which the caller takes when complete (TakeCabinet).
// - Sources: OpenSource opens a file for reading and tells its DOS date and
//   time and its attributes (read-only, hidden, system, archive), or serves a
//   prepared source registered under a label (AddSource), removed once read.
//
// Error numbers are the platform layer's (host::FileError).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cab/engine/cab_writer.h"
#include "host/temp_file.h"

namespace kvarc {

// The prefix of the writer's temporary files.
inline constexpr std::string_view kCabTempPrefix = "xx";

// Where the writer's temporary files go: the directory the TMP environment
// variable names when it exists, else the work directory (else the
// platform's temporary directory).
std::string CabWriterTempDirectory(const std::string& work_dir);

class CabWriterFiles final : public CabWriterCallbacks {
 public:
  enum class CabinetOutput { kCommit, kKeep };

  CabWriterFiles(std::string temp_dir, CabinetOutput output, std::string replace_target = {},
                 std::string replace_work_dir = {});
  CabWriterFiles(const CabWriterFiles&) = delete;
  CabWriterFiles& operator=(const CabWriterFiles&) = delete;
  ~CabWriterFiles();

  void* Alloc(size_t size) noexcept override;
  void Free(void* block) noexcept override;
  int32_t Open(const char* path, int32_t flags, int32_t mode, int32_t& error) noexcept override;
  int32_t Read(int32_t file, std::span<uint8_t> dest, int32_t& error) noexcept override;
  int32_t Write(int32_t file, std::span<const uint8_t> bytes, int32_t& error) noexcept override;
  int32_t Close(int32_t file, int32_t& error) noexcept override;
  int64_t Seek(int32_t file, int64_t offset, int32_t origin, int32_t& error) noexcept override;
  int32_t Delete(const char* path, int32_t& error) noexcept override;
  bool TempName(std::span<char> name) noexcept override;
  int32_t FilePlaced(const CabSetParams& params, const char* name, uint32_t size, bool continued) noexcept override;

  // FilePlaced answers through fn when one is set (else 0).
  using PlacedFn = int32_t (*)(const CabSetParams& params, const char* name, uint32_t size, bool continued,
                               void* context);
  void SetFilePlaced(PlacedFn fn, void* context) noexcept {
    placed_ = fn;
    placed_context_ = context;
  }

  // CabOpenInfoFn over these files.
  int32_t OpenSource(const char* path, uint16_t& date, uint16_t& time, uint16_t& attributes,
                     int32_t& error) noexcept;
  // A prepared source under label (not a path), read from its start.
  bool AddSource(const std::string& label, host::TempFile file, uint16_t date, uint16_t time,
                 uint16_t attributes) noexcept;
  // kKeep: the last complete cabinet written, if any.
  std::optional<host::TempFile> TakeCabinet() noexcept;
  // kCommit: the complete cabinets written since the last of these calls
  // take their names, one after the other; false when one could not (those
  // after it are removed).
  bool PlaceCabinets() noexcept;
  // kCommit: the complete cabinets not yet placed are removed.
  void DropCabinets() noexcept;

 private:
  enum class Kind { kTemp, kCabinet, kSource };
  struct Slot {
    Kind kind = Kind::kSource;
    host::File plain;                   // a source opened by path
    std::optional<host::TempFile> temp; // a temporary file, a cabinet, a prepared source
    std::string target;                 // a cabinet's path
    host::File& file() { return temp ? temp->file() : plain; }
  };
  struct Prepared {
    host::TempFile file;
    uint16_t date, time, attributes;
  };

  int32_t AddSlot(Slot slot) noexcept;
  Slot* Find(int32_t file) noexcept;
  int32_t CloseCabinet(Slot& slot) noexcept;

  std::string temp_dir_;
  CabinetOutput output_;
  std::string replace_target_;
  std::string replace_work_dir_;
  std::map<int32_t, Slot> open_;
  std::map<std::string, host::TempFile> pending_temps_;  // made by TempName, not yet opened
  std::map<std::string, Prepared> sources_;
  std::optional<host::TempFile> kept_cabinet_;
  struct Finished {
    host::TempFile file;
    std::string target;
  };
  std::vector<Finished> finished_;  // kCommit: complete cabinets waiting to be placed
  PlacedFn placed_ = nullptr;
  void* placed_context_ = nullptr;
  uint64_t labels_ = 0;
  int32_t next_number_ = 3;
};

}  // namespace kvarc
