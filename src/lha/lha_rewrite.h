// Deleting and replacing entries of an LHA archive.
//
// An LHA archive is changed as if in place: a deletion moves every later
// entry down over the deleted one and writes a new end marker; a replacement
// deletes the entry so and appends the new one at the end, compressed with
// lh5 (lh4 when memory is short) or stored when that does not make it
// smaller. The archive is never shortened: the bytes the entries no longer
// use, up to the old end marker, become zeros, and whatever followed the old
// end marker stays.
//
// The change is made in a copy beside the archive, which takes the
// archive's name in one atomic rename once it is complete and on the disk
// (host::ArchiveChange holds the archive against other changes from the
// first read to the rename): a failure or a kill at any moment leaves the
// old archive or the whole new one. Every entry's extent is checked before
// anything is written, and a walk of the headers must end at the end marker
// or exactly at the end of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/arc_codes.h"
#include "host/platform.h"
#include "kvarc.h"
#include "lha/lha_context.h"
#include "lha/lha_header.h"

namespace kvarc {

// Deletes the entry find.entry_name names. 0; 1 when no entry bears the
// name; 4 when the archive cannot be rewritten (a walk that does not reach
// the end, a read or write failure); 9 when the entry is corrupt; 11 when
// memory is short; 16 while another change of the archive is under way.
ArcStatus LhaDelete(ArcHandle& h, ArcFindData& find);

// Replaces the data of the entry find.entry_name names with the contents of
// the file `source`; the entry keeps its name, level, time stamp, attribute
// and UNIX fields and moves to the end of the archive. The statuses of
// LhaDelete, and 4 when the source cannot be opened or read, 5 when a copy
// of it cannot be written.
ArcStatus LhaReplace(ArcHandle& h, ArcFindData& find, const std::string& source);

// Where an archive's entries lie, as a walk of its headers found them.
struct LhaEntryExtent {
  uint64_t offset = 0;  // the header's first byte
  uint64_t length = 0;  // header and packed data
};
struct LhaArchiveLayout {
  std::vector<LhaEntryExtent> entries;
  uint64_t end = 0;         // where the walk ended: the end marker, or the end of the file
  bool end_marker = false;  // a 0 byte stands at `end`
  uint64_t file_size = 0;
};

// The new archive's first part, written to `out` from its start: everything
// before the deleted entry, then every later entry moved down, then the end
// marker. Answers the position just after the end marker.
std::optional<uint64_t> LhaDeleteInPlace(host::File& archive, const LhaArchiveLayout& layout, size_t deleted,
                                         host::File& out);

// An entry to append: its header, and its packed data as a range of a file.
struct LhaNewEntry {
  std::span<const uint8_t> header;
  host::File* data = nullptr;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
};

// Writes the entry over the end marker at end_marker_position, and a new end
// marker after it. Answers the entry's length (header and data).
std::optional<uint64_t> LhaAppendEntry(host::File& out, const LhaNewEntry& entry, uint64_t end_marker_position);

// Ends the new archive whose end marker ends at `written`: zeros up to the
// old archive's end, and from there on the old file's bytes.
bool LhaFinishRewrite(host::File& archive, const LhaArchiveLayout& layout, uint64_t written, host::File& out);

// Writes the header built for `record` at the file's position in one write.
bool LhaWriteHeader(host::File& out, const LhaEntryHeader& record);

}  // namespace kvarc
