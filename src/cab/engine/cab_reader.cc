#include "cab/engine/cab_reader.h"

#include <algorithm>
#include <cstring>

#include "cab/codec/cab_decoder.h"
#include "cab/common/cab_format.h"

namespace kvarc {
namespace {

constexpr int32_t kClosed = -1;
constexpr int32_t kNoOutput = -1;
constexpr uint16_t kNoFolder = 0xFFFF;
constexpr uint16_t kUnknownSize = 0xFFFF;
// Opening a cabinet with no set id and index to expect.
constexpr uint32_t kNothingExpected = 0x10000;
constexpr int32_t kCabinetOpenFlags = kCabOpenBinary | kCabOpenReadOnly;
constexpr int32_t kCabinetOpenMode = kCabPermissionRead | kCabPermissionWrite;
// Stored folders: a block's bytes are its output, at most one block's worth.
constexpr uint32_t kStoredInputCapacity = kCabBlockMax;
// The file list is read through a buffer, so reading a file entry and its
// name costs no call of its own; this is the size of each handle's buffer.
constexpr size_t kStreamBufferSize = 4096;
static_assert(kStreamBufferSize >= kCabTextSize);

// Copies a text into a 256-byte buffer, cut to 255 characters.
void CopyText(char (&dest)[kCabTextSize], const char* src) {
  const size_t n = src ? strnlen(src, kCabTextSize - 1) : 0;
  std::memmove(dest, src ? src : "", n);
  dest[n] = '\0';
}

// The cabinet file as the callbacks have it: its path, its number once
// opened, and where the callbacks' position stands. The file list and the
// data blocks are read through one number, each by a CabStream that keeps its
// own position, so neither disturbs the other. A walk that goes on from what
// the reader kept opens the file only when a read needs it.
struct CabOpenFile {
  char path[kCabTextSize] = {};
  int32_t number = kClosed;
  int64_t position = 0;

  bool Open(CabCallbacks& callbacks) {
    number = callbacks.Open(path, kCabinetOpenFlags, kCabinetOpenMode);
    if (number < 0) number = kClosed;
    position = 0;
    return number != kClosed;
  }
};

// Reading a cabinet through the callbacks at a position kept here. Bytes
// come from the kept prologue (the cabinet's first bytes, when a walk goes on
// from an earlier one), from a buffer, or for large reads straight from the
// file; seeks reach the callbacks only when a read needs one.
class CabStream {
 public:
  enum class Got { kAll, kShort, kFailed, kNotOpened };

  CabStream(CabCallbacks& callbacks, CabOpenFile& file) noexcept : callbacks_(callbacks), file_(file) {}

  // Forgets what was buffered and kept: the stream starts at position 0.
  void Reset() {
    position_ = buffer_position_ = 0;
    length_ = 0;
    kept_ = {};
  }
  // Starts again at position 0, serving positions below bytes.size() from
  // bytes, which are the file's own; what was buffered stays.
  void Keep(std::span<const uint8_t> bytes) {
    kept_ = bytes;
    position_ = 0;
  }
  // Copies the bytes at [0, dest.size()) when the buffer holds them.
  bool CopyStart(std::span<uint8_t> dest) const {
    if (buffer_position_ != 0 || length_ < dest.size()) return false;
    std::memcpy(dest.data(), buffer_, dest.size());
    return true;
  }

  int64_t position() const { return position_; }
  void SeekTo(int64_t position) { position_ = position; }
  // The enumerate event's seek: through the callbacks at once unless the
  // bytes there are at hand.
  Got SeekNow(int64_t position) {
    if (position < 0) return Got::kFailed;
    position_ = position;
    if (Available() != 0) return Got::kAll;
    if (file_.number == kClosed && !file_.Open(callbacks_)) return Got::kNotOpened;
    if (callbacks_.Seek(file_.number, position, kCabSeekBegin) != position) {
      file_.position = -1;
      return Got::kFailed;
    }
    file_.position = position;
    return Got::kAll;
  }

  // Reads exactly dest.size() bytes.
  Got Read(std::span<uint8_t> dest) {
    size_t done = 0;
    while (done < dest.size()) {
      const std::span<uint8_t> rest = dest.subspan(done);
      if (const size_t n = std::min(Available(), rest.size()); n != 0) {
        std::memcpy(rest.data(), At(), n);
        position_ += static_cast<int64_t>(n);
        done += n;
        continue;
      }
      if (rest.size() >= kStreamBufferSize) {
        const Got got = RawRead(rest, done);
        if (got != Got::kAll) return got;
      } else {
        buffer_position_ = position_;
        length_ = 0;
        const Got got = Refill(1);
        if (got != Got::kAll) return got;
      }
    }
    return Got::kAll;
  }

  // Makes up to want (at most a buffer's worth) bytes from the position
  // available without consuming them, for a NUL-terminated string: their
  // count (fewer at the end of the file, or at the end of the kept prologue
  // when the string ends within it), or -1 when a read failed (-2 when the
  // file could not be opened).
  int32_t Peek(size_t want, const uint8_t** bytes) {
    if (Available() >= want || (InKept() && std::memchr(At(), 0, Available()) != nullptr)) {
      *bytes = At();
      return static_cast<int32_t>(std::min(want, Available()));
    }
    // Keep what the buffer has from the position on, and read behind it.
    const size_t have = Available();
    if (have != 0) std::memmove(buffer_, At(), have);
    buffer_position_ = position_;
    length_ = have;
    const Got got = Refill(want);
    if (got == Got::kFailed) return -1;
    if (got == Got::kNotOpened) return -2;
    *bytes = buffer_;
    return static_cast<int32_t>(std::min(want, length_));
  }
  void Skip(size_t n) { position_ += static_cast<int64_t>(n); }

 private:
  bool InKept() const { return position_ >= 0 && static_cast<uint64_t>(position_) < kept_.size(); }
  size_t Available() const {
    if (InKept()) return kept_.size() - static_cast<size_t>(position_);
    const int64_t end = buffer_position_ + static_cast<int64_t>(length_);
    return position_ >= buffer_position_ && position_ < end ? static_cast<size_t>(end - position_) : 0;
  }
  const uint8_t* At() const {
    return InKept() ? kept_.data() + position_ : buffer_ + (position_ - buffer_position_);
  }

  // Reads behind the buffered bytes until at least `at_least` are there or
  // the file ends (kShort when nothing at all could be added).
  Got Refill(size_t at_least) {
    const size_t before = length_;
    while (length_ < at_least) {
      const int32_t n = ReadAt(buffer_position_ + static_cast<int64_t>(length_),
                               std::span<uint8_t>(buffer_ + length_, kStreamBufferSize - length_));
      if (n == kReadFailed) return Got::kFailed;
      if (n == kOpenFailed) return Got::kNotOpened;
      if (n == 0) break;
      length_ += static_cast<size_t>(n);
    }
    return length_ > before ? Got::kAll : Got::kShort;
  }
  Got RawRead(std::span<uint8_t> dest, size_t& done) {
    const int32_t n = ReadAt(position_, dest);
    if (n == kReadFailed) return Got::kFailed;
    if (n == kOpenFailed) return Got::kNotOpened;
    if (n == 0) return Got::kShort;
    position_ += n;
    done += static_cast<size_t>(n);
    return Got::kAll;
  }

  static constexpr int32_t kReadFailed = -1;
  static constexpr int32_t kOpenFailed = -2;
  // Reads at a file position, opening the file and seeking first if needed.
  int32_t ReadAt(int64_t at, std::span<uint8_t> dest) {
    if (at < 0) return kReadFailed;
    if (file_.number == kClosed && !file_.Open(callbacks_)) return kOpenFailed;
    if (file_.position != at) {
      if (callbacks_.Seek(file_.number, at, kCabSeekBegin) != at) {
        file_.position = -1;  // unknown
        return kReadFailed;
      }
      file_.position = at;
    }
    const int32_t n = callbacks_.Read(file_.number, dest);
    if (n < 0 || static_cast<size_t>(n) > dest.size()) {
      file_.position = -1;
      return kReadFailed;
    }
    file_.position += n;
    return n;
  }

  CabCallbacks& callbacks_;
  CabOpenFile& file_;
  int64_t position_ = 0;         // the next byte the stream reads
  std::span<const uint8_t> kept_;
  int64_t buffer_position_ = 0;  // file position of buffer_[0]
  size_t length_ = 0;            // valid bytes in buffer_
  uint8_t buffer_[kStreamBufferSize];
};

}  // namespace

class CabReader {
 public:
  CabReader(CabCallbacks& callbacks, int32_t processor_type, CabError& error) noexcept
      : callbacks_(callbacks),
        processor_type_(processor_type),
        error_(error),
        header_reserve_(callbacks),
        folder_buffer_(callbacks),
        data_header_(callbacks),
        input_(callbacks),
        output_(callbacks),
        list_(callbacks, cabinet_),
        data_(callbacks, cabinet_) {}

  ~CabReader() {
    ReleaseDecoder();
    CloseCabinet();
  }

  CabReader(const CabReader&) = delete;
  CabReader& operator=(const CabReader&) = delete;

  CabCallbacks& callbacks() const { return callbacks_; }

  bool IsCabinet(int32_t file, CabInfo& info) {
    uint8_t raw[kCabHeaderSize];
    if (callbacks_.Read(file, raw) != static_cast<int32_t>(kCabHeaderSize)) return false;
    if (!HasCabSignature(raw)) return false;
    const CabHeader h = ParseCabHeader(raw);
    if (h.version != kCabVersion) return Fail(CabErr::kUnknownVersion, h.version);
    info.cabinet_size = h.cabinet_size;
    info.folder_count = h.folder_count;
    info.file_count = h.file_count;
    info.set_id = h.set_id;
    info.cabinet_index = h.cabinet_index;
    info.has_reserve = (h.flags & kCabFlagReserve) ? 1 : 0;
    info.has_previous = (h.flags & kCabFlagPrevious) ? 1 : 0;
    info.has_next = h.flags & kCabFlagNext;
    return true;
  }

  bool Copy(const char* name, const char* path, uint32_t flags, CabNotifyFn notify, CabBlockHookFn hook,
            void* context) {
    notify_ = notify;
    hook_ = hook;
    context_ = context;
    carried_ = 0;
    moved_cabinet_ = false;
    const bool ran_to_end = Walk(name, path, (flags & kCabCopyResume) != 0);
    if (output_file_ != kNoOutput) {
      callbacks_.Close(output_file_);
      output_file_ = kNoOutput;
    }
    CloseCabinet();
    // A folder followed into another cabinet is not where a later walk of
    // this cabinet could go on from.
    if (moved_cabinet_) {
      ForgetFolder();
      kept_valid_ = false;
    }
    return ran_to_end;
  }

 private:
  // ---- errors and callbacks ------------------------------------------------

  // False when the callback reported a failure.
  bool CloseCabinet() {
    if (cabinet_.number == kClosed) return true;
    const int32_t result = callbacks_.Close(cabinet_.number);
    cabinet_.number = kClosed;
    return result == 0;
  }

  bool Fail(CabErr code, int32_t extra = 0) {
    error_.code = code;
    error_.extra = extra;
    error_.flag = 1;
    return false;
  }
  bool FailRead(CabStream::Got got, CabErr code) {
    if (got == CabStream::Got::kNotOpened) return Fail(CabErr::kCabinetNotFound);
    return Fail(code, got == CabStream::Got::kFailed ? kCabExtraIoFailure : 0);
  }

  int32_t Notify(CabNotify event) {
    notification_.context = context_;
    return notify_ ? notify_(event, notification_) : 0;
  }

  bool Hook(CabHookRecord& record) {
    if (!hook_) return true;
    record.context = context_;
    return hook_(record) == -1 ? Fail(CabErr::kAborted) : true;
  }

  // ---- opening a cabinet ---------------------------------------------------

  bool ReadString(char (&dest)[kCabTextSize]) {
    const uint8_t* bytes = nullptr;
    const int32_t n = list_.Peek(kCabTextSize, &bytes);
    if (n == -2) return Fail(CabErr::kCabinetNotFound);
    if (n < 1) return Fail(CabErr::kCorrupt, n < 0 ? kCabExtraIoFailure : 0);
    // The string must end within the bytes there are, and within 256 bytes.
    const auto* nul = static_cast<const uint8_t*>(std::memchr(bytes, 0, static_cast<size_t>(n)));
    if (!nul) return Fail(CabErr::kCorrupt);
    const auto length = static_cast<size_t>(nul - bytes);
    std::memcpy(dest, bytes, length + 1);
    list_.Skip(length + 1);
    return true;
  }

  // Learns a reserve-dependent record size from the first cabinet, and
  // checks later cabinets against it.
  bool LearnRecordSize(uint16_t& learned, uint16_t size, CabBuffer& buffer) {
    if (learned == kUnknownSize) {
      if (!buffer.Allocate(size)) return Fail(CabErr::kNoMemory);
      learned = size;
      return true;
    }
    return learned == size ? true : Fail(CabErr::kReserveMismatch);
  }

  // Opens the cabinet and reads all before its folder entries. go_on: the
  // cabinet is the one of the previous walk and unchanged, so that what the
  // reader kept of it (its first bytes, the buffered file list and data)
  // serves instead of the file as far as it reaches.
  bool OpenCabinet(const char* name, uint32_t expected_set_id, uint32_t expected_index, bool go_on) {
    const size_t path_length = strnlen(cabinet_path_, kCabTextSize);
    const size_t name_length = strnlen(name, kCabTextSize);
    if (path_length + name_length >= kCabTextSize) return Fail(CabErr::kCabinetNotFound);
    char full_path[kCabTextSize];
    std::memcpy(full_path, cabinet_path_, path_length);
    std::memcpy(full_path + path_length, name, name_length);
    full_path[path_length + name_length] = '\0';
    CloseCabinet();
    resumed_ = go_on && kept_valid_ && std::strcmp(cabinet_.path, full_path) == 0;
    kept_valid_ = false;
    std::memcpy(cabinet_.path, full_path, path_length + name_length + 1);
    if (resumed_) {
      list_.Keep(std::span<const uint8_t>(prologue_, prologue_size_));
    } else {
      list_.Reset();
      data_.Reset();
      if (!cabinet_.Open(callbacks_)) return Fail(CabErr::kCabinetNotFound);
    }

    uint8_t raw[kCabHeaderSize];
    const CabStream::Got got = list_.Read(raw);
    if (got != CabStream::Got::kAll) return FailRead(got, CabErr::kNotCabinet);
    if (!HasCabSignature(raw)) return Fail(CabErr::kNotCabinet);
    const CabHeader h = ParseCabHeader(raw);
    if (h.version != kCabVersion) return Fail(CabErr::kUnknownVersion, h.version);
    if (expected_index != kNothingExpected && (h.set_id != expected_set_id || h.cabinet_index != expected_index)) {
      return Fail(CabErr::kWrongCabinet);
    }
    header_ = h;
    std::memcpy(header_bytes_, raw, kCabHeaderSize);

    uint16_t folder_reserve = 0;
    uint16_t data_reserve = 0;
    has_header_reserve_ = false;
    if (h.flags & kCabFlagReserve) {
      uint8_t sizes[kCabReserveSizesSize];
      CabStream::Got reserve_got = list_.Read(sizes);
      if (reserve_got != CabStream::Got::kAll) return FailRead(reserve_got, CabErr::kNotCabinet);
      if (header_reserve_size_ == kUnknownSize) {
        const uint16_t size = LoadLe16(sizes);
        if (size != 0 && !header_reserve_.Allocate(size)) return Fail(CabErr::kNoMemory);
        header_reserve_size_ = size;
      }
      folder_reserve = sizes[2];
      data_reserve = sizes[3];
      if (header_reserve_size_ != 0) {
        reserve_got = list_.Read(header_reserve_.span());
        if (reserve_got != CabStream::Got::kAll) return FailRead(reserve_got, CabErr::kNotCabinet);
        has_header_reserve_ = true;
      }
    }
    if (!LearnRecordSize(folder_size_, static_cast<uint16_t>(kCabFolderSize + folder_reserve), folder_buffer_) ||
        !LearnRecordSize(data_header_size_, static_cast<uint16_t>(kCabDataSize + data_reserve), data_header_)) {
      return false;
    }

    previous_cabinet_[0] = previous_disk_[0] = next_cabinet_[0] = next_disk_[0] = '\0';
    if ((h.flags & kCabFlagPrevious) && (!ReadString(previous_cabinet_) || !ReadString(previous_disk_))) {
      return false;
    }
    if ((h.flags & kCabFlagNext) && (!ReadString(next_cabinet_) || !ReadString(next_disk_))) return false;
    first_folder_position_ = list_.position();
    if (!resumed_) {
      const auto size = static_cast<size_t>(first_folder_position_);
      prologue_size_ = size <= sizeof prologue_ && list_.CopyStart(std::span<uint8_t>(prologue_, size)) ? size : 0;
    }
    list_.SeekTo(h.files_offset);
    files_remaining_ = h.file_count;

    notification_.name = next_cabinet_;
    notification_.text2 = next_disk_;
    notification_.text3 = cabinet_path_;
    notification_.set_id = h.set_id;
    notification_.cabinet_index = h.cabinet_index;
    if (Notify(CabNotify::kCabinetInfo) == -1) return Fail(CabErr::kAborted);
    TerminateTexts();
    CabHookRecord record;
    record.kind = CabHookKind::kCabinet;
    record.reserve = has_header_reserve_ ? header_reserve_.data() : nullptr;
    record.reserve_size = header_reserve_size_;
    record.set_id = h.set_id;
    record.cabinet_index = h.cabinet_index;
    if (!Hook(record)) return false;
    kept_valid_ = prologue_size_ != 0;
    return true;
  }

  // Whatever a callback wrote into the texts ends within them.
  void TerminateTexts() {
    for (char* text : {next_cabinet_, next_disk_, cabinet_path_, previous_cabinet_, previous_disk_}) {
      text[kCabTextSize - 1] = '\0';
    }
  }

  // ---- the file list -------------------------------------------------------

  bool ReadFileEntry(CabFile& entry, char (&name)[kCabTextSize]) {
    uint8_t raw[kCabFileSize];
    const CabStream::Got got = list_.Read(raw);
    if (got != CabStream::Got::kAll) return FailRead(got, CabErr::kCorrupt);
    entry = ParseCabFile(raw);
    return ReadString(name);
  }

  void DescribeFile() {
    notification_.size = file_.size;
    notification_.name = file_name_;
    notification_.text2 = previous_cabinet_;
    notification_.text3 = previous_disk_;
    notification_.date = file_.date;
    notification_.time = file_.time;
    notification_.attributes = file_.attributes;
    notification_.folder_index = file_.folder_index;
  }

  bool Enumerate() {
    const int64_t position = list_.position();
    notification_.size = position;
    notification_.folder_index = static_cast<uint16_t>(files_remaining_);  // never above the header's 16-bit count
    notification_.set_id = header_.set_id;
    if (Notify(CabNotify::kEnumerate) == -1) return Fail(CabErr::kAborted);
    files_remaining_ = notification_.folder_index;
    if (files_remaining_ != 0 && notification_.size != position) {
      const CabStream::Got got = list_.SeekNow(notification_.size);
      if (got == CabStream::Got::kNotOpened) return Fail(CabErr::kCabinetNotFound);
      if (got != CabStream::Got::kAll) return Fail(CabErr::kAborted);
    }
    return true;
  }

  bool Walk(const char* name, const char* path, bool resume) {
    if (!name || !path || strnlen(path, kCabTextSize) >= kCabTextSize) return Fail(CabErr::kCabinetNotFound);
    CopyText(cabinet_path_, path);
    if (!OpenCabinet(name, kNothingExpected, kNothingExpected, resume)) return false;
    continuing_ = false;
    if (!resumed_ || std::memcmp(header_bytes_, kept_header_, kCabHeaderSize) != 0) ForgetFolder();
    CopyText(cabinet_path_, path);
    if (!Enumerate()) return false;
    while (files_remaining_ != 0) {
      --files_remaining_;
      if (!ReadFileEntry(file_, file_name_)) return false;
      DescribeFile();
      if (BeganInPreviousCabinet(file_.folder_index)) {
        if (!continuing_) {
          if (Notify(CabNotify::kPartialFile) == -1) return Fail(CabErr::kAborted);
        } else if (!Offer()) {
          return false;
        }
      } else if (continuing_) {
        files_remaining_ = 0;  // the continued part of this cabinet's list has ended
      } else if (!Offer()) {
        return false;
      }
      if (files_remaining_ == 0 && !Enumerate()) return false;
    }
    return true;
  }

  bool Offer() {
    const int32_t answer = Notify(CabNotify::kCopyFile);
    if (answer == -1) return Fail(CabErr::kAborted);
    if (answer == 0) {
      if (ContinuesIntoNextCabinet(file_.folder_index)) ++carried_;
      return true;
    }
    output_file_ = answer;
    return ExtractFile();
  }

  bool ExtractFile() {
    if (file_.size != 0 && !WriteFileData()) return false;
    DescribeFile();
    notification_.size = (file_.attributes & kCabAttrRunAfterExtract) ? 1 : 0;
    notification_.attributes = static_cast<uint16_t>(file_.attributes & ~kCabAttrRunAfterExtract);
    notification_.handle = output_file_;
    const int32_t file = output_file_;
    output_file_ = kNoOutput;
    const int32_t answer = Notify(CabNotify::kCloseFileInfo);
    if (answer == -1) {
      callbacks_.Close(file);
      return Fail(CabErr::kAborted);
    }
    return answer == 0 ? Fail(CabErr::kTargetFile) : true;
  }

  bool WriteFileData() {
    uint64_t offset = file_.folder_offset;
    uint64_t remaining = file_.size;
    if (!continuing_ && block_start_ > offset) ForgetFolder();
    if (!SelectFolder(file_.folder_index)) return false;
    while (block_start_ + block_size_ <= offset) {
      if (!NextBlock()) return false;
    }
    // Only a continued folder can stand beyond the file's first byte.
    if (offset < block_start_) return Fail(CabErr::kCorrupt);
    for (;;) {
      const uint64_t start = offset - block_start_;
      const uint64_t length = std::min<uint64_t>(block_size_ - start, remaining);
      if (length != 0 &&
          callbacks_.Write(output_file_,
                           std::span<const uint8_t>(block_data_ + start, static_cast<size_t>(length))) !=
              static_cast<int32_t>(length)) {
        return Fail(CabErr::kOutputWrite);
      }
      offset += length;
      remaining -= length;
      if (remaining == 0) return true;
      if (!NextBlock()) return false;
    }
  }

  // ---- folders and blocks --------------------------------------------------

  void ForgetFolder() { current_folder_ = kNoFolder; }

  bool SelectFolder(uint16_t folder_index) {
    if (continuing_) return true;
    uint32_t folder = folder_index;
    if (ContinuesIntoNextCabinet(folder_index)) folder = header_.folder_count - 1u;
    if (folder == current_folder_) return true;
    ForgetFolder();
    if (!ResetDecoder() || !ReadFolder(folder)) return false;
    block_start_ = 0;
    block_size_ = 0;
    if (!NextBlock()) return false;
    block_start_ = 0;
    current_folder_ = static_cast<uint16_t>(folder);
    std::memcpy(kept_header_, header_bytes_, kCabHeaderSize);
    return true;
  }

  bool ReadFolder(uint32_t folder) {
    // A folder index at or above the count names no folder entry.
    if (folder >= header_.folder_count) return Fail(CabErr::kCorrupt);
    data_.SeekTo(first_folder_position_ + static_cast<int64_t>(folder) * folder_size_);
    const CabStream::Got got = data_.Read(folder_buffer_.span());
    if (got != CabStream::Got::kAll) return FailRead(got, CabErr::kCorrupt);
    const CabFolder entry = ParseCabFolder(folder_buffer_.data());
    next_block_position_ = entry.first_block_offset;
    blocks_remaining_ = entry.block_count;
    if (!SwitchDecoder(entry.type_word)) return false;
    CabHookRecord record;
    record.kind = CabHookKind::kFolder;
    record.reserve_size = folder_size_ - static_cast<uint32_t>(kCabFolderSize);
    record.reserve = record.reserve_size ? folder_buffer_.data() + kCabFolderSize : nullptr;
    record.folder_index = static_cast<uint16_t>(folder);
    return Hook(record);
  }

  // The next data block of the folder, decoded. A failure leaves no folder
  // current, so nothing later goes on from a half-read block.
  bool NextBlock() {
    if (NextBlockOrFail()) return true;
    ForgetFolder();
    return false;
  }

  bool NextBlockOrFail() {
    block_start_ += block_size_;
    block_size_ = 0;
    if (blocks_remaining_ == 0 && !MoveToNextCabinet()) return false;
    if (blocks_remaining_ == 0) return Fail(CabErr::kCorrupt);
    --blocks_remaining_;
    if (!ReadDataBlock(0, false)) return false;
    if (LoadLe16(data_header_.data() + 6) == 0) {
      // The first part of a block split across two cabinets: the second part
      // is the continuing folder's first block, and its header tells the
      // whole block's uncompressed count.
      const uint16_t first_part = LoadLe16(data_header_.data() + 4);
      if (!MoveToNextCabinet()) return false;
      if (blocks_remaining_ == 0) return Fail(CabErr::kCorrupt);
      --blocks_remaining_;
      if (!ReadDataBlock(first_part, true)) return false;
    }
    return DecodeBlock();
  }

  bool ReadDataBlock(uint32_t offset, bool second_part) {
    data_.SeekTo(next_block_position_);
    CabStream::Got got = data_.Read(data_header_.span());
    if (got != CabStream::Got::kAll) return FailRead(got, CabErr::kCorrupt);
    uint8_t* header = data_header_.data();
    const uint16_t compressed = LoadLe16(header + 4);
    if (offset + compressed > input_.size()) return Fail(CabErr::kCorrupt);
    const std::span<uint8_t> bytes(input_.data() + offset, compressed);
    got = data_.Read(bytes);
    if (got != CabStream::Got::kAll) return FailRead(got, CabErr::kCorrupt);
    next_block_position_ = data_.position();
    const uint32_t checksum = LoadLe32(header);
    if (checksum != 0 && CabDataChecksum(data_header_.span(), bytes) != checksum) {
      return Fail(CabErr::kCorrupt);
    }
    // From here on the header describes the whole block read so far.
    StoreLe16(header + 4, static_cast<uint16_t>(offset + compressed));
    CabHookRecord record;
    record.kind = CabHookKind::kData;
    record.reserve_size = data_header_size_ - static_cast<uint32_t>(kCabDataSize);
    record.reserve = record.reserve_size ? header + kCabDataSize : nullptr;
    record.data = input_.data();
    record.data_size = offset + compressed;
    record.split = second_part || LoadLe16(header + 6) == 0 ? 1 : 0;
    record.offset = offset;
    return Hook(record);
  }

  bool DecodeBlock() {
    const uint32_t compressed = LoadLe16(data_header_.data() + 4);
    const uint32_t expected = LoadLe16(data_header_.data() + 6);
    uint32_t produced = 0;
    if (!decoder_) {
      // Stored: the block's bytes are the output; they stay in the input
      // buffer until the next block is read.
      produced = compressed;
      block_data_ = input_.data();
    } else {
      produced = ops_->exact_output ? expected : kCabBlockMax;
      const CabDecodeResult r =
          ops_->decode(decoder_, std::span<const uint8_t>(input_.data(), compressed), output_.span(), produced);
      if (r != CabDecodeResult::kOk) return Fail(CabErr::kDecoder, static_cast<int32_t>(r));
      block_data_ = output_.data();
    }
    if (produced != expected || produced > kCabBlockMax) return Fail(CabErr::kDecoder);
    block_size_ = expected;
    return true;
  }

  bool MoveToNextCabinet() {
    const uint16_t set_id = header_.set_id;
    const uint32_t index = (header_.cabinet_index + 1u) & 0xFFFFu;
    notification_.error = 0;
    for (;;) {
      if (!CloseCabinet()) return Fail(CabErr::kCorrupt, kCabExtraIoFailure);
      notification_.name = next_cabinet_;
      notification_.text2 = next_disk_;
      notification_.text3 = cabinet_path_;
      notification_.set_id = set_id;
      notification_.cabinet_index = static_cast<uint16_t>(index);
      if (Notify(CabNotify::kNextCabinet) == -1) return Fail(CabErr::kAborted);
      TerminateTexts();
      char name[kCabTextSize];
      CopyText(name, next_cabinet_);
      if (OpenCabinet(name, set_id, index, false) && ReadFolder(0)) break;
      if (error_.code == CabErr::kAborted) return false;
      notification_.error = static_cast<int32_t>(error_.code);
    }
    moved_cabinet_ = true;
    // The new cabinet's list begins with the files that continue from the
    // previous one: those declined there, then the file being extracted.
    // They are read without being offered; those among them that continue
    // once more are carried on to the next cabinet's count.
    uint32_t to_skip = carried_ + 1;
    carried_ = 0;
    CabFile entry;
    char entry_name[kCabTextSize];
    for (; to_skip != 0 && files_remaining_ != 0; --to_skip) {
      --files_remaining_;
      if (!ReadFileEntry(entry, entry_name)) return false;
      if (to_skip > 1 && ContinuesIntoNextCabinet(entry.folder_index)) ++carried_;
    }
    continuing_ = true;
    return true;
  }

  // ---- decoders ------------------------------------------------------------

  // Releases the decoder and both buffers; false (recorded) when the
  // decoder's destroy failed.
  bool ReleaseDecoder() {
    CabDecodeResult r = CabDecodeResult::kOk;
    if (decoder_) r = ops_->destroy(decoder_);
    decoder_ = nullptr;
    ops_ = nullptr;
    input_.Release();
    output_.Release();
    type_word_ = kCabNoMethod;
    return r == CabDecodeResult::kOk ? true : Fail(CabErr::kDecoder, static_cast<int32_t>(r));
  }

  bool SwitchDecoder(uint16_t type_word) {
    if (CabMethodOf(type_word) > static_cast<uint16_t>(CabMethod::kLzx)) {
      ReleaseDecoder();
      return Fail(CabErr::kBadMethod);
    }
    if (type_word == type_word_) return true;
    if (!ReleaseDecoder()) return false;
    if (CreateDecoder(type_word)) {
      type_word_ = type_word;
      return true;
    }
    ReleaseDecoder();
    return false;
  }

  bool CreateDecoder(uint16_t type_word) {
    const uint16_t method = CabMethodOf(type_word);
    uint32_t input_capacity = kStoredInputCapacity;
    uint32_t max_output = kCabBlockMax;
    const CabDecoderConfig config{CabWindowBitsOf(type_word), processor_type_};
    const CabDecoderOps* ops = CabDecoderFor(method);
    if (ops) {
      const CabDecodeResult r = ops->create(max_output, config, callbacks_, input_capacity, nullptr);
      if (r != CabDecodeResult::kOk) return Fail(CabErr::kDecoder, static_cast<int32_t>(r));
    }
    if (!input_.Allocate(input_capacity) || !output_.Allocate(kCabBlockMax)) return Fail(CabErr::kNoMemory);
    if (!ops) return true;
    CabDecoderHandle* handle = nullptr;
    const CabDecodeResult r = ops->create(max_output, config, callbacks_, input_capacity, &handle);
    if (r == CabDecodeResult::kNoMemory) return Fail(CabErr::kNoMemory);
    if (r != CabDecodeResult::kOk) return Fail(CabErr::kDecoder, static_cast<int32_t>(r));
    decoder_ = handle;
    ops_ = ops;
    return true;
  }

  // Before a folder is selected anew. The output buffer, which MSZIP uses as
  // its window, starts the folder zero-filled.
  bool ResetDecoder() {
    if (output_.data()) std::memset(output_.data(), 0, output_.size());
    if (!decoder_) return true;
    const CabDecodeResult r = ops_->reset(decoder_);
    return r == CabDecodeResult::kOk ? true : Fail(CabErr::kDecoder, static_cast<int32_t>(r));
  }

  // ---- state ---------------------------------------------------------------

  CabCallbacks& callbacks_;
  const int32_t processor_type_;
  CabError& error_;

  // The current walk.
  CabNotifyFn notify_ = nullptr;
  CabBlockHookFn hook_ = nullptr;
  void* context_ = nullptr;
  CabNotification notification_;
  bool continuing_ = false;     // on a cabinet reached through kNextCabinet
  bool moved_cabinet_ = false;  // this walk changed cabinets
  bool resumed_ = false;        // this walk went on from what the reader kept
  uint32_t carried_ = 0;        // declined files that continue into the next cabinet
  int32_t output_file_ = kNoOutput;

  // The current cabinet.
  CabHeader header_;
  uint8_t header_bytes_[kCabHeaderSize] = {};
  int64_t first_folder_position_ = 0;
  uint32_t files_remaining_ = 0;
  CabFile file_;
  char file_name_[kCabTextSize] = {};
  char previous_cabinet_[kCabTextSize] = {};
  char previous_disk_[kCabTextSize] = {};
  char next_cabinet_[kCabTextSize] = {};
  char next_disk_[kCabTextSize] = {};
  char cabinet_path_[kCabTextSize] = {};
  bool has_header_reserve_ = false;

  // Learned from the first cabinet, kept for the reader's life.
  uint16_t header_reserve_size_ = kUnknownSize;
  uint16_t folder_size_ = kUnknownSize;
  uint16_t data_header_size_ = kUnknownSize;
  CabBuffer header_reserve_;
  CabBuffer folder_buffer_;
  CabBuffer data_header_;

  // The current folder, kept between walks of the same cabinet.
  uint16_t current_folder_ = kNoFolder;
  uint8_t kept_header_[kCabHeaderSize] = {};  // the header of the folder's cabinet
  // The cabinet's bytes before its folder entries, kept for a walk that
  // goes on from this one.
  uint8_t prologue_[kStreamBufferSize] = {};
  size_t prologue_size_ = 0;
  bool kept_valid_ = false;
  uint32_t blocks_remaining_ = 0;
  int64_t next_block_position_ = 0;
  uint64_t block_start_ = 0;  // the current block's first byte in the folder's data
  uint32_t block_size_ = 0;   // its uncompressed count
  const uint8_t* block_data_ = nullptr;

  // The decoder of the current compression type word.
  uint16_t type_word_ = kCabNoMethod;
  const CabDecoderOps* ops_ = nullptr;
  CabDecoderHandle* decoder_ = nullptr;
  CabBuffer input_;
  CabBuffer output_;

  CabOpenFile cabinet_;
  CabStream list_;  // the header and the file list
  CabStream data_;  // folder entries and data blocks
};

CabReader* CabReaderCreate(CabCallbacks& callbacks, int32_t processor_type, CabError& error) {
  CabReader* reader = CabNew<CabReader>(callbacks, callbacks, processor_type, error);
  if (!reader) {
    error.code = CabErr::kNoMemory;
    error.extra = 0;
    error.flag = 1;
  }
  return reader;
}

bool CabReaderIsCabinet(CabReader& reader, int32_t file, CabInfo& info) { return reader.IsCabinet(file, info); }

bool CabReaderCopy(CabReader& reader, const char* cabinet_name, const char* cabinet_path, uint32_t flags,
                   CabNotifyFn notify, CabBlockHookFn hook, void* context) {
  return reader.Copy(cabinet_name, cabinet_path, flags, notify, hook, context);
}

bool CabReaderDestroy(CabReader* reader) {
  if (reader) CabDelete(reader->callbacks(), reader);
  return true;
}

}  // namespace kvarc
