// CabWriter: the callback-driven cabinet writer engine.
//
// The writer builds cabinet files (and sets of several) from a sequence of
// source files without touching files or memory itself: every allocation and
// file operation goes through the CabWriterCallbacks given at creation, and
// the per-call CabWriterProgress opens the sources, reports progress and names
// the next cabinet of a set.
//
//   CabWriterCreate        a writer over the callbacks, for one set
//   CabWriterAddFile       adds a file to the open folder, compressing it
//                          block by block into temporary files
//   CabWriterFlushCabinet  closes the open folder and writes the cabinet
//   CabWriterDestroy       releases everything (a cabinet not flushed is lost)
//
// Files are collected into folders: one continuous stream per folder with one
// method (stored or MSZIP), cut into data blocks that yield 32768 bytes each,
// the folder's last block less. A folder is closed when the method changes,
// when its compressed size passes the folder threshold, when the cabinet
// would grow beyond its maximum size, or at a flush. A folder that does not
// fit into the current cabinet is split (a data block too, where it helps) and
// goes on in the next cabinet of the set, which the progress callback names.
//
// Memory is one input block, one output block, the compressor and a copy
// buffer, however large the files: everything collected waits in temporary
// files (the folder's data blocks and file entries, the cabinet's data blocks,
// file entries and folder entries), and the cabinet file is written from them
// in one pass. Its signature "MSCF" is written last, over "!CAB", so that an
// interrupted cabinet is never taken for a complete one.
//
// What the writer refuses rather than write wrong: methods other than stored
// and MSZIP (error 5); reserve sizes beyond their fields, more than 65535
// files or folders in one cabinet, more than 65535 blocks of a folder in one
// cabinet or cabinets in one set, a cabinet of 4 GB or more, a split block
// whose rest does not fit the next cabinet whole (error 6, extra 0); a folder
// whose uncompressed data would pass 4 GB (error 2, extra 0); a name in the
// cabinet that is empty or longer than 255 characters (error 1, extra 0).
#pragma once

#include <cstdint>
#include <span>

#include "cab/common/cab_callbacks.h"
#include "cab/common/cab_format.h"

namespace kvarc {

// The maximum cabinet size that 0 stands for.
inline constexpr uint32_t kCabDefaultMaxSize = 0x7FFFFFF;

// The description of a set of cabinets. The writer keeps its own copy, and a
// second one for the next cabinet of the set.
struct CabSetParams {
  uint32_t max_cabinet_size = 0;  // bytes of one cabinet file; 0: kCabDefaultMaxSize
  uint32_t folder_threshold = 0;  // compressed bytes after which a folder is closed
  uint32_t header_reserve = 0;    // bytes of the header reserve area, at most 65535
  uint32_t folder_reserve = 0;    // bytes of reserve per folder entry, at most 255
  uint32_t data_reserve = 0;      // bytes of reserve per data block header, at most 255
  int32_t cabinet_number = 0;     // the caller's own; raised by 1 for each next cabinet
  int32_t disk_number = 0;        // the caller's own; compared between a cabinet and the next
  uint16_t set_id = 0;            // written into every cabinet's header
  char disk_name[kCabTextSize] = {};     // previous or next disk name of the neighbours
  char cabinet_name[kCabTextSize] = {};  // the cabinet's file name
  char cabinet_path[kCabTextSize] = {};  // its directory, ending with a separator (or empty)
};

// The code field of CabWriterError. The extra value is the callback's error
// number where a callback failed, else 0.
enum class CabWriterErr : int32_t {
  kNone = 0,
  kOpenSource = 1,   // the source could not be opened (or its name in the cabinet is refused)
  kReadSource = 2,   // reading a source failed (or the folder would pass 4 GB)
  kNoMemory = 3,
  kTempFile = 4,     // a temporary file could not be made, written, rewound, read, closed or deleted
  kBadMethod = 5,    // a compression method other than stored and MSZIP
  kCabinetFile = 6,  // the cabinet file could not be opened, written, sought or closed, or a field would overflow
  kAborted = 7,      // a callback answered -1
  kCompressor = 8,   // the compressor could not be made, failed on a block, or could not be reset or released
};

// The writer's error record, kept by the caller. Every failure sets all three
// fields; success never touches them.
struct CabWriterError {
  CabWriterErr code = CabWriterErr::kNone;
  int32_t extra = 0;
  int32_t flag = 0;  // 1 once a failure was recorded
};

enum class CabStatusKind : int32_t {
  kBlock = 0,     // value 1: a block's compressed size, value 2: its uncompressed size
  kProgress = 1,  // value 1: bytes done so far, value 2: total bytes of the step
  kCabinet = 2,   // value 1: the size estimated when the successor was asked for, value 2: the actual size
};

// Open flags the writer uses, and its permission mode.
inline constexpr int32_t kCabTempFileFlags = kCabOpenBinary | kCabOpenCreate | kCabOpenExclusive | kCabOpenReadWrite;
inline constexpr int32_t kCabCabinetFileFlags = kCabOpenBinary | kCabOpenCreate | kCabOpenTruncate | kCabOpenReadWrite;
inline constexpr int32_t kCabWriterMode = kCabPermissionRead | kCabPermissionWrite;
static_assert(kCabTempFileFlags == 0x8502 && kCabCabinetFileFlags == 0x8302 && kCabWriterMode == 0x180);

// The services given at creation. File operations store the system's error
// number in error when they fail.
class CabWriterCallbacks : public CabAllocator {
 public:
  // CabWriterOpenFn: a file number, or -1.
  virtual int32_t Open(const char* path, int32_t flags, int32_t mode, int32_t& error) noexcept = 0;
  // CabWriterReadFn: bytes read, 0 at the end, -1 on failure.
  virtual int32_t Read(int32_t file, std::span<uint8_t> dest, int32_t& error) noexcept = 0;
  // CabWriterWriteFn: bytes written; anything but all of them is a failure.
  virtual int32_t Write(int32_t file, std::span<const uint8_t> bytes, int32_t& error) noexcept = 0;
  // CabWriterCloseFn: 0 on success.
  virtual int32_t Close(int32_t file, int32_t& error) noexcept = 0;
  // CabWriterSeekFn: the new position, or -1 (origins as the reader's).
  virtual int64_t Seek(int32_t file, int64_t offset, int32_t origin, int32_t& error) noexcept = 0;
  // CabWriterDeleteFn: -1 on failure.
  virtual int32_t Delete(const char* path, int32_t& error) noexcept = 0;
  // CabTempNameFn: true when a fresh temporary file name (NUL-terminated) was
  // written into name, which Open then creates with kCabTempFileFlags.
  virtual bool TempName(std::span<char> name) noexcept = 0;
  // CabFilePlacedFn: a file entry goes into the cabinet of params; continued
  // when it began in an earlier cabinet. -1 stops the operation (error 7).
  virtual int32_t FilePlaced(const CabSetParams& params, const char* name, uint32_t size,
                             bool continued) noexcept = 0;

 protected:
  ~CabWriterCallbacks() = default;
};

// The callbacks given to CabWriterAddFile and CabWriterFlushCabinet.
class CabWriterProgress {
 public:
  // CabNextCabinetFn: next is a copy of the current cabinet's parameters with
  // the cabinet number raised by 1; the callback may change any field (the
  // cabinet and disk names above all). estimate: the size of the cabinet
  // being closed. -1 stops the operation (error 7).
  virtual int32_t NextCabinet(CabSetParams& next, uint32_t estimate) noexcept = 0;
  // CabStatusFn: -1 stops the operation (error 7); for kCabinet any other
  // value is taken off the maximum size of the following cabinets.
  virtual int32_t Status(CabStatusKind kind, uint32_t value1, uint32_t value2) noexcept = 0;
  // CabOpenInfoFn: the source opened for the read callback, with its DOS date
  // and time and attributes, or -1 (error 1).
  virtual int32_t OpenInfo(const char* path, uint16_t& date, uint16_t& time, uint16_t& attributes,
                           int32_t& error) noexcept = 0;

 protected:
  ~CabWriterProgress() = default;
};

class CabWriter;

// The writer, or nullptr after recording the failure (3 out of memory, 4 a
// temporary file could not be made, 6 reserve sizes beyond their fields).
CabWriter* CabWriterCreate(CabWriterCallbacks& callbacks, const CabSetParams& params, CabWriterError& error);

// Adds the file at source_path as name_in_cabinet, compressed with the
// compression type word's method (0 stored, 1 MSZIP). run_after_extraction
// marks it with attribute 0x40. False after recording the failure; the writer
// is then fit only for CabWriterDestroy.
bool CabWriterAddFile(CabWriter& writer, const char* source_path, const char* name_in_cabinet,
                      bool run_after_extraction, CabWriterProgress& progress, uint16_t type_word);

// Closes the open folder and writes the current cabinet. With next_cabinet
// the folder is closed into the current cabinet, which is written, and the
// next cabinet of the set is prepared (nothing is written when the open
// folder is empty). Afterwards the writer starts a new, empty cabinet with
// the same parameters.
bool CabWriterFlushCabinet(CabWriter& writer, bool next_cabinet, CabWriterProgress& progress);

// Releases the compressor, the buffers and the temporary files (closed and
// deleted) and the writer itself: true when every close and delete
// succeeded. nullptr is ignored.
bool CabWriterDestroy(CabWriter* writer);

}  // namespace kvarc
