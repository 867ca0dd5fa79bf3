// The per-handle state of an open LHA archive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/format.h"
#include "lha/lha_catalog.h"
#include "lha/lha_decoder.h"
#include "lha/lha_header.h"
#include "lha/lha_file.h"
#include "lha/lha_method.h"

namespace kvarc {

class LhaContext final : public FormatContext {
 public:
  static constexpr uint32_t kTag = MakeTag("LHAC");

  // The archive handle belongs to the host's record, whose close closes it.
  explicit LhaContext(host::NativeHandle archive_file) : FormatContext(kTag), archive(archive_file) {}

  // Allocates the buffers; false when memory is short.
  bool Init();

  // Starts an operation on the archive: the file is read afresh, and what the
  // catalog knows is kept only while it still describes the file. False when
  // the file cannot be asked for its status.
  bool BeginOperation();

  // The decoder of a method of kLhaMethodTable (not a stored one), made at
  // its first use and kept for the context's life; nullptr when memory is
  // short.
  LhaDecoder* DecoderFor(size_t method);

  std::span<uint8_t, kLhaHeaderScratch> scratch() {
    return std::span<uint8_t, kLhaHeaderScratch>(header_scratch_.get(), kLhaHeaderScratch);
  }

  // A writer that changed the archive through this handle calls this: what
  // was read and learned no longer describes it, even where its size and
  // times look the same.
  void NoteArchiveChanged() {
    catalog.Clear();
    archive.NoteChanged();
  }

  // The status of the context: 9 once a decoder found corrupt data, for the
  // rest of its life; every later extraction then answers 9.
  ArcStatus status = ArcStatus::kOk;
  // Wide reading (include/kvarc_ext.h): the methods of kLhaMethodTable
  // marked wide_only are decoded too, and the first header is also looked
  // for where the archive interface's scan does not look.
  bool wide = false;
  LhaFile archive;  // the archive file, borrowed from the handle
  LhaCatalog catalog;
  // What the last listing gave besides the names: each listed entry's
  // original size, in the EntryList's order, and how the listing ended.
  std::vector<uint32_t> listed_sizes;
  ArcStatus list_end = ArcStatus::kNoEntry;

 private:
  std::unique_ptr<uint8_t[]> header_scratch_;
  std::array<std::unique_ptr<LhaDecoder>, kLhaMethodCount> decoders_;
};

}  // namespace kvarc
