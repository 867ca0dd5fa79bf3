// The dispatch table: which format serves which archive type.
#include "archive/format.h"
#include "cab/cab_archive.h"
#include "lha/lha_archive.h"
#include "szdd/szdd_archive.h"
#include "zip/zip_archive.h"
#include "uue/uue_archive.h"

namespace kvarc {

// Picks the one format object that serves an archive type; related types share one. Types without
// a format, and values outside the enumeration, give null, so callers must check the result before
// using it.
const ArchiveFormat* FormatFor(ArcType type) {
  switch (type) {
    case ArcType::kSzdd:
      return &SzddFormat();
    case ArcType::kUue:
    case ArcType::kUue2:
      return &UueFormat();
    case ArcType::kZip:
    case ArcType::kZipSfx:
    case ArcType::kZipSfx2:
      return &ZipFormat();
    case ArcType::kCab:
      return &CabFormat();
    case ArcType::kLhaSfx:
    case ArcType::kLha:
      return &LhaFormat();
    case ArcType::kNone:
    case ArcType::kReserved:
    case ArcType::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace kvarc
