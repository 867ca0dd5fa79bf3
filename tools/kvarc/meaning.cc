#include "meaning.h"

#include <cstddef>

#include "kvarc.h"

namespace kvarc::cli {
namespace {

// Formats and operations as bit sets, so that one row can cover several.
enum : unsigned {
  // Each format needs a bit of its own, as a row joins formats with "|" and is tested with "&".
  kSzdd = 1u << 0,
  kCab = 1u << 1,
  kZip = 1u << 2,
  kLha = 1u << 3,
  kUue = 1u << 4,
  kOther = 1u << 5,  // no archive, unknown, reserved
  // 0x3F is the six bits 0 to 5 together. A further format bit has to be added here, or the rows
  // for any format would miss it.
  kAnyFormat = 0x3Fu,
};

// Types that share their explanations share a bit, so a self-extracting ZIP gets the ZIP texts.
// Unlisted numbers fall to kOther and never to 0, which would match no row at all.
unsigned FormatBit(uint32_t type) {
  switch (type) {
    case ARC_TYPE_SZDD:
      return kSzdd;
    case ARC_TYPE_CAB:
      return kCab;
    case ARC_TYPE_ZIP:
    case ARC_TYPE_ZIP_SFX:
    case ARC_TYPE_ZIP_SFX2:
      return kZip;
    case ARC_TYPE_LHA_SFX:
    case ARC_TYPE_LHA:
      return kLha;
    case ARC_TYPE_UUE:
    case ARC_TYPE_UUE2:
      return kUue;
    default:
      return kOther;
  }
}

// Uses the enumerator's value as the bit position, so a value of 2 gives 4. The values of
// Operation must therefore stay distinct and below the width of unsigned.
constexpr unsigned Op(Operation o) { return 1u << static_cast<unsigned>(o); }
constexpr unsigned kOpen = Op(Operation::kOpen);
constexpr unsigned kList = Op(Operation::kList);
constexpr unsigned kExtract = Op(Operation::kExtract);
// Deleting, replacing and flushing share most texts. A row meant for just one of them uses Op
// directly, as the SZDD row does for replacing.
constexpr unsigned kChange =
    Op(Operation::kDelete) | Op(Operation::kReplace) | Op(Operation::kFlush);
// A new operation must be joined in here, or even a plain success would come out as "unknown
// status" for it.
constexpr unsigned kAnyOperation = kOpen | kList | kExtract | kChange;

// The status must be equal, while operations and formats are masks that only need to contain the
// bit asked for. A row placed above a narrower one of the same status hides it.
struct Row {
  uint32_t status;
  unsigned operations;
  unsigned formats;
  const char* meaning;
};

// The first row that matches status, operation and format gives the meaning;
// the rows of one status go from the narrowest to the widest.
constexpr Row kRows[] = {
    {ARC_STATUS_OK, kAnyOperation, kAnyFormat, "success"},

    {ARC_STATUS_NO_ENTRY, kExtract, kCab,
     "no file of that name in the cabinet (or it lies past the first file continued from a "
     "previous cabinet)"},
    {ARC_STATUS_NO_ENTRY, kExtract | kChange, kAnyFormat, "no entry of that name"},
    {ARC_STATUS_NO_ENTRY, kAnyOperation, kAnyFormat, "no (more) entries"},

    {ARC_STATUS_BAD_ARGUMENT, kAnyOperation, kAnyFormat,
     "a required argument or the archive's state is missing"},

    {ARC_STATUS_FILE_ERROR, kOpen, kOther,
     "the file could not be read, or it is not an archive of a type the library knows (ZIP, "
     "LHA, cabinet, SZDD, UUE)"},
    {ARC_STATUS_FILE_ERROR, kOpen, kCab,
     "the cabinet could not be read, or its directory and name together exceed 255 characters"},
    {ARC_STATUS_FILE_ERROR, kOpen | kList, kAnyFormat, "the archive file could not be read"},
    {ARC_STATUS_FILE_ERROR, kExtract, kCab,
     "the cabinet could not be read or the output could not be written, or the file continues "
     "into another cabinet"},
    {ARC_STATUS_FILE_ERROR, kExtract, kAnyFormat,
     "the archive could not be read or the output could not be written (an output path over 259 "
     "characters, a name that reduces to nothing, \".\" or \"..\", or a failed write)"},
    {ARC_STATUS_FILE_ERROR, Op(Operation::kReplace), kSzdd,
     "an SZDD file cannot be replaced, only deleted"},
    {ARC_STATUS_FILE_ERROR, kChange, kUue,
     "the UUE file could not be rewritten (a missing source, the read-only attribute, or a failed "
     "read or write); it is unchanged"},
    {ARC_STATUS_FILE_ERROR, kChange, kAnyFormat,
     "the archive could not be rewritten (a missing source or a failed read or write); it is "
     "unchanged"},

    {ARC_STATUS_SHORT_WRITE, kAnyOperation, kAnyFormat, "a write came up short"},

    {ARC_STATUS_UNSUPPORTED, kOpen, kCab,
     "not a cabinet the library reads: the header is damaged or of another version than 1.3"},
    {ARC_STATUS_UNSUPPORTED, kOpen, kAnyFormat, "the library cannot open archives of this type"},
    {ARC_STATUS_UNSUPPORTED, kExtract, kZip,
     "the entry's compression method is not supported (only stored, shrunk, imploded and "
     "deflated are), or its sizes or offsets pass 4 GiB"},
    {ARC_STATUS_UNSUPPORTED, kExtract, kCab, "the folder's compression method is not supported"},
    {ARC_STATUS_UNSUPPORTED, kExtract, kLha,
     "the member is refused before decoding: its method is not decoded (only -lh0- to -lh5-, -lz4-, "
     "-lz5- and -lzs- are; directories -lhd- hold no data), it claims an original size over 100000 "
     "times its packed size or data from no packed bytes, or its sizes pass 4 GiB"},
    {ARC_STATUS_UNSUPPORTED, kList | kExtract, kUue,
     "the name on the begin line is longer than 290 characters"},
    {ARC_STATUS_UNSUPPORTED, kList, kLha,
     "a level-3 header, which the library does not read: the listing stops there (the entries "
     "before it are listed)"},
    {ARC_STATUS_UNSUPPORTED, kExtract, kAnyFormat,
     "extraction is not available for this archive type"},
    {ARC_STATUS_UNSUPPORTED, kChange, kAnyFormat,
     "this archive type cannot be changed this way"},
    {ARC_STATUS_UNSUPPORTED, kAnyOperation, kAnyFormat,
     "the operation is not available for this archive"},

    {ARC_STATUS_ENCRYPTED, kAnyOperation, kAnyFormat,
     "the entry is encrypted; encrypted entries are not decoded"},
    {ARC_STATUS_CORRUPT, kList, kLha,
     "a header is damaged: the listing stops there (the entries before it are listed)"},
    {ARC_STATUS_CORRUPT, kAnyOperation, kAnyFormat, "archive data is corrupt or ends too early"},
    {ARC_STATUS_OPEN_FAILED, kAnyOperation, kAnyFormat, "the archive file could not be opened"},
    {ARC_STATUS_NO_MEMORY, kAnyOperation, kAnyFormat, "out of memory"},

    {ARC_STATUS_EXTRACT_FAILED, kList, kZip,
     "the ZIP directory is damaged and was worked around: what was found is listed, the listing "
     "may be incomplete"},
    {ARC_STATUS_EXTRACT_FAILED, kExtract, kZip,
     "the entry could not be extracted whole: damaged data (compressed data that does not decode, "
     "or decoded data whose CRC-32 does not match) or a directory that was worked around (the "
     "output is written), a directory entry, an entry that needs a ZIP "
     "version above 2.0, or no entry of that name"},
    {ARC_STATUS_EXTRACT_FAILED, kAnyOperation, kCab, "the cabinet reader could not be created"},
    {ARC_STATUS_EXTRACT_FAILED, kAnyOperation, kAnyFormat, "the operation failed"},

    {ARC_STATUS_READ_ONLY, kAnyOperation, kCab | kZip,
     "the archive is open read-only (cabinets and self-extracting ZIP archives are never changed, "
     "and a file that cannot be written is not either)"},
    {ARC_STATUS_READ_ONLY, kAnyOperation, kAnyFormat,
     "the archive is open read-only: the file cannot be written"},
    {ARC_STATUS_NOT_WRITABLE, kAnyOperation, kAnyFormat,
     "the archive cannot be written; it is opened read-only"},
    {ARC_STATUS_READ_ONLY_TYPE, kAnyOperation, kAnyFormat,
     "the archive is of a type that is opened read-only (cabinet, self-extracting ZIP)"},
    {ARC_STATUS_ACCESS_DENIED, kAnyOperation, kAnyFormat,
     "write access to the archive was denied; it is opened read-only"},
};

}  // namespace

const char* OperationName(Operation operation) {
  switch (operation) {
    case Operation::kOpen:
      return "open";
    case Operation::kList:
      return "list";
    case Operation::kExtract:
      return "extract";
    case Operation::kDelete:
      return "delete";
    case Operation::kReplace:
      return "replace";
    case Operation::kFlush:
      return "flush";
  }
  // Reached only by a value that is none of the enumerators. With no default in the switch,
  // compilers that check enum switches can point out an enumerator without a case.
  return "operation";
}

// For ARC_STATUS_NO_ENTRY, extracting from a cabinet stops at the cabinet row, extracting from a
// ZIP goes on to "no entry of that name", and listing a ZIP reaches "no (more) entries". The
// result is never null, so callers can print it directly.
const char* MeaningFor(Operation operation, uint32_t type, uint32_t status) {
  const unsigned op = Op(operation);
  const unsigned format = FormatBit(type);
  for (const Row& row : kRows) {
    // Both masks must overlap; a row with the right status but another operation or format is
    // passed over and the search goes on.
    if (row.status == status && (row.operations & op) && (row.formats & format)) return row.meaning;
  }
  // Reached for a status without a row, or one whose rows all exclude this operation or format.
  return "unknown status";
}

bool IsZipType(uint32_t type) { return FormatBit(type) == kZip; }

const char* KindOf(uint32_t type) {
  // Indexed by the type number itself, so the order must follow the ARC_TYPE values, and the
  // "unknown" at 8 and 11 hold their places. Being static, the array is set up once.
  static const char* const kKinds[] = {"none",    "szdd", "cab",     "zip", "zip-sfx", "zip-sfx2",
                                       "lha-sfx", "lha",  "unknown", "uue", "uue2",    "unknown"};
  // The table has 12 names for types 0 to 11; the comparison keeps 12 and above from reading past
  // its end. As type is unsigned, no check for negative values is needed.
  return type < sizeof kKinds / sizeof kKinds[0] ? kKinds[type] : "unknown";
}

const char* FormatPhrase(uint32_t type) {
  switch (type) {
    case ARC_TYPE_SZDD: return "an SZDD file";
    case ARC_TYPE_CAB: return "a cabinet";
    case ARC_TYPE_ZIP: case ARC_TYPE_ZIP_SFX: case ARC_TYPE_ZIP_SFX2: return "a ZIP archive";
    case ARC_TYPE_LHA_SFX: case ARC_TYPE_LHA: return "an LHA archive";
    case ARC_TYPE_UUE: case ARC_TYPE_UUE2: return "a UUE text";
    default: return "an archive";
  }
}

}  // namespace kvarc::cli
