// The per-handle state of an open ZIP archive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "archive/format.h"
#include "deflate/inflate_decoder.h"
#include "zip/zip_input.h"
#include "zip/unshrink.h"
#include "zip/zip_records.h"

namespace kvarc {

// What the reading pass knows of the central directory entry at hand.
struct ZipEntryInfo {
  uint32_t local_header_offset = 0;
  uint32_t compressed_size = 0;
  uint32_t host_system = 0;  // clamped to kMaxHostSystem
  bool lower_case_name = true;
  bool volume_label = false;
};

class ZipContext final : public FormatContext {
 public:
  static constexpr uint32_t kTag = MakeTag("ZIPC");
  // The work area: its first 32768 bytes are the decoding window of stored,
  // imploded and deflated members. It is zero-filled once, at open, and keeps
  // its contents from member to member.
  static constexpr size_t kWorkAreaSize = 49152;
  static constexpr size_t kWindowSize = InflateDecoder::kWindowSize;
  // Name buffers hold at most 259 characters and a terminating zero.
  static constexpr size_t kNameChars = 259;

  ZipContext() : FormatContext(kTag) {}

  // Allocates the buffers; false when memory is short.
  bool Init();

  std::span<uint8_t, kWindowSize> window() {
    return std::span<uint8_t, kWindowSize>(work_area.get(), kWindowSize);
  }

  // The work directory as it was at open: temporary archives go there.
  std::string work_dir;

  // ---- the reading pass ----
  ZipInput input;
  uint64_t archive_size = 0;
  int64_t extra_bytes = 0;        // how far leading data displaces the recorded offsets
  ZipEndRecord end;
  int64_t end_offset = 0;         // where the end record was found
  int64_t expected_end_offset = 0;  // where the directory fields place it
  ZipCentralHeader central;
  ZipLocalHeader local;
  ZipEntryInfo entry;
  char current_name[kNameChars + 1] = {};
  size_t current_name_length = 0;
  // The extra field of the record just read (not interpreted), in a block
  // that grows to the longest one met.
  std::unique_ptr<uint8_t[]> extra_field;
  size_t extra_capacity = 0;

  // ---- extraction ----
  bool extracting = false;
  std::string output_dir;
  std::string requested_name;
  std::string written_path;  // the file the last extraction wrote
  std::unique_ptr<uint8_t[]> work_area;
  std::unique_ptr<UnshrinkWorkArea> unshrink;  // code table, stack and output of shrunk members
  InflateDecoder inflate;
};

}  // namespace kvarc
