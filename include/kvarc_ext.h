/*
 * kvarc_ext: wide reading, for hosts on Linux.
 *
 * The fourteen functions of kvarc.h detect and read archives exactly as the
 * archive interface defines. A host that must not miss what other tools read
 * (a scanner) can ask, per handle before the open and per call for type
 * detection, for wide reading: detection by the formats' signatures and
 * structure wherever they stand in the file (archives under 150 bytes, ZIP
 * end records before a comment or trailing data, archives behind any
 * prefix, ...), and the methods the archive interface leaves unsupported
 * (Deflate64, lh6, lh7, ...). Wide reading changes nothing for a file the
 * archive interface already reads: it only reads more. An archive found only
 * by wide detection is opened read-only.
 *
 *   ArcHandle h = {0};
 *   kvArcExtSetReading(&h, KVARC_READ_WIDE);   before kvArcOpenArch
 *   kvArcOpenArch(&h, 1, path);
 *   ...                                         as with kvarc.h
 *   kvArcCloseArch(&h);                         forgets the setting
 *
 * This header is part of the Linux library only; kvarc.dll exports the
 * fourteen functions of kvarc.h and nothing else.
 */
#ifndef KVARC_EXT_H
#define KVARC_EXT_H

#include <stdint.h>

#include "kvarc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a handle, or one detection, reads. */
#define KVARC_READ_STRICT 0u /* exactly as kvarc.h defines (the default) */
#define KVARC_READ_WIDE 1u   /* wide detection and methods */

/* Sets how the handle reads from its next kvArcOpenArch on; kvArcCloseArch
 * returns it to KVARC_READ_STRICT. Answers 1, or 0 for a null handle or an
 * unknown mode. */
KVARC_API uint32_t KVARC_CALL kvArcExtSetReading(ArcHandle *handle, uint32_t mode);
/* How the handle reads: KVARC_READ_STRICT or KVARC_READ_WIDE. */
KVARC_API uint32_t KVARC_CALL kvArcExtGetReading(const ArcHandle *handle);
/* The methods wide reading decodes beyond those of kvarc.h that this build
 * of the library has, by name, separated by single spaces ("deflate64 bzip2
 * lzma xz zstd": bzip2, lzma, xz and zstd where the library was built with
 * libbz2, liblzma and libzstd). The string is static. */
KVARC_API const char *KVARC_CALL kvArcExtWideMethods(void);

/* kvArcGetTypeInfoEx with a reading mode: 1 for a supported archive. */
KVARC_API uint32_t KVARC_CALL kvArcExtGetTypeInfo(const char *path, uint32_t mode, uint32_t *type,
                                                  uint32_t *status);

/* What kvArcExtEntryMethod answers. */
#define KVARC_METHOD_UNKNOWN 0u     /* no such entry, no data (a directory), or no method named */
#define KVARC_METHOD_DECODED 1u     /* the handle's reading decodes the method */
#define KVARC_METHOD_NOT_DECODED 2u /* it does not: an extraction answers 6 */

/* The compression method of the entry find->entry_name names (compared as
 * kvArcExtract compares names) in the handle's open archive, as the archive
 * names it ("-lh6-", "-pm2-"), written into method (at most size bytes, the
 * terminating zero included; cut if longer). Tells whether the handle's
 * reading decodes it, so that a host can say why an extraction answered 6.
 * The handle's status and activity stay as they are. */
KVARC_API uint32_t KVARC_CALL kvArcExtEntryMethod(ArcHandle *handle, const ArcFindData *find, char *method,
                                                  uint32_t size);

/* What the archive records of an entry (kvArcExtEntryInfo). known says which
 * fields hold a value; the others are 0. */
#define KVARC_INFO_SIZE 1u        /* size: the original size */
#define KVARC_INFO_PACKED_SIZE 2u /* packed_size: the size of its data in the archive */
#define KVARC_INFO_MODIFIED 4u    /* modified: its time, seconds since 1970 (UTC) */
typedef struct KvArcEntryInfo {
  uint64_t size;
  uint64_t packed_size;
  int64_t modified;
  uint32_t known;
  uint32_t reserved; /* 0 */
} KvArcEntryInfo;

/* Fills info for the entry find->entry_name names (compared as kvArcExtract
 * compares names) in the handle's open archive: ZIP members (sizes and the
 * DOS time of the central record), LHA members (sizes and time) and
 * cabinet files (size and time); MS-DOS times are read as local time, as
 * extraction reads them. Answers 1, or 0 (info zero-filled) where no entry
 * bears the name or the format records none of these. The handle's status
 * and activity stay as they are. */
KVARC_API uint32_t KVARC_CALL kvArcExtEntryInfo(ArcHandle *handle, const ArcFindData *find, KvArcEntryInfo *info);

#ifdef __cplusplus
}
#endif

#endif /* KVARC_EXT_H */
