// The cabinet adapter: cabinets (archive type 2) behind the generic layer.
//
// One reader engine per handle, created at open and kept until close. The
// adapter opens no file of the cabinet between calls; every listing and
// extraction is a walk of the reader, which opens and closes the cabinet
// itself. A set of several cabinets is treated as its one named cabinet:
// files that began in a previous cabinet end the listing, and a file that
// continues into the next one cannot be extracted.
//
// What a walk learned is kept while the cabinet is unchanged (same file, size
// and modification time): the file list with the position of every entry,
// and the reader's folder, block and decoder position. Extracting the files
// one call at a time in list order therefore reads each entry once and
// decodes each folder once; a file before the reader's position starts its
// folder again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/format.h"
#include "cab/cab_host_callbacks.h"
#include "cab/cab_writer_files.h"
#include "cab/engine/cab_reader.h"
#include "cab/engine/cab_writer.h"
#include "host/platform.h"
#include "host/temp_file.h"

namespace kvarc {

struct CabReaderDeleter {
  void operator()(CabReader* reader) const { CabReaderDestroy(reader); }
};
struct CabWriterDeleter {
  void operator()(CabWriter* writer) const { CabWriterDestroy(writer); }
};

// A file entry's date, time and attributes (0x40 included when the file is
// marked to run after extraction).
struct CabEntryStamp {
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t attributes = 0;
};

class CabContext final : public FormatContext {
 public:
  static constexpr uint32_t kTag = MakeTag("CABC");
  static constexpr size_t kHeaderBytes = 60;

  CabContext() : FormatContext(kTag) {}

  uint8_t header[kHeaderBytes] = {};  // the first bytes of the archive file, read at open
  // Wide reading only: the header's length field differs from the file's
  // size (a cut or padded cabinet); the listing says it was read as far as
  // it goes.
  bool length_differs = false;
  CabHostFiles callbacks;  // the reader's, with the work directory for spill files
  std::unique_ptr<CabReader, CabReaderDeleter> reader;
  CabInfo info;
  CabError error;

  // ---- the file list as the last listing walk found it ----
  struct Entry {
    std::string name;       // as stored
    int64_t position = 0;   // of its file entry in the cabinet
    uint32_t size = 0;      // as its file entry records them
    uint16_t date = 0;
    uint16_t time = 0;
  };
  bool indexed = false;  // entries hold the list of the cabinet of identity
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> first_of;  // lower-cased name -> its first entry
  ArcStatus index_end = ArcStatus::kOk;  // kOk: the list ran to its end or to a continued file
  std::optional<host::FileStatus> identity;  // of the cabinet the list and the reader's state belong to

  // ---- the walk under way ----
  enum class Walk { kIndexing, kExtracting };
  Walk walk = Walk::kIndexing;
  uint32_t entries_left = 0;   // indexing: entries not yet asked for
  int64_t next_position = 0;   // indexing: where the next entry is
  bool stopped_at_partial = false;
  size_t target = 0;           // extracting: the entry wanted
  std::string requested;       // its name as asked for
  const ExtractOutput* request = nullptr;  // where an extraction writes it
  std::string output_path;
  std::optional<host::TempFile> output;  // the file being written; takes its name once whole
  int32_t output_file = -1;              // its number for the reader's callbacks
  bool output_refused = false;   // the output file could not be made or closed
  bool needs_next_cabinet = false;
  // Wide reading (include/kvarc_ext.h): a folder that continues into the
  // next cabinet of a set is followed there when that cabinet, named by a
  // plain file name, stands in the same directory.
  bool follows_set = false;
  bool data_ended = false;       // the folder's blocks ran out in a cabinet with no next one
  bool out_of_memory = false;    // a notification could not get memory
  // Extracting into this file instead of under the entry's base name (a
  // rebuild's copy of a kept entry), and what the close event told of it.
  std::string output_override;
  CabEntryStamp stamp;

  // ---- a rebuild under way ----
  std::unique_ptr<CabWriterFiles> writer_files;
  std::unique_ptr<CabWriter, CabWriterDeleter> writer;
  CabSetParams writer_params;
  CabWriterError writer_error;
};

bool CabEnsureReader(CabContext& context);
ArcStatus CabAdapterOpen(ArcHandle& h, const std::string& archive_path);
void CabAdapterList(ArcHandle& h);
// Extracts the entry the find record names to the file output names for it.
ArcStatus CabAdapterExtract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output);
// Brings the context's file list (entries) up to date with the cabinet at
// the handle's path: kept while the file is unchanged, walked again
// otherwise. False when no reader can be had; the list's end is in index_end.
bool CabAdapterRefresh(ArcHandle& h);
// Extracts the entry at index of the file list into the file at path
// (created or emptied) and tells its stamp.
ArcStatus CabAdapterExtractEntryTo(ArcHandle& h, size_t index, const std::string& path, CabEntryStamp* stamp);
ArcStatus CabAdapterClose(ArcHandle& h);

// ---- the rebuild (cab_rebuild.cc) ----
//
// A cabinet is changed by building a whole new one with the writer engine,
// every kept entry extracted and added again (MSZIP), and putting it in the
// archive's place in one atomic rename under the archive's change lock.

// Creates the handle's writer when it has none: parameters of a single
// cabinet of at most 30000000 bytes, temporary files in work_dir (or TMP),
// the new cabinet kept for a commit over the archive. False when it cannot.
bool CabEnsureWriter(ArcHandle& h, const std::string& work_dir);
// Deletes every entry of the find record's name (replacement null) or gives
// them the data of the file at replacement. 0 on success; 1 when no entry has
// the name; 16 while another change of the archive is under way; 6 for a
// cabinet of a set; 4 when the archive could not be changed, which is then
// byte for byte as it was. A cabinet whose last entries are deleted is
// deleted itself.
ArcStatus CabAdapterRebuild(ArcHandle& h, ArcFindData& find, const char* replacement);
ArcStatus CabAdapterDelete(ArcHandle& h, ArcFindData& find);
int32_t CabAdapterNotify(CabNotify event, CabNotification& notification);

}  // namespace kvarc
