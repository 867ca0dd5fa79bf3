// The per-handle state of an open ZIP archive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "archive/format.h"
#include "deflate/inflate_decoder.h"
#include "host/temp_file.h"
#include "zip/zip_catalog.h"
#include "zip/zip_input.h"
#include "zip/unshrink.h"
#include "zip/zip_records.h"

namespace kvarc {

class ZipContext final : public FormatContext {
 public:
  static constexpr uint32_t kTag = MakeTag("ZIPC");
  // The work area: its first 32768 bytes are the decoding window of stored,
  // imploded and deflated members. It is zero-filled once, at open, and keeps
  // its contents from member to member.
  static constexpr size_t kWorkAreaSize = 49152;
  static constexpr size_t kWindowSize = InflateDecoder::kWindowSize;
  // Requests (names and directories) hold at most 259 characters.
  static constexpr size_t kNameChars = 259;

  ZipContext() : FormatContext(kTag) {}

  // Allocates the buffers; false when memory is short.
  bool Init();

  std::span<uint8_t, kWindowSize> window() {
    return std::span<uint8_t, kWindowSize>(work_area.get(), kWindowSize);
  }

  // The work directory as it was at open: temporary archives go there.
  std::string work_dir;
  // The handle reads wide (include/kvarc_ext.h), as it was set at the open.
  bool wide = false;

  // ---- reading ----
  ZipInput input;
  // What the last walk of the directory learned (the warm path), and how
  // the last listing ended.
  std::unique_ptr<ZipCatalog> catalog;
  ArcStatus list_end = ArcStatus::kNoEntry;

  // ---- extraction ----
  ZipLocalHeader local;  // of the member being extracted
  const ExtractOutput* output = nullptr;  // where the extraction under way writes
  // The member's finished output and its path, placed once the extraction's
  // status is known.
  std::optional<host::TempFile> extracted;
  std::string extracted_path;
  uint32_t expected_crc = 0;        // the CRC-32 its decoded data must have
  bool crc_records_differ = false;  // its local header and central record disagree on it
  std::unique_ptr<uint8_t[]> work_area;
  std::unique_ptr<UnshrinkWorkArea> unshrink;  // code table, stack and output of shrunk members
  InflateDecoder inflate;
};

}  // namespace kvarc
