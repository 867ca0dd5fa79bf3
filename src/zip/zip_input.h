// The ZIP reader's input: one 8192-byte buffer that always holds one block
// aligned at a multiple of 8192, so that positioning within the block held is
// free and walking a directory costs one read per block.
//
// While a member is extracted the input is limited to the member's compressed
// bytes: the part of the buffer beyond them is set aside and comes back when
// the member is done.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/platform.h"
#include "util/byte_io.h"
#include "zip/zip_member_source.h"
#include "zip/zip_result.h"

namespace kvarc {

class ZipInput final : public ZipByteSource, public ChunkSource {
 public:
  static constexpr size_t kBlock = 8192;

  // The archive file is borrowed for the pass.
  void Start(host::File* file);
  // The same archive file, borrowed again for a later call: the block held
  // stays valid for as long as the file is unchanged.
  void Rebind(host::File* file) { file_ = file; }

  // Copies up to dest.size() bytes, reading further blocks as needed; answers
  // the count copied (less when the file ends or a read fails).
  size_t ReadBytes(std::span<uint8_t> dest);
  // Positions the input at an absolute archive offset: kBadStructure for a
  // negative offset, kReadFailed when the block cannot be read.
  ZipResult Seek(int64_t offset);
  ZipResult Skip(uint64_t count) { return Seek(static_cast<int64_t>(Position() + count)); }
  // The absolute offset of the next byte.
  uint64_t Position() const;
  // Forgets the block held, so the next Seek reads it again.
  void Invalidate() { holds_ = false; }

  // Member mode: the input ends after `remaining` more compressed bytes.
  void BeginMember(int64_t remaining);
  void EndMember();
  // True once a block read found the archive file at its end inside a member.
  bool archive_ended() const { return archive_ended_; }

  // ZipByteSource: one byte of the member, or kZipEndOfData.
  int NextByte() override;
  int64_t Unconsumed() const override { return unread_ + remaining_; }
  // ChunkSource: the member's bytes that are in memory, reading the next
  // block when none are; empty at the member's end.
  std::span<const uint8_t> NextChunk() override;
  // For copies of long members: the member's bytes as NextChunk hands them
  // out, but once those in the buffer are used up, the rest is read straight
  // from the file into dest, up to its size at a time, one read after the
  // other without positioning the file again. The block held is given up.
  // dest is never empty.
  std::span<const uint8_t> NextChunkInto(std::span<uint8_t> dest);

 private:
  // Reads the block that follows the one held. Answers the bytes read, 0 at
  // the end of the file, -1 on a read failure.
  int64_t ReadNextBlock();
  void ApplyMemberLimit();

  host::File* file_ = nullptr;
  std::array<uint8_t, kBlock> buf_{};
  size_t pos_ = 0;            // next byte of the buffer
  int64_t unread_ = 0;        // bytes after pos_; negative after requests past the end
  size_t valid_ = 0;          // bytes the buffer holds
  uint64_t block_offset_ = 0;  // file offset of the block held
  bool holds_ = false;

  // Member mode.
  bool in_member_ = false;
  int64_t remaining_ = 0;     // member bytes not yet in the buffer
  size_t stash_pos_ = 0;      // the part of the buffer beyond the member
  int64_t stash_count_ = 0;
  bool archive_ended_ = false;
  bool direct_ = false;  // the file is positioned after the member's bytes read so far
};

}  // namespace kvarc
