#include "zip/zip_input.h"

#include <algorithm>
#include <cstring>

namespace kvarc {

void ZipInput::Start(host::File* file) {
  *this = ZipInput();
  file_ = file;
}

uint64_t ZipInput::Position() const { return block_offset_ + pos_; }

int64_t ZipInput::ReadNextBlock() {
  // A block shorter than a whole one was the last of the file.
  if (holds_ && valid_ < kBlock) return 0;
  const uint64_t next = holds_ ? block_offset_ + kBlock : block_offset_;
  if (!file_ || !file_->Seek(next)) return -1;
  const auto n = file_->ReadFull(buf_);
  if (!n) return -1;
  block_offset_ = next;
  valid_ = *n;
  holds_ = true;
  pos_ = 0;
  return static_cast<int64_t>(*n);
}

size_t ZipInput::ReadBytes(std::span<uint8_t> dest) {
  size_t done = 0;
  while (done < dest.size()) {
    if (unread_ > 0) {
      const size_t n = std::min(static_cast<size_t>(unread_), dest.size() - done);
      std::memcpy(dest.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      unread_ -= static_cast<int64_t>(n);
      done += n;
      continue;
    }
    const int64_t got = ReadNextBlock();
    if (got <= 0) break;
    unread_ = got;
  }
  return done;
}

ZipResult ZipInput::Seek(int64_t offset) {
  if (offset < 0) return ZipResult::kBadStructure;
  const uint64_t target = static_cast<uint64_t>(offset);
  const uint64_t block = target & ~uint64_t{kBlock - 1};
  if (!holds_ || block_offset_ != block) {
    if (!file_ || !file_->Seek(block)) return ZipResult::kReadFailed;
    const auto n = file_->ReadFull(buf_);
    if (!n) {
      holds_ = false;
      return ZipResult::kReadFailed;
    }
    // A short read near the end of the file is accepted.
    block_offset_ = block;
    valid_ = *n;
    holds_ = true;
  }
  pos_ = static_cast<size_t>(target - block);
  unread_ = static_cast<int64_t>(valid_) - static_cast<int64_t>(pos_);
  return ZipResult::kOk;
}

void ZipInput::ApplyMemberLimit() {
  if (unread_ < 0) unread_ = 0;
  if (unread_ > remaining_) {
    stash_pos_ = pos_ + static_cast<size_t>(remaining_);
    stash_count_ = unread_ - remaining_;
    unread_ = remaining_;
  } else {
    stash_count_ = 0;
  }
  remaining_ -= unread_;
}

void ZipInput::BeginMember(int64_t remaining) {
  in_member_ = true;
  archive_ended_ = false;
  direct_ = false;
  remaining_ = remaining < 0 ? 0 : remaining;
  ApplyMemberLimit();
}

void ZipInput::EndMember() {
  if (!in_member_) return;
  in_member_ = false;
  if (direct_) {
    // The buffer no longer holds the block the file offsets say.
    direct_ = false;
    holds_ = false;
    unread_ = 0;
  }
  if (stash_count_ > 0) {
    pos_ = stash_pos_;
    unread_ = stash_count_;
  }
  stash_count_ = 0;
  remaining_ = 0;
}

int ZipInput::NextByte() {
  if (--unread_ >= 0) return buf_[pos_++];
  if (remaining_ <= 0) {
    // Past the member: counted, so that a decoder's consumption can be checked.
    unread_ = 0;
    --remaining_;
    return kZipEndOfData;
  }
  const int64_t lowered = unread_;
  const int64_t got = ReadNextBlock();
  if (got < 0) {
    unread_ = 0;
    return kZipEndOfData;
  }
  if (got == 0) {
    // The archive file ended inside the member; every further request lowers
    // the unread count once more.
    archive_ended_ = true;
    unread_ = lowered;
    return kZipEndOfData;
  }
  unread_ = got;
  ApplyMemberLimit();
  --unread_;
  return buf_[pos_++];
}

std::span<const uint8_t> ZipInput::NextChunk() {
  // One byte under the byte rules, then the rest of what is in memory.
  const int first = NextByte();
  if (first == kZipEndOfData) return {};
  const size_t count = static_cast<size_t>(unread_) + 1;
  const std::span<const uint8_t> chunk(buf_.data() + pos_ - 1, count);
  pos_ += count - 1;
  unread_ = 0;
  return chunk;
}

std::span<const uint8_t> ZipInput::NextChunkInto(std::span<uint8_t> dest) {
  // The member's end, bytes in the buffer, or a last block that was short
  // (the archive ends inside the member): as NextChunk says them (in direct
  // mode only the end is left, which reads nothing).
  if (remaining_ <= 0 || (!direct_ && (unread_ > 0 || (holds_ && valid_ < kBlock)))) return NextChunk();
  if (!direct_) {
    const uint64_t next = holds_ ? block_offset_ + kBlock : block_offset_;
    if (!file_ || !file_->Seek(next)) {
      unread_ = 0;
      return {};
    }
    direct_ = true;
    holds_ = false;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(dest.size(), static_cast<uint64_t>(remaining_)));
  const auto n = file_->ReadFull(dest.first(want));
  if (!n) {
    unread_ = 0;  // a failed read ends the member's data
    return {};
  }
  if (*n == 0) {
    archive_ended_ = true;
    return {};
  }
  remaining_ -= static_cast<int64_t>(*n);
  return dest.first(*n);
}

}  // namespace kvarc
