// SZDD expansion: the LZSS format of files made by the "compress" tools of
// MS-DOS and Windows (magic "SZDD" 88 F0 27 33, method 'A').
//
// Header, 14 bytes: the 8-byte magic, the method byte 'A', the last character
// of the original file name (or 0), and the expanded length (u32,
// little-endian). Data: a control byte whose bits, least significant first,
// tell for each of the next eight items whether it is a literal byte (1) or a
// two-byte match (0): position = b0 | (b1 & 0xF0) << 4 in a 4096-byte ring that
// starts filled with spaces and is written from position 4096 - 16 on, length
// = (b1 & 0x0F) + 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/byte_io.h"

namespace kvarc::host {

inline constexpr size_t kSzddHeaderSize = 14;

enum class SzddKind { kNotSzdd, kSzdd, kUnknownMethod };

struct SzddHeader {
  SzddKind kind = SzddKind::kNotSzdd;
  uint8_t missing_char = 0;  // the original name's last character, 0 when unknown
  uint32_t expanded_length = 0;
};

// Classifies the first bytes of a file (fewer than 14 bytes: not SZDD).
SzddHeader ParseSzddHeader(std::span<const uint8_t> first_bytes);

// The name a file of that header will have when expanded, as the platform's
// LZ service names it: of a compressed file's name, the extension (from the
// first "." of the last component on) loses a final "_" to the stored
// character, in the case of the name's last letter (an empty extension loses
// its "."); a name without an extension, or of a file that is not
// compressed, stays as it is.
std::string ExpandedNameOf(std::string_view path, const SzddHeader& header);

// Expands the data that follows the header, fed in pieces of any size.
class SzddExpander {
 public:
  enum class Result { kOk, kOutputFailed, kTruncated, kLengthMismatch };

  explicit SzddExpander(uint32_t expanded_length);
  ~SzddExpander();
  SzddExpander(const SzddExpander&) = delete;
  SzddExpander& operator=(const SzddExpander&) = delete;

  bool Init();  // false when memory is short
  // Decodes what it can of input; an item cut by the end of input waits for
  // the next piece. false once the sink failed.
  bool Feed(std::span<const uint8_t> input, ByteSink& out);
  // Ends the stream: flushes the output and checks that the data gave all the
  // bytes the header states (output stops at that length).
  Result Finish(ByteSink& out);
  uint64_t produced() const { return produced_; }

 private:
  // Decodes whole control groups from p while at least `margin` bytes remain.
  size_t DecodeGroups(const uint8_t* p, size_t size, bool at_end, ByteSink& out);
  bool Flush(ByteSink& out);

  static constexpr size_t kRing = 4096;
  static constexpr size_t kGroupMaxInput = 17;     // control byte + 8 matches
  static constexpr size_t kGroupMaxOutput = 8 * 18;
  static constexpr size_t kOutChunk = 1 << 16;

  uint32_t expanded_length_;
  // Output staging: the last kRing bytes written stay in front of the new ones
  // and serve as the ring, so matches copy straight from the output.
  std::unique_ptr<uint8_t[]> out_;
  size_t out_pos_ = kRing;  // next output byte
  uint32_t ring_pos_ = kRing - 16;
  uint64_t produced_ = 0;
  std::array<uint8_t, kGroupMaxInput> carry_{};  // an unfinished group
  size_t carry_size_ = 0;
  bool failed_ = false;
  bool truncated_ = false;
  bool complete_ = false;  // the stated length is written; later data is ignored
};

}  // namespace kvarc::host
