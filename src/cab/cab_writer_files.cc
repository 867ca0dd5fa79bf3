/*
 * Keeps a table of numbered slots behind the writer engine's callbacks: Open and OpenSource fill
 * it, Read, Write and Seek look a number up in it, and Close takes the slot out. Temporary names
 * and prepared sources wait under labels in maps of their own, and opening one moves its file into
 * a slot. A cabinet goes from Open through Close, which holds it for TakeCabinet or queues it for
 * PlaceCabinets, so those two come after the close. The callbacks are noexcept, so an exception
 * from a string or container is caught here and becomes an ordinary answer; let out, it would end
 * the process.
 */
#include "cab/cab_writer_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/platform.h"
#include "util/fault.h"

namespace kvarc {
namespace {

constexpr auto kIoError = static_cast<int32_t>(host::FileError::kOther);
constexpr auto kNotFound = static_cast<int32_t>(host::FileError::kFileNotFound);
// The attributes a cabinet keeps: read-only, hidden, system, archive.
constexpr uint32_t kKeptAttributes = 0x27;
// Labels of temporary files and prepared sources begin with this, which no
// path does.
constexpr std::string_view kLabelMark = "xx:";

// Comparing stops at a terminator, so a path shorter than the mark is read no further than its
// end.
bool IsLabel(const char* path) { return std::strncmp(path, kLabelMark.data(), kLabelMark.size()) == 0; }

// Moves the file's position, so it suits a file that is about to be closed. A failed seek, a
// failed read and a file of fewer than four bytes all count as no signature.
bool StartsWithSignature(host::File& file) {
  uint8_t head[4] = {};
  const auto n = file.Seek(0) ? file.ReadFull(head) : std::nullopt;
  return n && *n == sizeof head && std::memcmp(head, kCabSignature, sizeof head) == 0;
}

}  // namespace

std::string CabWriterTempDirectory(const std::string& work_dir) {
  const char* tmp = std::getenv("TMP");
  if (tmp && *tmp && host::DirectoryExists(tmp)) return tmp;
  return work_dir.empty() ? host::TempDirectory() : work_dir;
}

CabWriterFiles::CabWriterFiles(std::string temp_dir, CabinetOutput output, std::string replace_target,
                               std::string replace_work_dir)
    : temp_dir_(std::move(temp_dir)),
      output_(output),
      replace_target_(std::move(replace_target)),
      replace_work_dir_(std::move(replace_work_dir)) {}

// The members own their files, so cabinets closed but neither placed nor taken go away with the
// object.
CabWriterFiles::~CabWriterFiles() = default;

void* CabWriterFiles::Alloc(size_t size) noexcept {
  if (fault::ShouldFail(fault::Op::kAlloc)) return nullptr;
  // malloc(0) may answer null, which the caller could not tell from lack of memory.
  return std::malloc(size == 0 ? 1 : size);
}

void CabWriterFiles::Free(void* block) noexcept { std::free(block); }

// Takes the slot by value: when the insertion throws, the slot and the file it owns are released
// here, and the number is not used up.
int32_t CabWriterFiles::AddSlot(Slot slot) noexcept {
  try {
    const int32_t number = next_number_;
    open_.emplace(number, std::move(slot));
    // Numbers are not given twice while this object lives.
    ++next_number_;
    return number;
  } catch (...) {
    return -1;
  }
}

// The pointer holds until Close erases that slot; adding other slots does not move it.
CabWriterFiles::Slot* CabWriterFiles::Find(int32_t file) noexcept {
  const auto it = open_.find(file);
  return it == open_.end() ? nullptr : &it->second;
}

bool CabWriterFiles::TempName(std::span<char> name) noexcept {
  try {
    auto temp = host::TempFile::InDirectory(temp_dir_, kCabTempPrefix);
    if (!temp) return false;
    const std::string label = std::string(kLabelMark) + std::to_string(++labels_);
    // The terminator needs a byte too: "xx:1" has 4 characters and fits a buffer of 5, not one of
    // 4. On refusal the new file is released with temp.
    if (label.size() >= name.size()) return false;
    pending_temps_.emplace(label, std::move(*temp));
    std::memcpy(name.data(), label.c_str(), label.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

int32_t CabWriterFiles::Open(const char* path, int32_t flags, int32_t, int32_t& error) noexcept {
  // Set ahead of every early return. Success leaves it set as well, so the returned number alone
  // tells the outcome.
  error = kIoError;
  if (!path) return -1;
  try {
    if (const auto it = pending_temps_.find(path); it != pending_temps_.end()) {
      Slot slot;
      slot.kind = Kind::kTemp;
      slot.temp.emplace(std::move(it->second));
      // A label opens once: a second open misses the map and is refused as a label below.
      pending_temps_.erase(it);
      return AddSlot(std::move(slot));
    }
    if (IsLabel(path)) return -1;  // a label of ours that is gone
    // Both flags together mark a cabinet. Create without truncate, or write access without the
    // pair, is refused further down.
    const bool cabinet = (flags & kCabOpenCreate) != 0 && (flags & kCabOpenTruncate) != 0;
    if (cabinet) {
      Slot slot;
      slot.kind = Kind::kCabinet;
      slot.target = path;
      if (output_ == CabinetOutput::kKeep) {
        slot.temp = host::TempFile::ForReplacement(replace_work_dir_, replace_target_, kCabTempPrefix);
      } else {
        slot.temp = host::TempFile::ForOutput(path);
      }
      if (!slot.temp) return -1;
      return AddSlot(std::move(slot));
    }
    // Anything else the writer opens is read.
    if ((flags & (kCabOpenCreate | kCabOpenWriteOnly | kCabOpenReadWrite)) != 0) return -1;
    host::FileError open_error = host::FileError::kNone;
    Slot slot;
    slot.plain = host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting,
                                  &open_error);
    if (!slot.plain.IsOpen()) {
      error = static_cast<int32_t>(open_error);
      return -1;
    }
    return AddSlot(std::move(slot));
  } catch (...) {
    return -1;
  }
}

int32_t CabWriterFiles::Read(int32_t file, std::span<uint8_t> dest, int32_t& error) noexcept {
  Slot* slot = Find(file);
  // Fewer bytes than asked is no error; the count goes back as it is.
  const auto n = slot ? slot->file().ReadFull(dest) : std::nullopt;
  if (!n) {
    error = kIoError;
    return -1;
  }
  return static_cast<int32_t>(*n);
}

int32_t CabWriterFiles::Write(int32_t file, std::span<const uint8_t> bytes, int32_t& error) noexcept {
  Slot* slot = Find(file);
  // Slots opened for reading, prepared sources included, keep the default kind kSource and are
  // refused here.
  if (!slot || slot->kind == Kind::kSource || !slot->file().Write(bytes)) {
    error = kIoError;
    return -1;
  }
  return static_cast<int32_t>(bytes.size());
}

int64_t CabWriterFiles::Seek(int32_t file, int64_t offset, int32_t origin, int32_t& error) noexcept {
  Slot* slot = Find(file);
  std::optional<uint64_t> base;
  if (slot) {
    host::File& f = slot->file();
    base = origin == kCabSeekBegin ? std::optional<uint64_t>(0)
           : origin == kCabSeekCurrent ? f.Position()
           : origin == kCabSeekEnd ? f.Size()
                                   : std::nullopt;
  }
  // With a size of 100, offset -4 from the end gives 96, while -101 gives -1 and fails. An unknown
  // number or origin also ends at -1, which keeps the test below from touching a null slot.
  const int64_t target = base ? static_cast<int64_t>(*base) + offset : -1;
  if (target < 0 || !slot->file().Seek(static_cast<uint64_t>(target))) {
    error = kIoError;
    return -1;
  }
  return target;
}

int32_t CabWriterFiles::CloseCabinet(Slot& slot) noexcept {
  // Only a complete cabinet counts: the writer's last write is its signature.
  if (!StartsWithSignature(slot.temp->file())) return 0;
  if (output_ == CabinetOutput::kKeep) {
    // Replaces a cabinet kept earlier and not yet taken.
    kept_cabinet_ = std::move(slot.temp);
    return 0;
  }
  try {
    finished_.push_back({std::move(*slot.temp), std::move(slot.target)});
    return 0;
  } catch (...) {
    return -1;
  }
}

bool CabWriterFiles::PlaceCabinets() noexcept {
  bool placed = true;
  for (Finished& f : finished_) {
    // Each is let go once placed: a later cabinet of the same name replaces it.
    host::TempFile file = std::move(f.file);
    try {
      // After one failure the rest are not tried: if the second of three fails, the first keeps
      // its name, the third is released unplaced, and the answer is false. An empty list answers
      // true.
      placed = placed && file.CommitAsOutput(f.target);
    } catch (...) {
      placed = false;
    }
  }
  finished_.clear();
  return placed;
}

void CabWriterFiles::DropCabinets() noexcept { finished_.clear(); }

int32_t CabWriterFiles::Close(int32_t file, int32_t& error) noexcept {
  const auto it = open_.find(file);
  if (it == open_.end()) {
    error = kIoError;
    return -1;
  }
  // A temporary file or a prepared source goes away with its slot.
  const int32_t result = it->second.kind == Kind::kCabinet ? CloseCabinet(it->second) : 0;
  // Comes after CloseCabinet, which moves the file out of the slot. The number is gone even when
  // that failed, so a close cannot be repeated.
  open_.erase(it);
  if (result != 0) error = kIoError;
  return result;
}

int32_t CabWriterFiles::Delete(const char* path, int32_t&) noexcept {
  // The writer deletes its temporary files, which are gone once closed (a
  // pending one goes now), and a cabinet it could not finish, which never
  // took its name: nothing here removes a file by its name.
  try {
    if (path && IsLabel(path)) pending_temps_.erase(path);
  } catch (...) {
    // Not one of the writer's names, then.
  }
  return 0;
}

int32_t CabWriterFiles::FilePlaced(const CabSetParams& params, const char* name, uint32_t size,
                                   bool continued) noexcept {
  return placed_ ? placed_(params, name, size, continued, placed_context_) : 0;
}

int32_t CabWriterFiles::OpenSource(const char* path, uint16_t& date, uint16_t& time, uint16_t& attributes,
                                   int32_t& error) noexcept {
  error = kNotFound;
  if (!path) return -1;
  try {
    if (const auto it = sources_.find(path); it != sources_.end()) {
      Slot slot;
      slot.temp.emplace(std::move(it->second.file));
      date = it->second.date;
      time = it->second.time;
      attributes = it->second.attributes;
      // The entry is used up even if the seek below fails.
      sources_.erase(it);
      if (!slot.temp->file().Seek(0)) return -1;
      return AddSlot(std::move(slot));
    }
    if (IsLabel(path)) return -1;
    host::FileError open_error = host::FileError::kNone;
    Slot slot;
    slot.plain =
        host::File::Open(path, host::Access::kRead, host::Share::kRead, host::Disposition::kOpenExisting, &open_error);
    if (!slot.plain.IsOpen()) {
      error = static_cast<int32_t>(open_error);
      return -1;
    }
    const auto status = slot.plain.Status();
    if (!status) {
      error = kIoError;
      return -1;
    }
    // The date is the high half and the time the low half: 0x58215A00 gives 0x5821 and 0x5A00.
    const uint32_t dos = host::ToDosDateTime(status->modified);
    date = static_cast<uint16_t>(dos >> 16);
    time = static_cast<uint16_t>(dos);
    // Other bits are dropped: 0x31 becomes 0x21.
    attributes = static_cast<uint16_t>(status->attributes & kKeptAttributes);
    return AddSlot(std::move(slot));
  } catch (...) {
    error = kIoError;
    return -1;
  }
}

bool CabWriterFiles::AddSource(const std::string& label, host::TempFile file, uint16_t date, uint16_t time,
                               uint16_t attributes) noexcept {
  try {
    // A prefix test. OpenSource searches these labels before the file system, so an unmarked one
    // could hide a real path.
    if (label.rfind(kLabelMark, 0) != 0) return false;
    return sources_.insert_or_assign(label, Prepared{std::move(file), date, time, attributes}).second;
  } catch (...) {
    return false;
  }
}

std::optional<host::TempFile> CabWriterFiles::TakeCabinet() noexcept {
  std::optional<host::TempFile> cabinet = std::move(kept_cabinet_);
  // Moving from an optional leaves it engaged; without the reset a second call would hand out an
  // emptied file.
  kept_cabinet_.reset();
  return cabinet;
}

}  // namespace kvarc
