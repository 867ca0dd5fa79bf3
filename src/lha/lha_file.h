// The archive file of an LHA context, and a member's packed data in it as the
// decoders read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "host/file_identity.h"
#include "host/platform.h"
#include "lha/lha_decoder.h"

namespace kvarc {

// The archive file, read through one buffer. Headers are small and members
// of many archives are too, so most seeks land inside the buffer and cost
// nothing. The buffer is kept from one operation to the next only while the
// file keeps its identity (host::FileIdentity: its size and its modification
// and change times, to the nanosecond) and was not changed through this
// handle; a file changed otherwise is read afresh.
class LhaFile {
 public:
  static constexpr size_t kBufferSize = 65536;
  // The first read of an operation asks for this much: a header and a small
  // member. Each further read asks for twice as much, up to the buffer.
  static constexpr size_t kFirstRead = 4096;

  // The file is borrowed: its handle belongs to the host's record.
  explicit LhaFile(host::NativeHandle handle) : handle_(handle), file_(host::File::Borrow(handle)) {}

  // Allocates the buffer; false when memory is short.
  bool Init();

  // Starts an operation: asks the file for its identity, and forgets what
  // the buffer held unless the file kept it. False when the file cannot be
  // asked.
  bool Begin();
  const host::FileIdentity& identity() const { return identity_; }
  uint64_t size() const { return identity_.size; }
  // The file was changed through this handle: nothing read before is kept.
  void NoteChanged() { buffered_ = 0; }
  // The handle's archive file is another file now (a change put a new archive
  // in the old one's place): reads go to it, and nothing read before is kept.
  void Rebind(host::NativeHandle handle) {
    handle_ = handle;
    file_ = host::File::Borrow(handle);
    buffered_ = 0;
    identity_ = host::FileIdentity{};
  }

  void Seek(uint64_t offset) { position_ = offset; }
  uint64_t Position() const { return position_; }

  // Reads up to dest.size() bytes at the position and advances past them:
  // fewer only at the end of the file or when a read fails (failed() tells).
  size_t Read(std::span<uint8_t> dest);
  // The bytes at the position, without copying: at most max_bytes, at least
  // one unless the file ends there (or a read failed). Valid until the next
  // call; the position moves past them.
  std::span<const uint8_t> Borrow(size_t max_bytes);
  bool failed() const { return failed_; }

 private:
  bool Fill();

  host::NativeHandle handle_;
  host::File file_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  size_t buffered_ = 0;
  size_t next_read_ = kFirstRead;
  uint64_t position_ = 0;
  host::FileIdentity identity_;
  bool failed_ = false;
};

// A member's packed data: compressed_size bytes from the input's position.
class LhaMemberSource final : public LhaPackedData {
 public:
  LhaMemberSource(LhaFile& input, uint32_t compressed_size) : input_(input), left_(compressed_size) {}

  std::span<const uint8_t> NextChunk() override;
  bool ended_early() const override { return ended_early_; }

 private:
  LhaFile& input_;
  uint64_t left_;
  bool ended_early_ = false;
};

}  // namespace kvarc
