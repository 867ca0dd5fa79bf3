/*
 * kvarc_cab: making cabinets, and changing them.
 *
 * The second public C interface of kvarc (C99 and C++), beside the archive
 * interface of kvarc.h, which opens cabinets read-only.
 *
 * The writer builds cabinet files, also sets of several linked cabinets, from
 * files on disk:
 *
 *   KvCabSetParams params = {0};          describe the cabinet (or the set)
 *   KvCabError error;
 *   KvCabWriter *w = kvCabWriterCreate(&params, NULL, NULL, NULL, &error);
 *   kvCabWriterAddFile(w, "notes.txt", "notes.txt", 0, KV_CAB_METHOD_MSZIP,
 *                      next_cabinet, status, context);    for each file
 *   kvCabWriterFlushCabinet(w, 0, next_cabinet, status, context);
 *   kvCabWriterDestroy(w);
 *
 * Files are collected into folders (one compressed stream each, in blocks of
 * 32768 bytes) and folders into cabinets. A folder is closed when the method
 * changes, when its compressed size passes params.folder_threshold, or when
 * the cabinet would grow beyond params.max_cabinet_size; a folder that does
 * not fit is split and goes on in the next cabinet of the set, which the
 * next-cabinet callback names. Memory stays bounded however large the files:
 * what is collected waits in temporary files (made private, in the directory
 * the TMP environment variable names when it exists, else in the temporary
 * directory given at creation, else the platform's). A cabinet file begins
 * with "!CAB" until it is complete, "MSCF" being its last write; one that
 * could not be finished is removed and never replaces what stood under its
 * name. The cabinets written take their names only when the flush after them
 * succeeds, one after the other in the order they were written: a flush that
 * fails, or an add that fails after its folder closed cabinets of the set,
 * leaves whatever stood under every name of the set as it was.
 *
 * The rebuild deletes or replaces one entry of an existing cabinet by writing
 * a whole new cabinet (every entry MSZIP-compressed) and putting it in the
 * old one's place in one atomic rename; until then the cabinet is untouched.
 *
 * Strings are zero-terminated byte strings. Every function may be called from
 * any thread; one writer must not be used by two threads at once.
 */
#ifndef KVARC_CAB_H
#define KVARC_CAB_H

#include <stdint.h>

#include "kvarc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_CAB_TEXT_CHARS 256

/* Compression type words: bits 0-3 the method. */
#define KV_CAB_METHOD_STORED 0
#define KV_CAB_METHOD_MSZIP 1

/* The description of a cabinet set, copied by kvCabWriterCreate. */
typedef struct KvCabSetParams {
  uint32_t max_cabinet_size; /* bytes of one cabinet file; 0 means 0x7FFFFFF */
  uint32_t folder_threshold; /* compressed bytes after which a folder is closed */
  uint32_t header_reserve;   /* bytes of header reserve area, at most 65535 */
  uint32_t folder_reserve;   /* bytes of reserve per folder entry, at most 255 */
  uint32_t data_reserve;     /* bytes of reserve per data block, at most 255 */
  int32_t cabinet_number;    /* the caller's own; raised by 1 for each next cabinet */
  int32_t disk_number;       /* the caller's own; a next cabinet on the same disk keeps the size left */
  uint16_t set_id;           /* written into every cabinet of the set */
  char disk_name[KV_CAB_TEXT_CHARS];    /* named as previous or next disk by the neighbours */
  char cabinet_name[KV_CAB_TEXT_CHARS]; /* the cabinet's file name, at most 255 characters */
  char cabinet_path[KV_CAB_TEXT_CHARS]; /* its directory ending with "/", or empty for the current one */
} KvCabSetParams;

/* Writer error codes (KvCabError.code). */
typedef enum KvCabErrorCode {
  KV_CAB_ERR_NONE = 0,
  KV_CAB_ERR_OPEN_SOURCE = 1,  /* a source could not be opened, or its name in the cabinet is empty
                                  or longer than 255 characters */
  KV_CAB_ERR_READ_SOURCE = 2,  /* reading a source failed, or a folder would pass 4 GB */
  KV_CAB_ERR_NO_MEMORY = 3,
  KV_CAB_ERR_TEMP_FILE = 4,    /* a temporary file could not be made, written or read */
  KV_CAB_ERR_BAD_METHOD = 5,   /* a method other than stored and MSZIP */
  KV_CAB_ERR_CABINET_FILE = 6, /* the cabinet could not be written, or would not fit the format (more
                                  than 65535 files or folders in a cabinet, 4 GB or more, reserve sizes
                                  beyond their fields, a maximum size too small for a data block) */
  KV_CAB_ERR_ABORTED = 7,      /* a callback answered -1 */
  KV_CAB_ERR_COMPRESSOR = 8    /* the compressor could not be made or failed */
} KvCabErrorCode;

/* What went wrong: a KvCabErrorCode, the platform's error number where a
 * file operation failed (else 0), and 1 once a failure was recorded. */
typedef struct KvCabError {
  int32_t code;
  int32_t extra;
  int32_t flag;
} KvCabError;

/* Status kinds of KvCabStatusFn. */
typedef enum KvCabStatusKind {
  KV_CAB_STATUS_BLOCK = 0,    /* a block was written: its compressed and uncompressed sizes */
  KV_CAB_STATUS_PROGRESS = 1, /* bytes done so far, total bytes of the step */
  KV_CAB_STATUS_CABINET = 2   /* a cabinet was written: the size estimated when its successor was asked
                                 for (its size when it has none), its actual size; a nonzero answer
                                 is taken off the maximum size of the cabinets that follow */
} KvCabStatusKind;

/* A folder goes on in another cabinet: next holds the current cabinet's
 * parameters with cabinet_number raised by 1; set at least its cabinet_name
 * (and disk_name). estimate: the size of the cabinet being closed. Answer 0
 * to go on, -1 to stop (KV_CAB_ERR_ABORTED). NULL: the writer stops. */
typedef int32_t (*KvCabNextCabinetFn)(KvCabSetParams *next, uint32_t estimate, void *context);
/* Progress; -1 stops. NULL: no reports. */
typedef int32_t (*KvCabStatusFn)(int32_t kind, uint32_t value1, uint32_t value2, void *context);
/* A file entry goes into the cabinet of params (continued: 1 when the file
 * began in an earlier cabinet); -1 stops. NULL: no reports. */
typedef int32_t (*KvCabFilePlacedFn)(const KvCabSetParams *params, const char *name, uint32_t size,
                                     int32_t continued, void *context);

typedef struct KvCabWriter KvCabWriter;

/* A writer for the set params describes; temp_dir (or NULL) where its
 * temporary files go when TMP names no directory; placed and context for
 * kvCabWriterAddFile's and kvCabWriterFlushCabinet's file-placed reports.
 * NULL on failure, with *error (when given) telling why. */
KVARC_API KvCabWriter *kvCabWriterCreate(const KvCabSetParams *params, const char *temp_dir,
                                         KvCabFilePlacedFn placed, void *context, KvCabError *error);

/* Adds the file at source_path under name_in_cabinet (at most 255
 * characters, "\" separating directories) with the compression type word's
 * method; its date, time and attributes are the file's, run_after_extraction
 * adds the run mark. 1 on success, else 0. After a failure the writer is fit
 * only for kvCabWriterDestroy. */
KVARC_API uint32_t kvCabWriterAddFile(KvCabWriter *writer, const char *source_path, const char *name_in_cabinet,
                                      uint32_t run_after_extraction, uint16_t type_word,
                                      KvCabNextCabinetFn next_cabinet, KvCabStatusFn status, void *context);

/* Closes the open folder and writes the current cabinet (next_cabinet 0), or
 * closes it into the current cabinet, writes that and prepares the next one
 * of the set (next_cabinet 1). 1 on success: every cabinet written since the
 * last flush stands under its name; else 0, and none of them replaced
 * anything. */
KVARC_API uint32_t kvCabWriterFlushCabinet(KvCabWriter *writer, uint32_t next_cabinet,
                                           KvCabNextCabinetFn next_cabinet_fn, KvCabStatusFn status,
                                           void *context);

/* The writer's last failure. */
KVARC_API void kvCabWriterGetError(const KvCabWriter *writer, KvCabError *error);

/* Releases the writer and removes its temporary files; cabinets not flushed
 * (those an add wrote too) are lost. 1 when everything was released cleanly, else 0. NULL is ignored. */
KVARC_API uint32_t kvCabWriterDestroy(KvCabWriter *writer);

/* The rebuild. Each answers an ArcStatus: 0 done; 1 no entry of the cabinet
 * has the name (compared without regard to case); 2 a missing argument;
 * 4 the file is no archive, or the cabinet could not be changed (it is then
 * byte for byte as it was); 6 an archive of another type, or a cabinet of a
 * set; 16 another change of the cabinet is under way; 11 out of memory. work_dir (or NULL) is where temporary files
 * go, as for kvArcSetWorkSpace.
 *
 * kvCabDelete removes every entry of the name; a cabinet whose last entries
 * go is deleted. kvCabReplace gives them the contents of the file at
 * source_path. The other entries keep their names (lower-cased), order,
 * dates, times, attributes and data. The new cabinet is one cabinet file of
 * at most 30000000 bytes (a larger result is refused with 4), set id 12345. */
KVARC_API uint32_t kvCabDelete(const char *cabinet_path, const char *entry_name, const char *work_dir);
KVARC_API uint32_t kvCabReplace(const char *cabinet_path, const char *entry_name, const char *source_path,
                                const char *work_dir);

#ifdef __cplusplus
}
#endif

#endif /* KVARC_CAB_H */
