// CabReader: the callback-driven cabinet reader engine.
//
// The reader parses cabinet files and decodes their contents without touching
// files or memory itself: every allocation and file operation goes through
// the CabCallbacks given at creation, and everything it finds is reported
// through a notification callback that decides, file by file, what happens.
//
//   CabReaderCreate    a reader over the callbacks
//   CabReaderIsCabinet whether an open file is a cabinet, and its CabInfo
//   CabReaderCopy      one walk of a cabinet's file list: every file is
//                      offered to the caller, accepted files are decoded into
//                      the handle the caller answers with; a folder may be
//                      followed into the next cabinets of a set
//   CabReaderDestroy   releases everything
//
// The folder's data blocks reach the decoders as one stream: the reader
// checks each block's checksum and size on the way, joins blocks split across
// two cabinets, and decodes one block at a time into its 32768-byte output
// buffer, from which files are written.
#pragma once

#include <cstdint>

#include "cab/common/cab_callbacks.h"

namespace kvarc {

// The code field of CabError.
enum class CabErr : int32_t {
  kNone = 0,
  kCabinetNotFound = 1,  // a cabinet could not be opened (or its path does not fit 255 characters)
  kNotCabinet = 2,       // header or reserve fields short, or no "MSCF" signature
  kUnknownVersion = 3,   // the version word is not 0x0103 (extra: the version word)
  kCorrupt = 4,          // a read or seek failed, or the data contradicts itself (extra: see below)
  kNoMemory = 5,
  kBadMethod = 6,         // bits 0-3 of a folder's type word are 4 to 15
  kDecoder = 7,           // a decoder failed, or a block decoded to another size (extra: see below)
  kTargetFile = 8,        // the close event answered 0: the walk stopped right after a file written whole
  kReserveMismatch = 9,   // a later cabinet's folder or data reserve differs from the first's
  kWrongCabinet = 10,     // the next cabinet's set id or index is not the expected one
  kAborted = 11,          // a notification or the hook answered -1
  kOutputWrite = 12,      // a write to the output failed: the file is incomplete
};

// Extra values. kCorrupt and kNotCabinet: kCabExtraIoFailure when a callback
// answered -1 (the file could not be read or positioned), 0 when the
// cabinet's own data is short or inconsistent. kDecoder: the decoder's CabDecodeResult (0 when a
// block decoded to another size than its header says).
inline constexpr int32_t kCabExtraIoFailure = 1;

// The caller's error record, shared by the engines. Every failure sets all
// three fields; success never touches them.
struct CabError {
  CabErr code = CabErr::kNone;
  int32_t extra = 0;
  int32_t flag = 0;  // 1 once a failure was recorded
};

struct CabInfo {
  uint32_t cabinet_size = 0;
  uint16_t folder_count = 0;
  uint16_t file_count = 0;
  uint16_t set_id = 0;
  uint16_t cabinet_index = 0;
  int32_t has_reserve = 0;   // 1 when reserve fields are present
  int32_t has_previous = 0;  // 1 when the cabinet continues a previous one
  int32_t has_next = 0;      // 2 (the flag's own value) when a next cabinet follows
};

enum class CabNotify : int32_t {
  kCabinetInfo = 0,    // a cabinet was opened
  kPartialFile = 1,    // a file that began in a previous cabinet, met outside a continuation
  kCopyFile = 2,       // a file is offered: -1 stop, 0 decline, else the output handle
  kCloseFileInfo = 3,  // the file's bytes are written: close the handle, apply date, time, attributes;
                       // -1 stop (the engine closes the handle), 0 stop after this file (kTargetFile)
  kNextCabinet = 4,    // a folder continues in the next cabinet: the name and path may be rewritten
  kEnumerate = 5,      // the file list position and count may be changed
};

// One record per reader, reused for every notification; a field an event does
// not set keeps its value. The texts point into the reader's 256-byte
// buffers; where an event allows it the callback may write a new string of at
// most 255 characters into them.
struct CabNotification {
  int64_t size = 0;           // CabNotifySize: size or position, by event
  char* name = nullptr;       // CabNotifyName
  char* text2 = nullptr;      // CabNotifyText2
  char* text3 = nullptr;      // CabNotifyText3
  void* context = nullptr;    // CabNotifyContext: the context given to CabReaderCopy
  int32_t handle = 0;         // CabNotifyHandle: the output handle (close event)
  uint16_t date = 0;          // CabNotifyDate
  uint16_t time = 0;          // CabNotifyTime
  uint16_t attributes = 0;    // CabNotifyAttributes
  uint16_t set_id = 0;        // CabNotifySetId
  uint16_t cabinet_index = 0; // CabNotifyCabinetIndex
  uint16_t folder_index = 0;  // CabNotifyFolderIndex, or the files still to read (enumerate)
  int32_t error = 0;          // CabNotifyError: the failed attempt's code (next-cabinet event)
};

// The answer -1 stops the walk (kAborted).
using CabNotifyFn = int32_t (*)(CabNotify event, CabNotification& notification);

enum class CabHookKind : int32_t { kCabinet = 0, kFolder = 1, kData = 2 };

// What the block hook sees. Reserve areas of size 0 are passed as nullptr.
struct CabHookRecord {
  CabHookKind kind = CabHookKind::kCabinet;
  void* context = nullptr;
  uint8_t* reserve = nullptr;  // the header, folder or data reserve area
  uint32_t reserve_size = 0;   // kCabinet: the header reserve size as learned, 0xFFFF while unknown
  uint16_t set_id = 0;         // kCabinet
  uint16_t cabinet_index = 0;  // kCabinet
  uint16_t folder_index = 0;   // kFolder
  uint8_t* data = nullptr;     // kData: the block's bytes so far, which the hook may change
  uint32_t data_size = 0;      // kData: their count
  int32_t split = 0;           // kData: 1 for either part of a split block
  uint32_t offset = 0;         // kData: where this part was placed in the block
};

// The answer -1 stops the walk (kAborted).
using CabBlockHookFn = int32_t (*)(CabHookRecord& record);

class CabReader;

// Flags of CabReaderCopy.
//
// kCabCopyResume: the cabinet is the one of the previous walk (the same path
// and name) and has not changed since; the caller vouches for it. The reader
// then goes on from what that walk left: the folder, block and decoder
// position, so that files of one folder extracted in order by separate walks
// decode the folder once (a file before that position starts the folder
// again), and the cabinet's first bytes and the buffered file list and data,
// so that the file is opened only when a read needs bytes the reader does not
// hold. Without the flag every walk starts afresh.
inline constexpr uint32_t kCabCopyResume = 0x0001;

// The reader, or nullptr after recording kNoMemory. processor_type is handed
// to the decoders that keep it.
CabReader* CabReaderCreate(CabCallbacks& callbacks, int32_t processor_type, CabError& error);

// Reads 36 bytes from the file's current position (neither seeking nor
// closing it): true and info filled for a cabinet of version 0x0103; false
// otherwise, recording kUnknownVersion for another version and nothing for
// other files.
bool CabReaderIsCabinet(CabReader& reader, int32_t file, CabInfo& info);

// Walks the cabinet cabinet_path + cabinet_name (the path ends with a
// separator, or is empty). true when the walk ran to its end; false on any
// failure, recorded in the error record. The cabinet is opened once per
// cabinet walked (the file list and the data are read through one file
// number, each at a position the reader keeps) and closed again whatever
// happens; the reader stays usable.
bool CabReaderCopy(CabReader& reader, const char* cabinet_name, const char* cabinet_path, uint32_t flags,
                   CabNotifyFn notify, CabBlockHookFn hook, void* context);

// Releases the decoder, every buffer and the reader itself. nullptr is ignored.
bool CabReaderDestroy(CabReader* reader);

}  // namespace kvarc
