// The member-bounded byte source of ZIP extraction (ZipNextByte), as the
// explode and unshrink decoders see it.
#pragma once

#include <cstdint>

namespace kvarc {

inline constexpr int kZipEndOfData = -1;

class ZipByteSource {
 public:
  // The next byte of the member's compressed data (0 to 255), or kZipEndOfData
  // once the member's bytes are used up (or the archive file ended).
  virtual int NextByte() = 0;

  // Compressed bytes of the member not yet handed out. Every request made after
  // the member's bytes (or the archive file) ended lowers it by one, so it goes
  // negative by the number of bytes asked for beyond the end.
  virtual int64_t Unconsumed() const = 0;

 protected:
  ~ZipByteSource() = default;
};

}  // namespace kvarc
