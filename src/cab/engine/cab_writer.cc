/*
 * Builds cabinets in stages, each kept in temporary files. AddFile reads a source into an input
 * buffer one block long; a full buffer is compressed and appended to the open folder's data, and
 * the file's entry goes to a second folder file. CloseFolder moves the open folder into the three
 * temporary files of the cabinet under construction, splitting it when the maximum size is
 * exceeded, and WriteCabinet joins those three behind a header. The order of calls is create, add
 * files, flush, destroy; destroying without a flush discards what is still pending. Failures go
 * into the caller's error record, and the method that met one returns false.
 */
#include "cab/engine/cab_writer.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "cab/codec/mszip_encoder.h"
#include "util/bytes.h"

namespace kvarc {
namespace {

// A temporary file is asked for this many times before the writer gives up.
constexpr int kTempAttempts = 11;
// The cabinet file is assembled from the temporary files through a buffer of
// this size.
constexpr size_t kCopyBufferSize = 32768;
// Header reserve areas are written as zeros this many bytes at a time.
constexpr size_t kZeroChunk = 256;

// The folder, file and block counts and the cabinet index are stored in 16-bit fields, so each is
// checked against this before it is stored.
constexpr uint32_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;
// The folder and data reserve sizes are stored in one byte each, the header reserve size in two.
// Start refuses larger values, which lets the buffers sized by the next two constants hold any
// header or entry it accepted.
constexpr size_t kMaxReserve = 255;
constexpr size_t kMaxHeaderReserve = 65535;
constexpr size_t kMaxDataHeader = kCabDataSize + kMaxReserve;
constexpr size_t kMaxFolderEntry = kCabFolderSize + kMaxReserve;
// "!CAB" stands in the signature's place until the cabinet is complete.
constexpr uint8_t kIncompleteSignature[4] = {'!', 'C', 'A', 'B'};

// Saturates instead of wrapping: 0x100000005 becomes 0xFFFFFFFF, not 5. Where the exact value
// matters, the caller checks the 64-bit size separately.
uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, kMax32)); }

// The length of a text of at most max characters (one that runs on is cut there).
size_t BoundedLength(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// The result leaves room for the NUL, so a text without one is cut to fit a kCabTextSize array.
size_t TextLength(const char* text) { return BoundedLength(text, kCabTextSize - 1); }

void CopyText(char (&to)[kCabTextSize], const char* from) {
  const size_t n = TextLength(from);
  std::memmove(to, from, n);
  to[n] = '\0';
}

// The caller and the next-cabinet callback fill these arrays, so the last byte is forced to NUL
// before they are used as strings.
void TerminateTexts(CabSetParams& p) {
  p.disk_name[kCabTextSize - 1] = '\0';
  p.cabinet_name[kCabTextSize - 1] = '\0';
  p.cabinet_path[kCabTextSize - 1] = '\0';
}

// A temporary file: its byte count, its handle (-1 when none) and its name.
struct TempRecord {
  // The size is counted by WriteTemp, never asked of the file. Copying a record copies its handle,
  // so after a hand-over the source must be reset, or both records would close the same file.
  uint64_t size = 0;
  int32_t handle = -1;
  char name[kCabTextSize] = {};
};

}  // namespace

// The state has two levels: the folder part collects blocks and entries of the open folder, the
// cabinet part collects closed folders until a cabinet is written. The callbacks and the error
// record are held by reference and must outlive the writer, its destruction included.
class CabWriter {
 public:
  CabWriter(CabWriterCallbacks& callbacks, CabWriterError& error) noexcept
      : callbacks_(callbacks), error_(error), input_(callbacks), output_(callbacks) {}
  // The writer owns temporary files and a compressor; a copy would release them a second time.
  CabWriter(const CabWriter&) = delete;
  CabWriter& operator=(const CabWriter&) = delete;

  bool Start(const CabSetParams& params) noexcept;
  bool AddFile(const char* source, const char* name, bool run, CabWriterProgress& progress, uint16_t type_word) noexcept;
  bool Flush(bool next_cabinet, CabWriterProgress& progress) noexcept;
  bool Release() noexcept;
  CabWriterCallbacks& callbacks() noexcept { return callbacks_; }

 private:
  // Returns false so that a caller can fail and return in one statement. It overwrites an earlier
  // failure, which is why cleanup code saves the record first and puts it back.
  bool Fail(CabWriterErr code, int32_t extra = 0) noexcept {
    error_ = {code, extra, 1};
    return false;
  }

  // ---- temporary files ----
  bool MakeTemp(TempRecord& t) noexcept;
  // Either opens all the listed files or leaves none of them open.
  bool MakeTemps(std::initializer_list<TempRecord*> temps) noexcept;
  bool DisposeTemp(TempRecord& t) noexcept;
  bool WriteTemp(TempRecord& t, std::span<const uint8_t> bytes) noexcept;
  bool ReadTemp(TempRecord& t, std::span<uint8_t> dest) noexcept;
  bool SeekTemp(TempRecord& t, uint64_t position) noexcept;
  // Reads a NUL-terminated name at position; position moves past it.
  bool ReadName(TempRecord& t, uint64_t& position, char (&name)[kCabTextSize]) noexcept;

  // ---- folders and blocks ----
  bool SwitchCompressor(uint16_t type_word) noexcept;
  bool WriteBlock(CabWriterProgress& progress) noexcept;
  bool CloseFolder(bool next_cabinet, CabWriterProgress& progress) noexcept;
  bool PlaceBlocks(int64_t room, uint64_t& placed, uint64_t& handled, uint64_t total, uint8_t* entry,
                   CabWriterProgress& progress) noexcept;
  bool PlaceFiles(uint64_t placed) noexcept;
  // The written cabinet's successor becomes the cabinet under construction.
  void StartNextCabinet() noexcept;

  // ---- cabinets ----
  uint64_t NamesLength() const noexcept;
  uint64_t NextNamesLength() const noexcept;
  bool WriteCabinet(CabWriterProgress& progress, uint64_t progress_done, uint64_t progress_total,
                    uint64_t estimate) noexcept;
  bool WriteCabinetBody(int32_t file, uint64_t header_total, uint64_t& done, uint64_t progress_total,
                        CabWriterProgress& progress) noexcept;
  bool Report(CabWriterProgress& progress, CabStatusKind kind, uint64_t value1, uint64_t value2) noexcept {
    if (progress.Status(kind, Clamp32(value1), Clamp32(value2)) == -1) return Fail(CabWriterErr::kAborted);
    return true;
  }

  CabWriterCallbacks& callbacks_;
  CabWriterError& error_;

  // ---- the cabinet part ----
  CabSetParams current_{};
  // The settings offered to the next-cabinet callback; StartNextCabinet makes them current once
  // the cabinet before is written.
  CabSetParams next_{};
  uint32_t header_reserve_total_ = 0;  // 0, or the header reserve plus its 4 size bytes
  // The fixed header with its reserve part, without the previous and next names; NamesLength adds
  // those.
  uint32_t header_size_ = kCabHeaderSize;
  uint32_t folder_entry_size_ = kCabFolderSize;
  uint32_t data_header_size_ = kCabDataSize;
  uint32_t folder_count_ = 0;  // of the cabinet under construction
  uint32_t file_count_ = 0;
  uint32_t cabinets_written_ = 0;
  // The folder index given to files that begin in the folder being closed.
  uint32_t next_folder_index_ = 0;
  // In the name pairs here and below, an empty cabinet name means there is no such neighbour, so
  // neither flag nor texts are written.
  char previous_cabinet_[kCabTextSize] = {};
  char previous_disk_[kCabTextSize] = {};
  char next_cabinet_[kCabTextSize] = {};
  char next_disk_[kCabTextSize] = {};
  char closing_cabinet_[kCabTextSize] = {};  // the cabinet a split closes
  char closing_disk_[kCabTextSize] = {};
  // The size told to the next-cabinet callback, kept so that the status call after writing can set
  // it beside the real size.
  uint64_t split_estimate_ = 0;
  // The finished cabinet holds these in another order: folder entries, file entries, data blocks.
  // Until then their sizes feed the estimate of the cabinet's size.
  TempRecord cabinet_data_;
  TempRecord cabinet_files_;
  TempRecord cabinet_folders_;

  // ---- the folder part ----
  uint16_t type_word_ = kCabNoMethod;
  CabCompressorHandle* compressor_ = nullptr;
  CabBuffer input_;
  CabBuffer output_;
  uint32_t waiting_ = 0;              // bytes in the input buffer
  // Serves as the next file's offset within the folder, and returns to 0 when the folder closes.
  uint64_t folder_uncompressed_ = 0;  // of the open folder so far
  // The first block of the folder data is the second part of a block split
  // at the end of the previous cabinet: it cannot be split again.
  bool continues_split_block_ = false;
  // Block headers and compressed bytes alternate here, checksums still 0. The file beside it holds
  // the entries, each followed by its NUL-terminated name.
  TempRecord folder_data_;
  TempRecord folder_files_;
  // What a closing pass keeps for the next cabinet.
  TempRecord rest_data_;
  TempRecord rest_files_;
};

// ---- temporary files -----------------------------------------------------------

bool CabWriter::MakeTemp(TempRecord& t) noexcept {
  // Stays 0 when no attempt got as far as a failing Open, so the recorded extra value then carries
  // no file error.
  int32_t last_error = 0;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    t.name[0] = '\0';
    // A refused name uses up an attempt, so the loop ends even when no name can be had.
    if (!callbacks_.TempName(t.name)) continue;
    t.name[kCabTextSize - 1] = '\0';
    int32_t error = 0;
    const int32_t handle = callbacks_.Open(t.name, kCabTempFileFlags, kCabWriterMode, error);
    if (handle != -1) {
      t.handle = handle;
      t.size = 0;
      return true;
    }
    last_error = error;
  }
  return Fail(CabWriterErr::kTempFile, last_error);
}

bool CabWriter::MakeTemps(std::initializer_list<TempRecord*> temps) noexcept {
  for (TempRecord* t : temps) {
    if (MakeTemp(*t)) continue;
    // Disposing of the files already made can fail too and would replace the reason for the first
    // failure.
    const CabWriterError failure = error_;
    // The whole list is passed over; a record whose handle is still -1 is skipped by DisposeTemp.
    for (TempRecord* made : temps) DisposeTemp(*made);
    error_ = failure;
    return false;
  }
  return true;
}

bool CabWriter::DisposeTemp(TempRecord& t) noexcept {
  // Makes a second call harmless, so error paths and Release need not know which files exist.
  if (t.handle == -1) return true;
  bool ok = true;
  int32_t error = 0;
  if (callbacks_.Close(t.handle, error) != 0) ok = Fail(CabWriterErr::kTempFile, error);
  // Deletion is tried even when closing failed, and the handle is forgotten either way, so neither
  // step is repeated later.
  if (callbacks_.Delete(t.name, error) == -1) ok = Fail(CabWriterErr::kTempFile, error);
  t.handle = -1;
  t.size = 0;
  return ok;
}

bool CabWriter::WriteTemp(TempRecord& t, std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return true;
  int32_t error = 0;
  // Writes go to the file's current position without a seek. That appends, because a temporary
  // file is filled completely before it is first read and is not written again afterwards. A short
  // write counts as a failure and leaves the size unchanged.
  if (callbacks_.Write(t.handle, bytes, error) != static_cast<int32_t>(bytes.size())) {
    return Fail(CabWriterErr::kTempFile, error);
  }
  t.size += bytes.size();
  return true;
}

bool CabWriter::ReadTemp(TempRecord& t, std::span<uint8_t> dest) noexcept {
  int32_t error = 0;
  if (!dest.empty() && callbacks_.Read(t.handle, dest, error) != static_cast<int32_t>(dest.size())) {
    return Fail(CabWriterErr::kTempFile, error);
  }
  return true;
}

bool CabWriter::SeekTemp(TempRecord& t, uint64_t position) noexcept {
  int32_t error = 0;
  // The callback must answer with the very position asked for; anything else is a failure.
  if (callbacks_.Seek(t.handle, static_cast<int64_t>(position), kCabSeekBegin, error) !=
      static_cast<int64_t>(position)) {
    return Fail(CabWriterErr::kTempFile, error);
  }
  return true;
}

bool CabWriter::ReadName(TempRecord& t, uint64_t& position, char (&name)[kCabTextSize]) noexcept {
  // The file must already stand at position. A full name buffer is read, usually running into the
  // following entry, and the final seek goes back to just behind the NUL. With position 16 and the
  // name "a.txt", 6 bytes belong to the name and both position and file end up at 22. The inner
  // minimum keeps the subtraction from wrapping when position lies past the end; n is then 0 and
  // the search for a NUL fails.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kCabTextSize, t.size - std::min(t.size, position)));
  if (!ReadTemp(t, std::span(reinterpret_cast<uint8_t*>(name), n))) return false;
  const void* end = std::memchr(name, '\0', n);
  if (!end) return Fail(CabWriterErr::kTempFile);
  position += static_cast<size_t>(static_cast<const char*>(end) - name) + 1;
  return SeekTemp(t, position);
}

// ---- creation and release ----------------------------------------------------------

bool CabWriter::Start(const CabSetParams& params) noexcept {
  if (params.header_reserve > kMaxHeaderReserve || params.folder_reserve > kMaxReserve ||
      params.data_reserve > kMaxReserve) {
    return Fail(CabWriterErr::kCabinetFile);
  }
  current_ = params;
  TerminateTexts(current_);
  // A maximum of 0 asks for the default, so later size arithmetic does not start from 0.
  if (current_.max_cabinet_size == 0) current_.max_cabinet_size = kCabDefaultMaxSize;
  next_ = current_;
  // One nonzero reserve is enough to make the 4 size bytes necessary. With a data reserve of 8 and
  // no others, the header grows from 36 to 40 bytes and each block header from 8 to 16.
  const bool reserves = params.header_reserve != 0 || params.folder_reserve != 0 || params.data_reserve != 0;
  header_reserve_total_ = reserves ? params.header_reserve + static_cast<uint32_t>(kCabReserveSizesSize) : 0;
  header_size_ = static_cast<uint32_t>(kCabHeaderSize) + header_reserve_total_;
  folder_entry_size_ = static_cast<uint32_t>(kCabFolderSize) + params.folder_reserve;
  data_header_size_ = static_cast<uint32_t>(kCabDataSize) + params.data_reserve;
  // If the second group fails, the first stays open; CabWriterCreate then destroys the writer,
  // which disposes of it.
  return MakeTemps({&folder_data_, &folder_files_}) &&
         MakeTemps({&cabinet_data_, &cabinet_files_, &cabinet_folders_});
}

bool CabWriter::Release() noexcept {
  // Works on through failures so that one bad file does not keep the rest from being released; the
  // error record keeps the last failure.
  bool ok = true;
  if (compressor_ && MszipCompressorDestroy(compressor_) != CabCompressResult::kOk) {
    ok = Fail(CabWriterErr::kCompressor);
  }
  compressor_ = nullptr;
  input_.Release();
  output_.Release();
  for (TempRecord* t : {&folder_data_, &folder_files_, &rest_data_, &rest_files_, &cabinet_data_, &cabinet_files_,
                        &cabinet_folders_}) {
    // DisposeTemp stands first because a false ok on the left would skip the call.
    ok = DisposeTemp(*t) && ok;
  }
  return ok;
}

// ---- adding files ----------------------------------------------------------------

bool CabWriter::SwitchCompressor(uint16_t type_word) noexcept {
  // The folder must be closed before this, since the input buffer is released and waiting bytes
  // would be lost. AddFile sees to that.
  if (compressor_) {
    const CabCompressResult released = MszipCompressorDestroy(compressor_);
    // Cleared before the result is looked at, so that Release does not destroy the compressor
    // again.
    compressor_ = nullptr;
    if (released != CabCompressResult::kOk) return Fail(CabWriterErr::kCompressor);
  }
  input_.Release();
  output_.Release();
  // Until both buffers exist the type stays unset, so after a failed switch the next AddFile sees
  // a different type word and sets everything up again.
  type_word_ = kCabNoMethod;
  uint32_t max_input = kCabBlockMax;
  uint32_t capacity = kCabBlockMax;
  if (CabMethodOf(type_word) == static_cast<uint16_t>(CabMethod::kMszip) &&
      MszipCompressorCreate(max_input, callbacks_, capacity, &compressor_) != CabCompressResult::kOk) {
    compressor_ = nullptr;
    return Fail(CabWriterErr::kCompressor);
  }
  // The buffers are allocated after the compressor is created, from the two variables passed to
  // it. Stored blocks use the same size for both, so the copy in WriteBlock fits.
  if (!output_.Allocate(capacity) || !input_.Allocate(max_input)) return Fail(CabWriterErr::kNoMemory);
  type_word_ = type_word;
  return true;
}

bool CabWriter::WriteBlock(CabWriterProgress& progress) noexcept {
  // No empty block is ever written, so CloseFolder can call this unconditionally, and a folder of
  // zero-length files has entries but no blocks.
  if (waiting_ == 0) return true;
  uint32_t compressed = 0;
  switch (static_cast<CabMethod>(CabMethodOf(type_word_))) {
    case CabMethod::kStored:
      std::memcpy(output_.data(), input_.data(), waiting_);
      compressed = waiting_;
      break;
    case CabMethod::kMszip:
      if (MszipCompressorCompress(compressor_, std::span(input_.data(), waiting_), output_.span(), compressed) !=
          CabCompressResult::kOk) {
        return Fail(CabWriterErr::kCompressor);
      }
      break;
    default:
      return Fail(CabWriterErr::kBadMethod);
  }
  // Checksum 0 for now; the block gets its checksum when it is placed.
  uint8_t header[kMaxDataHeader] = {};
  // Bytes 4 and 5 hold the compressed count, bytes 6 and 7 the uncompressed one; a data reserve
  // behind them stays zero. PlaceBlocks relies on this layout to find where the next block starts.
  StoreLe16(header + 4, static_cast<uint16_t>(compressed));
  StoreLe16(header + 6, static_cast<uint16_t>(waiting_));
  if (!WriteTemp(folder_data_, std::span(header, data_header_size_)) ||
      !WriteTemp(folder_data_, std::span(output_.data(), compressed)) ||
      !Report(progress, CabStatusKind::kBlock, compressed, waiting_)) {
    return false;
  }
  waiting_ = 0;
  return true;
}

bool CabWriter::AddFile(const char* source, const char* name, bool run, CabWriterProgress& progress,
                        uint16_t type_word) noexcept {
  const uint16_t method = CabMethodOf(type_word);
  if (method != static_cast<uint16_t>(CabMethod::kStored) && method != static_cast<uint16_t>(CabMethod::kMszip)) {
    return Fail(CabWriterErr::kBadMethod);
  }
  // The reader refuses names it cannot hold with their NUL.
  const size_t name_length = name ? BoundedLength(name, kCabTextSize) : 0;
  // The length was measured up to kCabTextSize, one more than a name may have, so a result equal
  // to it reveals a name that is too long.
  if (name_length == 0 || name_length >= kCabTextSize || !source) return Fail(CabWriterErr::kOpenSource);
  // A folder has a single type word, so any change in it, not only in the method, ends the folder.
  // This can already write cabinets if the folder does not fit the current one.
  if (type_word != type_word_ && (!CloseFolder(false, progress) || !SwitchCompressor(type_word))) return false;

  const uint64_t offset = folder_uncompressed_;
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t attributes = 0;
  int32_t error = 0;
  const int32_t file = progress.OpenInfo(source, date, time, attributes, error);
  if (file == -1) return Fail(CabWriterErr::kOpenSource, error);
  if (run) attributes = static_cast<uint16_t>(attributes | kCabAttrRunAfterExtract);
  bool ok = true;
  for (;;) {
    // Files of a folder share blocks: a new file continues right behind the last one's bytes in
    // the buffer. A full buffer is written out before the loop comes round, as a read into no room
    // would return 0 and look like the end of the source.
    const size_t room = input_.size() - waiting_;
    const int32_t n = callbacks_.Read(file, std::span(input_.data() + waiting_, room), error);
    if (n == 0) break;
    // An answer larger than the room would push the waiting count past the buffer.
    if (n < 0 || static_cast<size_t>(n) > room) {
      ok = Fail(CabWriterErr::kReadSource, error);
      break;
    }
    waiting_ += static_cast<uint32_t>(n);
    folder_uncompressed_ += static_cast<uint32_t>(n);
    // File offsets and sizes within a folder are 32 bits.
    if (folder_uncompressed_ > kMax32) {
      ok = Fail(CabWriterErr::kReadSource);
      break;
    }
    if (waiting_ == input_.size() && !WriteBlock(progress)) {
      ok = false;
      break;
    }
  }
  // The source is closed on success and failure alike, and its result is ignored so that it cannot
  // hide a read error.
  int32_t ignored = 0;
  callbacks_.Close(file, ignored);
  if (!ok) return false;

  uint8_t entry[kCabFileSize] = {};
  // With 40000 bytes already in the folder and a file of 10000, the size is 50000 - 40000 = 10000
  // and the offset 40000. The folder index at byte 8 stays 0 until PlaceFiles knows where the file
  // lands.
  StoreLe32(entry, static_cast<uint32_t>(folder_uncompressed_ - offset));
  StoreLe32(entry + 4, static_cast<uint32_t>(offset));
  StoreLe16(entry + 10, date);
  StoreLe16(entry + 12, time);
  StoreLe16(entry + 14, attributes);
  if (!WriteTemp(folder_files_, entry) ||
      !WriteTemp(folder_files_, std::span(reinterpret_cast<const uint8_t*>(name), name_length + 1))) {
    return false;
  }
  // Bytes still waiting in the input buffer are not counted.
  if (folder_data_.size > current_.folder_threshold) return CloseFolder(false, progress);
  const uint64_t total = folder_files_.size + header_size_ + cabinet_files_.size + folder_entry_size_ +
                         cabinet_folders_.size + cabinet_data_.size + folder_data_.size;
  // The neighbours' names are not counted here, but CloseFolder adds them, and its own total is
  // never smaller. Going over the limit here therefore makes it write a cabinet as well.
  if (total > current_.max_cabinet_size) return CloseFolder(false, progress);
  return true;
}

// ---- closing a folder ----------------------------------------------------------------

uint64_t CabWriter::NamesLength() const noexcept {
  uint64_t n = 0;
  // Each neighbour takes two texts with their NULs: "a2.cab" and "Disk 2" need 6 + 1 + 6 + 1 = 14
  // bytes.
  if (previous_cabinet_[0]) n += TextLength(previous_cabinet_) + 1 + TextLength(previous_disk_) + 1;
  return n + NextNamesLength();
}

uint64_t CabWriter::NextNamesLength() const noexcept {
  return next_cabinet_[0] ? TextLength(next_cabinet_) + 1 + TextLength(next_disk_) + 1 : 0;
}

// Copies the folder's blocks into the cabinet until the limit and the remainder into rest_data_.
// The room already has the whole folder subtracted, so adding its data size back gives what the
// blocks may use: a maximum of 100000, a total of 130024 and 60024 bytes of folder data give a
// room of -30024 and a limit of 30000. Once one block is split or held back, the following ones
// fail both tests too, so the order of the blocks is kept.
bool CabWriter::PlaceBlocks(int64_t room, uint64_t& placed, uint64_t& handled, uint64_t total, uint8_t* entry,
                            CabWriterProgress& progress) noexcept {
  // The folder's data may take this many bytes of the cabinet.
  const int64_t limit = room + static_cast<int64_t>(folder_data_.size);
  uint32_t blocks = 0;
  uint64_t consumed = 0;
  bool first = true;
  uint8_t header[kMaxDataHeader];
  while (consumed < folder_data_.size) {
    if (!ReadTemp(folder_data_, std::span(header, data_header_size_))) return false;
    const uint16_t count = LoadLe16(header + 4);
    // Checked before the read, because the count decides how much goes into the output buffer.
    if (count > output_.size()) return Fail(CabWriterErr::kTempFile);
    if (!ReadTemp(folder_data_, std::span(output_.data(), count))) return false;
    const std::span<const uint8_t> bytes(output_.data(), count);
    const auto before = static_cast<int64_t>(consumed);
    consumed += data_header_size_ + count;
    const bool continued_part = first && continues_split_block_;
    first = false;
    if (static_cast<int64_t>(consumed) <= limit) {
      // The whole block (or a split block's second part) goes into this cabinet.
      if (++blocks > kMax16) return Fail(CabWriterErr::kCabinetFile);
      // A split block counts only when its second part is placed, since it cannot be decoded
      // before that. PlaceFiles depends on this to mark files that reach into it.
      placed += LoadLe16(header + 6);
      StoreLe32(header, CabDataChecksum(std::span(header, data_header_size_), bytes));
      if (!WriteTemp(cabinet_data_, std::span(header, data_header_size_)) || !WriteTemp(cabinet_data_, bytes)) {
        return false;
      }
      if (continued_part) continues_split_block_ = false;
    } else if (before + data_header_size_ < limit) {
      // Split: the first part ends this cabinet with an uncompressed count of
      // 0; the rest, with the block's own count, starts the next one. A
      // block's second part cannot be split again: the reader joins two parts.
      if (continued_part) return Fail(CabWriterErr::kCabinetFile);
      if (++blocks > kMax16) return Fail(CabWriterErr::kCabinetFile);
      // With a limit of 30000, an 8-byte block header and 20008 bytes before it, a block of 20000
      // leaves 30000 - 20008 - 8 = 9984 bytes here and 10016 for the next cabinet. The two tests
      // above guarantee at least one byte on each side.
      const auto first_part = static_cast<uint16_t>(limit - before - data_header_size_);
      uint8_t part_header[kMaxDataHeader] = {};
      StoreLe16(part_header + 4, first_part);
      StoreLe32(part_header, CabDataChecksum(std::span(part_header, data_header_size_), bytes.first(first_part)));
      // The rest keeps checksum 0 for now; its checksum is computed when a later pass places it.
      StoreLe16(header + 4, static_cast<uint16_t>(count - first_part));
      if (!WriteTemp(cabinet_data_, std::span(part_header, data_header_size_)) ||
          !WriteTemp(cabinet_data_, bytes.first(first_part)) ||
          !WriteTemp(rest_data_, std::span(header, data_header_size_)) ||
          !WriteTemp(rest_data_, bytes.subspan(first_part))) {
        return false;
      }
      continues_split_block_ = true;
    } else {
      // The second part must follow in the cabinet right after the first, so it cannot be put off
      // to a later one.
      if (continued_part) return Fail(CabWriterErr::kCabinetFile);
      if (!WriteTemp(rest_data_, std::span(header, data_header_size_)) || !WriteTemp(rest_data_, bytes)) {
        return false;
      }
    }
    handled += data_header_size_ + count;
    if (!Report(progress, CabStatusKind::kProgress, handled, total)) return false;
  }
  // Counts this cabinet's blocks only; a split block is counted once on each side.
  StoreLe16(entry + 4, static_cast<uint16_t>(blocks));
  return true;
}

// Copies the entries into the cabinet with their final folder index, and those not finished here
// into rest_files_ as well. It has to run after PlaceBlocks, whose placed count tells how far the
// folder's data reaches.
bool CabWriter::PlaceFiles(uint64_t placed) noexcept {
  if (!SeekTemp(folder_files_, 0)) return false;
  uint64_t position = 0;
  uint8_t entry[kCabFileSize];
  char name[kCabTextSize];
  while (position < folder_files_.size) {
    if (!ReadTemp(folder_files_, entry)) return false;
    position += kCabFileSize;
    if (!ReadName(folder_files_, position, name)) return false;
    const uint32_t size = LoadLe32(entry);
    const uint32_t offset = LoadLe32(entry + 4);
    uint16_t index = LoadLe16(entry + 8);
    const bool continued = index == kCabContinuedFromPrevious || index == kCabContinuedPreviousAndNext;
    // Called once for each cabinet that lists the file, so a file spread over three is announced
    // three times, the last two as continued.
    if (callbacks_.FilePlaced(current_, name, size, continued) == -1) return Fail(CabWriterErr::kAborted);
    if (!continued) index = static_cast<uint16_t>(next_folder_index_);
    // With 65536 bytes placed, a file at offset 60000 of size 10000 ends at 70000 and is marked as
    // continuing. In the next cabinet it comes back as continued from the previous one, and
    // becomes continued both ways if the count, which runs on over the cabinets, still falls short
    // of 70000.
    if (uint64_t{offset} + size > placed) index = continued ? kCabContinuedPreviousAndNext : kCabContinuedToNext;
    StoreLe16(entry + 8, index);
    const std::span<const uint8_t> name_bytes(reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1);
    if (++file_count_ > kMax16) return Fail(CabWriterErr::kCabinetFile);
    if (!WriteTemp(cabinet_files_, entry) || !WriteTemp(cabinet_files_, name_bytes)) return false;
    if (ContinuesIntoNextCabinet(index)) {
      // The marker doubles as memory: on the next pass it tells the loop that the file began
      // earlier, so it keeps a marker instead of getting a folder index.
      StoreLe16(entry + 8, kCabContinuedFromPrevious);
      if (!WriteTemp(rest_files_, entry) || !WriteTemp(rest_files_, name_bytes)) return false;
    }
  }
  return true;
}

void CabWriter::StartNextCabinet() noexcept {
  // A next cabinet on the same disk keeps what the status callback left of
  // the maximum size.
  if (current_.max_cabinet_size != 0 && next_.disk_number == current_.disk_number) {
    next_.max_cabinet_size = current_.max_cabinet_size;
  }
  current_ = next_;
  // A folder carried over comes first in the new cabinet.
  next_folder_index_ = 0;
}

bool CabWriter::CloseFolder(bool next_cabinet, CabWriterProgress& progress) noexcept {
  // Cleared so that these names can only come from a cabinet closed during this call; WriteCabinet
  // turns them into the previous names.
  closing_cabinet_[0] = closing_disk_[0] = '\0';
  // The partly filled buffer must become a block before the folder's size is measured.
  if (!WriteBlock(progress)) return false;
  // Folders decode independently of each other, so the next one must not refer back to this one's
  // data.
  if (compressor_ && MszipCompressorReset(compressor_) != CabCompressResult::kOk) {
    return Fail(CabWriterErr::kCompressor);
  }
  folder_uncompressed_ = 0;
  continues_split_block_ = false;
  if (folder_data_.size == 0 && folder_files_.size == 0) return true;

  // The folder's uncompressed bytes placed so far, over every cabinet this
  // closing writes.
  uint64_t placed = 0;
  // Each pass fills one cabinet and leaves the remainder of the folder as the input of the next
  // pass. A folder that fits needs one pass, as nothing remains.
  while (folder_data_.size != 0 || folder_files_.size != 0) {
    uint64_t total = folder_files_.size + header_size_ + cabinet_files_.size + folder_entry_size_ +
                     folder_data_.size + cabinet_folders_.size + cabinet_data_.size + NamesLength();
    if (!Report(progress, CabStatusKind::kProgress, 0, total)) return false;
    int64_t room = int64_t{current_.max_cabinet_size} - static_cast<int64_t>(total);
    if (!MakeTemps({&rest_data_, &rest_files_})) return false;

    const bool close_cabinet = room < 0 || next_cabinet;
    if (close_cabinet) {
      CopyText(closing_cabinet_, current_.cabinet_name);
      CopyText(closing_disk_, current_.disk_name);
      // The callback may choose names of another length, so the old ones leave the total before
      // the call and the new ones join it afterwards, with the room worked out again.
      total -= NextNamesLength();
      // The callback starts from the current settings with the number raised by one and changes
      // what it wants.
      next_ = current_;
      ++next_.cabinet_number;
      split_estimate_ = total;
      if (progress.NextCabinet(next_, Clamp32(total)) == -1) return Fail(CabWriterErr::kAborted);
      TerminateTexts(next_);
      CopyText(next_cabinet_, next_.cabinet_name);
      CopyText(next_disk_, next_.disk_name);
      total += NextNamesLength();
      room = int64_t{current_.max_cabinet_size} - static_cast<int64_t>(total);
      if (next_.max_cabinet_size == 0) next_.max_cabinet_size = kCabDefaultMaxSize;
      // When not even a block header and a byte of the folder fit, the
      // folder would leave an entry without blocks and its file entries in
      // a cabinet already full: the cabinet is written without it, and the
      // folder starts the next one whole.
      if (!continues_split_block_ &&
          room + static_cast<int64_t>(folder_data_.size) <= static_cast<int64_t>(data_header_size_)) {
        if (folder_count_ == 0) return Fail(CabWriterErr::kCabinetFile);  // not even into an empty one
        // This pass leaves no remainder, and the next one makes its own files.
        const bool disposed = DisposeTemp(rest_data_);
        if (!DisposeTemp(rest_files_) || !disposed || !WriteCabinet(progress, 0, total, split_estimate_)) {
          return false;
        }
        StartNextCabinet();
        // Tries the untouched folder again in the new cabinet. Its folder count is now 0, so if
        // the folder does not fit there either, the check above fails instead of repeating
        // forever.
        continue;
      }
    }

    uint8_t entry[kMaxFolderEntry] = {};
    StoreLe32(entry, Clamp32(cabinet_data_.size));  // relative to the data section until written
    StoreLe16(entry + 6, type_word_);
    uint64_t handled = 0;
    if (!SeekTemp(folder_data_, 0) || !PlaceBlocks(room, placed, handled, total, entry, progress)) return false;
    if (++folder_count_ > kMax16) return Fail(CabWriterErr::kCabinetFile);
    if (!WriteTemp(cabinet_folders_, std::span(entry, folder_entry_size_)) || !PlaceFiles(placed)) return false;

    // Both files are read out by now. The remainder takes their place, and the rest records are
    // reset so that each handle has one owner.
    const bool disposed = DisposeTemp(folder_data_);
    if (!DisposeTemp(folder_files_) || !disposed) return false;
    folder_data_ = rest_data_;
    folder_files_ = rest_files_;
    rest_data_ = TempRecord();
    rest_files_ = TempRecord();

    if (close_cabinet) {
      if (!WriteCabinet(progress, handled, total, split_estimate_)) return false;
      StartNextCabinet();
    }
  }
  // After a requested change of cabinet the index is already 0 for the empty new one. Otherwise
  // the folder sits in the cabinet under construction: one carried over is folder 0 there, so the
  // next gets 1.
  if (!next_cabinet) ++next_folder_index_;
  return true;
}

// ---- writing the cabinet ----------------------------------------------------------------

bool CabWriter::WriteCabinetBody(int32_t file, uint64_t header_total, uint64_t& done, uint64_t progress_total,
                                 CabWriterProgress& progress) noexcept {
  int32_t error = 0;
  auto write = [&](std::span<const uint8_t> bytes) {
    if (bytes.empty() || callbacks_.Write(file, bytes, error) == static_cast<int32_t>(bytes.size())) return true;
    return Fail(CabWriterErr::kCabinetFile, error);
  };
  // Folder entries, their first-block offsets made absolute.
  const uint64_t data_start = header_total + cabinet_folders_.size + cabinet_files_.size;
  // Ensures that the absolute offsets stored below fit their 32-bit fields.
  if (data_start + cabinet_data_.size > kMax32) return Fail(CabWriterErr::kCabinetFile);
  if (!SeekTemp(cabinet_folders_, 0)) return false;
  uint8_t entry[kMaxFolderEntry];
  for (uint64_t at = 0; at < cabinet_folders_.size; at += folder_entry_size_) {
    if (!ReadTemp(cabinet_folders_, std::span(entry, folder_entry_size_))) return false;
    // With a 36-byte header, one 8-byte folder entry and 44 bytes of file entries, the data starts
    // at 88, so a folder stored with offset 0 gets 88.
    StoreLe32(entry, static_cast<uint32_t>(LoadLe32(entry) + data_start));
    if (!write(std::span(entry, folder_entry_size_))) return false;
  }
  CabBuffer buffer(callbacks_);
  if (!buffer.Allocate(kCopyBufferSize)) return Fail(CabWriterErr::kNoMemory);
  for (TempRecord* t : {&cabinet_files_, &cabinet_data_}) {
    if (!SeekTemp(*t, 0)) return false;
    // Copies in pieces of at most the buffer size: 70000 bytes go as 32768, 32768 and 4464. Each
    // piece is reported, which gives the caller a chance to stop.
    for (uint64_t left = t->size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!ReadTemp(*t, buffer.span().first(n)) || !write(buffer.span().first(n))) return false;
      left -= n;
      done += n;
      if (!Report(progress, CabStatusKind::kProgress, done, progress_total)) return false;
    }
  }
  return true;
}

bool CabWriter::WriteCabinet(CabWriterProgress& progress, uint64_t progress_done, uint64_t progress_total,
                             uint64_t estimate) noexcept {
  // Each text has at most kCabTextSize - 1 characters, so both and one NUL fit.
  char path[2 * kCabTextSize];
  const size_t path_length = TextLength(current_.cabinet_path);
  std::memcpy(path, current_.cabinet_path, path_length);
  std::memcpy(path + path_length, current_.cabinet_name, TextLength(current_.cabinet_name) + 1);
  // The index field takes 0 to 65535, so the 65536th cabinet is the last one possible.
  if (cabinets_written_ > kMax16) return Fail(CabWriterErr::kCabinetFile);

  int32_t error = 0;
  const int32_t file = callbacks_.Open(path, kCabCabinetFileFlags, kCabWriterMode, error);
  if (file == -1) return Fail(CabWriterErr::kCabinetFile, error);
  bool closed = false;
  auto abandon = [&] {
    // An unfinished cabinet goes: closed (unless it was) and deleted.
    const CabWriterError failure = error_;
    int32_t ignored = 0;
    if (!closed) callbacks_.Close(file, ignored);
    callbacks_.Delete(path, ignored);
    error_ = failure;
    return false;
  };
  auto write = [&](std::span<const uint8_t> bytes) {
    if (bytes.empty() || callbacks_.Write(file, bytes, error) == static_cast<int32_t>(bytes.size())) return true;
    return Fail(CabWriterErr::kCabinetFile, error);
  };
  auto write_text = [&](const char* text) {
    return write(std::span(reinterpret_cast<const uint8_t*>(text), TextLength(text) + 1));
  };

  // This sum has to match what is written below byte for byte, because the file and data offsets
  // are computed from it.
  uint64_t header_total = header_size_;
  uint16_t flags = 0;
  if (previous_cabinet_[0]) {
    flags |= kCabFlagPrevious;
    header_total += TextLength(previous_cabinet_) + 1 + TextLength(previous_disk_) + 1;
  }
  if (next_cabinet_[0]) {
    flags |= kCabFlagNext;
    header_total += NextNamesLength();
  }
  if (header_reserve_total_ != 0) flags |= kCabFlagReserve;
  const uint64_t size = header_total + cabinet_folders_.size + cabinet_files_.size + cabinet_data_.size;
  uint8_t header[kCabHeaderSize] = {};
  std::memcpy(header, kIncompleteSignature, 4);
  StoreLe32(header + 8, Clamp32(size));
  StoreLe32(header + 16, Clamp32(header_total + cabinet_folders_.size));
  StoreLe16(header + 24, kCabVersion);
  StoreLe16(header + 26, static_cast<uint16_t>(folder_count_));
  StoreLe16(header + 28, static_cast<uint16_t>(file_count_));
  StoreLe16(header + 30, flags);
  StoreLe16(header + 32, current_.set_id);
  StoreLe16(header + 34, static_cast<uint16_t>(cabinets_written_++));
  // The size field was clamped above, so a cabinet too large for it is turned away here.
  if (size > kMax32 || !write(header)) return abandon();
  if (header_reserve_total_ != 0) {
    uint8_t sizes[kCabReserveSizesSize];
    StoreLe16(sizes, static_cast<uint16_t>(current_.header_reserve));
    sizes[2] = static_cast<uint8_t>(current_.folder_reserve);
    sizes[3] = static_cast<uint8_t>(current_.data_reserve);
    if (!write(sizes)) return abandon();
    static constexpr uint8_t kZeros[kZeroChunk] = {};
    for (size_t left = current_.header_reserve; left > 0;) {
      const size_t n = std::min(left, kZeroChunk);
      if (!write(std::span(kZeros, n))) return abandon();
      left -= n;
    }
  }
  // The order is fixed by the format: previous cabinet and disk, then next cabinet and disk. The
  // flags in the header tell a reader which pairs to expect.
  if ((previous_cabinet_[0] && (!write_text(previous_cabinet_) || !write_text(previous_disk_))) ||
      (next_cabinet_[0] && (!write_text(next_cabinet_) || !write_text(next_disk_)))) {
    return abandon();
  }
  // The cabinet a split closed is the previous one of the cabinet that follows.
  CopyText(previous_cabinet_, closing_cabinet_);
  CopyText(previous_disk_, closing_disk_);
  next_cabinet_[0] = next_disk_[0] = '\0';

  uint64_t done = progress_done;
  if (!WriteCabinetBody(file, header_total, done, progress_total, progress)) return abandon();
  // The end position is the finished cabinet's real size, reported to the caller below; the second
  // seek goes back to the signature.
  const int64_t end = callbacks_.Seek(file, 0, kCabSeekEnd, error);
  if (end < 0 || callbacks_.Seek(file, 0, kCabSeekBegin, error) != 0) {
    Fail(CabWriterErr::kCabinetFile, error);
    return abandon();
  }
  // Written last, so a cabinet interrupted earlier is not recognised by its signature.
  if (!write(kCabSignature)) return abandon();
  // Set before the call so that abandon does not close the file a second time when closing fails.
  closed = true;
  if (callbacks_.Close(file, error) != 0) {
    Fail(CabWriterErr::kCabinetFile, error);
    return abandon();
  }

  // A fresh cabinet under construction.
  bool disposed = true;
  for (TempRecord* t : {&cabinet_data_, &cabinet_files_, &cabinet_folders_}) disposed = DisposeTemp(*t) && disposed;
  if (!disposed || !MakeTemps({&cabinet_data_, &cabinet_files_, &cabinet_folders_})) return false;
  folder_count_ = file_count_ = 0;
  // The cabinet is complete by now and stays on disk even if the answer stops the writer.
  const int32_t answer = progress.Status(CabStatusKind::kCabinet, Clamp32(estimate), Clamp32(uint64_t(end)));
  if (answer == -1) return Fail(CabWriterErr::kAborted);
  // The answer is taken off the maximum: 1000000 with an answer of 300000 leaves 700000. The lower
  // bound of 1 matters because 0 would be read as a request for the default size.
  const int64_t reduced = int64_t{current_.max_cabinet_size} - answer;
  current_.max_cabinet_size = static_cast<uint32_t>(std::clamp<int64_t>(reduced, 1, kMax32));
  return true;
}

bool CabWriter::Flush(bool next_cabinet, CabWriterProgress& progress) noexcept {
  if (!CloseFolder(next_cabinet, progress)) return false;
  // With next_cabinet the closing wrote the cabinet (when there was a folder).
  if (next_cabinet) return true;
  // The folder has been emptied into the cabinet's files, so their sizes, the header and the names
  // make up the whole cabinet.
  const uint64_t size = header_size_ + NamesLength() + cabinet_folders_.size + cabinet_files_.size + cabinet_data_.size;
  // The progress total leaves out the header and folder entries, because only the copied file
  // entries and data are reported.
  return WriteCabinet(progress, 0, cabinet_files_.size + cabinet_data_.size, size);
}

// ---- the interface ------------------------------------------------------------------

CabWriter* CabWriterCreate(CabWriterCallbacks& callbacks, const CabSetParams& params, CabWriterError& error) {
  // The first argument provides the memory; the other two go to the constructor.
  CabWriter* writer = CabNew<CabWriter>(callbacks, callbacks, error);
  if (!writer) {
    error = {CabWriterErr::kNoMemory, 0, 1};
    return nullptr;
  }
  if (!writer->Start(params)) {
    // Destroying a half-started writer releases whatever Start managed to open, and may record
    // failures of its own over the real reason.
    const CabWriterError failure = error;
    CabWriterDestroy(writer);
    error = failure;
    return nullptr;
  }
  return writer;
}

bool CabWriterAddFile(CabWriter& writer, const char* source_path, const char* name_in_cabinet,
                      bool run_after_extraction, CabWriterProgress& progress, uint16_t type_word) {
  return writer.AddFile(source_path, name_in_cabinet, run_after_extraction, progress, type_word);
}

bool CabWriterFlushCabinet(CabWriter& writer, bool next_cabinet, CabWriterProgress& progress) {
  return writer.Flush(next_cabinet, progress);
}

bool CabWriterDestroy(CabWriter* writer) {
  if (!writer) return true;
  // The writer's memory is freed whatever the result; false only reports that something could not
  // be released properly.
  const bool ok = writer->Release();
  CabDelete(writer->callbacks(), writer);
  return ok;
}

}  // namespace kvarc
