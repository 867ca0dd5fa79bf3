// Reading an LHA archive file: one buffered reader over the archive handle,
// and a member's packed data as a ChunkSource for the decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "host/platform.h"
#include "lha/lha_decoder.h"

namespace kvarc {

// The archive file through one buffer. Headers are small and members of many
// archives are too, so most seeks land inside the buffer and cost nothing.
// The buffer never outlives one operation: Begin drops it, so a file changed
// between calls is always read afresh.
class LhaInput {
 public:
  static constexpr size_t kBufferSize = 65536;
  // The first read of an operation asks for this much: a header and a small
  // member. Each further read asks for twice as much, up to the buffer.
  static constexpr size_t kFirstRead = 4096;

  // The file is borrowed: its handle belongs to the host's record.
  explicit LhaInput(host::NativeHandle handle) : file_(host::File::Borrow(handle)) {}

  // Allocates the buffer; false when memory is short.
  bool Init();

  // Starts an operation: forgets what the buffer held and asks the file for
  // its size and status. False when the file cannot be asked.
  bool Begin();
  const host::FileStatus& status() const { return status_; }
  uint64_t size() const { return status_.size; }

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

  host::File file_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  size_t buffered_ = 0;
  size_t next_read_ = kFirstRead;
  uint64_t position_ = 0;
  host::FileStatus status_;
  bool failed_ = false;
};

// A member's packed data: compressed_size bytes from the input's position.
class LhaMemberSource final : public LhaPackedData {
 public:
  LhaMemberSource(LhaInput& input, uint32_t compressed_size) : input_(input), left_(compressed_size) {}

  std::span<const uint8_t> NextChunk() override;
  bool ended_early() const override { return ended_early_; }

 private:
  LhaInput& input_;
  uint64_t left_;
  bool ended_early_ = false;
};

}  // namespace kvarc
