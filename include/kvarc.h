/*
 * kvarc: look inside archive files and change them.
 *
 * The public C interface (C99 and C++). A host allocates one ArcHandle per
 * archive, zero-fills it, optionally chooses a work directory
 * (kvArcSetWorkSpace) and queued mode (kvArcUseHPQueues), opens the archive
 * (kvArcOpenArch), lists it (kvArcFindFirst, kvArcFindNext), extracts, deletes
 * or replaces entries, and closes it (kvArcCloseArch), which zero-fills the
 * handle again. Every call reports through the handle's status field
 * (kvArcGetCompStatus); most calls also answer 1 for status 0 and 0 otherwise.
 *
 * Strings are zero-terminated byte strings; paths and entry names are at most
 * 258 characters.
 */
#ifndef KVARC_H
#define KVARC_H

#include <stdint.h>

/*
 * KVARC_CALL is the calling convention of every exported function: __stdcall
 * on Windows, the convention of Win32 DLL interfaces (the callee removes the
 * arguments; the DLL exports the names undecorated, "kvArcOpenArch", not
 * "_kvArcOpenArch@12"), and empty, the platform's own, everywhere else. A host
 * that loads kvarc.dll at run time declares its function pointers with it:
 *
 *   typedef uint32_t (KVARC_CALL *OpenArchFn)(ArcHandle *, uint32_t, const char *);
 *   OpenArchFn open_arch = (OpenArchFn)GetProcAddress(dll, "kvArcOpenArch");
 *
 * KVARC_API marks the declarations: imported from kvarc.dll on Windows (define
 * KVARC_STATIC when linking the library statically instead), exported from
 * the shared library elsewhere.
 */
#if defined(_WIN32)
#define KVARC_CALL __stdcall
#if defined(KVARC_BUILDING) || defined(KVARC_STATIC)
#define KVARC_API /* the DLL's exports are named by its .def file */
#else
#define KVARC_API __declspec(dllimport)
#endif
#else
#define KVARC_CALL
#define KVARC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Archive types (the handle's archive type field). */
typedef enum ArcType {
  ARC_TYPE_NONE = 0,      /* no archive: an SZDD file after kvArcDelete removed it */
  ARC_TYPE_SZDD = 1,      /* SZDD-compressed single file (delete only) */
  ARC_TYPE_CAB = 2,       /* cabinet (opened read-only) */
  ARC_TYPE_ZIP = 3,       /* ZIP archive starting with a local header or "PK00" */
  ARC_TYPE_ZIP_SFX = 4,   /* self-extracting ZIP, end record in the last 22 bytes */
  ARC_TYPE_ZIP_SFX2 = 5,  /* self-extracting ZIP found in the final 511 bytes */
  ARC_TYPE_LHA_SFX = 6,   /* self-extracting LHA archive */
  ARC_TYPE_LHA = 7,       /* LHA archive */
  ARC_TYPE_RESERVED = 8,  /* never detected; refused by open and extract */
  ARC_TYPE_UUE = 9,       /* UUE text whose first block begins with "begin" */
  ARC_TYPE_UUE2 = 10,     /* UUE text with "begin" inside its first blocks */
  ARC_TYPE_UNKNOWN = 11   /* no type recognised */
} ArcType;

/* Status codes (the handle's status field, kvArcGetCompStatus). */
typedef enum ArcStatus {
  ARC_STATUS_OK = 0,              /* success; find: an entry was reported */
  ARC_STATUS_NO_ENTRY = 1,        /* no (more) entries */
  ARC_STATUS_BAD_ARGUMENT = 2,    /* a required argument or the format context is missing */
  ARC_STATUS_FILE_ERROR = 4,      /* a file could not be opened, read, written, moved or deleted */
  ARC_STATUS_SHORT_WRITE = 5,     /* a write came up short */
  ARC_STATUS_UNSUPPORTED = 6,     /* the operation or method is not available for this archive */
  ARC_STATUS_ENCRYPTED = 7,       /* the entry is encrypted */
  ARC_STATUS_CORRUPT = 9,         /* archive data is corrupt or ends too early */
  ARC_STATUS_OPEN_FAILED = 10,    /* the archive file could not be opened */
  ARC_STATUS_NO_MEMORY = 11,      /* out of memory */
  ARC_STATUS_EXTRACT_FAILED = 12, /* extraction failed without a more specific status */
  ARC_STATUS_READ_ONLY = 16,      /* the archive is open read-only: delete and replace refused */
  ARC_STATUS_NOT_WRITABLE = 17,   /* the archive cannot be written; opened read-only */
  ARC_STATUS_READ_ONLY_TYPE = 18, /* the archive type is always opened read-only */
  ARC_STATUS_ACCESS_DENIED = 19   /* write access was denied; opened read-only */
} ArcStatus;

/* What a handle is doing now (the handle's activity field). */
typedef enum ArcActivity {
  ARC_ACTIVITY_IDLE = 0,
  ARC_ACTIVITY_LISTING = 1,
  ARC_ACTIVITY_EXTRACTING = 2,
  ARC_ACTIVITY_DELETING = 4,
  ARC_ACTIVITY_REPLACING = 5,
  ARC_ACTIVITY_QUEUED_REPLACING = 6,
  ARC_ACTIVITY_QUEUED_DELETING = 7
} ArcActivity;

/* A platform file handle as kept in the handle: ARC_NO_FILE (all bits set)
 * when none is open, 0 for the types that keep no file (SZDD, cabinet, UUE). */
typedef uintptr_t ArcFileHandle;
#define ARC_NO_FILE ((ArcFileHandle)-1)

#define ARC_PATH_CHARS 260

/*
 * The archive handle, allocated and zero-filled by the host.
 *
 * Where pointers are 32 bits wide this is exactly the 1088-byte record shared
 * with existing hosts, with the byte offsets in the comments. On platforms with
 * wider pointers the field order is the same and each field has its natural
 * width and alignment; on x86-64 and AArch64 Linux the offsets are
 *   0 archive_path, 260 archive_type, 264 status, 272 context, 280 entry_list,
 *   288 activity, 292 find_cursor, 296 archive_file, 304 read_only,
 *   308 work_dir, 568 requested_name, 828 extract_dir, 1088 queued_mode,
 *   1092 queued_source_handling, 1096 replace_queue, 1104 delete_queue,
 * and the record is 1112 bytes. Always allocate and clear sizeof(ArcHandle).
 */
typedef struct ArcHandle {
  char archive_path[ARC_PATH_CHARS];   /*    0: the opened path */
  uint32_t archive_type;               /*  260: an ArcType */
  uint32_t status;                     /*  264: the ArcStatus of the last operation */
  void *context;                       /*  268: the format's own state (none for SZDD) */
  void *entry_list;                    /*  272: the names listed by kvArcFindFirst */
  uint32_t activity;                   /*  276: an ArcActivity */
  int32_t find_cursor;                 /*  280: next entry that kvArcFindNext reports */
  ArcFileHandle archive_file;          /*  284: the archive file kept open, see above */
  uint32_t read_only;                  /*  288: 1 when the archive may not be changed */
  char work_dir[ARC_PATH_CHARS];       /*  292: directory for temporary files */
  char requested_name[ARC_PATH_CHARS]; /*  552: cabinet entry being extracted; SZDD name */
  char extract_dir[ARC_PATH_CHARS];    /*  812: cabinet extraction directory */
  uint32_t queued_mode;                /* 1072: 1 when ZIP deletions and replacements queue */
  uint32_t queued_source_handling;     /* 1076: 1 moves queued sources, else copies */
  void *replace_queue;                 /* 1080: queued replacements, or none */
  void *delete_queue;                  /* 1084: queued deletions, or none */
} ArcHandle;

/* The find record, allocated by the host. */
typedef struct ArcFindData {
  void *format_context;   /* set by the library for LHA archives */
  const char *entry_name; /* the entry reported, or the entry to act on */
  uint32_t entry_size;    /* LHA: the uncompressed size */
  void *operation_data;   /* LHA: used during one operation */
  uintptr_t find_state;   /* LHA: the find state */
} ArcFindData;

/* Type detection. kvArcGetTypeInfo answers an ArcStatus (0, 2, 4, 17, 18) and
 * writes an ArcType; kvArcGetTypeInfoEx answers 1 for a supported archive. */
KVARC_API uint32_t KVARC_CALL kvArcGetTypeInfo(const char *path, uint32_t *type);
KVARC_API uint32_t KVARC_CALL kvArcGetTypeInfoEx(const char *path, uint32_t *type, uint32_t *status);

/* Open and close. The second argument of kvArcOpenArch must be non-zero. */
KVARC_API uint32_t KVARC_CALL kvArcOpenArch(ArcHandle *handle, uint32_t nonzero, const char *path);
KVARC_API void KVARC_CALL kvArcCloseArch(ArcHandle *handle);
KVARC_API uint32_t KVARC_CALL kvArcGetCompStatus(const ArcHandle *handle);

/* Listing: 0 an entry was reported in find->entry_name, 1 no (more) entries,
 * 2 a missing argument. A ZIP listing ends with 12 instead of 1 when its
 * directory had to be worked around (what was found is listed), and with 9
 * when nothing at all could be read from a file that is not an empty archive.
 * An LHA listing ends with 9 when it stopped at a damaged header, with 6 at a
 * level-3 header (what came before is listed); each LHA entry reported gives
 * its uncompressed size in find->entry_size. */
KVARC_API uint32_t KVARC_CALL kvArcFindFirst(ArcHandle *handle, ArcFindData *find);
KVARC_API uint32_t KVARC_CALL kvArcFindNext(ArcHandle *handle, ArcFindData *find);

/* Operations on the entry named by find->entry_name: 1 on success, else 0. */
KVARC_API uint32_t KVARC_CALL kvArcExtract(ArcHandle *handle, ArcFindData *find, const char *directory);
KVARC_API uint32_t KVARC_CALL kvArcExtract2File(ArcHandle *handle, ArcFindData *find, const char *path);
KVARC_API uint32_t KVARC_CALL kvArcDelete(ArcHandle *handle, ArcFindData *find);
KVARC_API uint32_t KVARC_CALL kvArcReplace(ArcHandle *handle, ArcFindData *find, const char *source_path);

/* Work directory (call before kvArcOpenArch) and queued ZIP changes. */
KVARC_API void KVARC_CALL kvArcSetWorkSpace(ArcHandle *handle, const char *directory);
KVARC_API uint32_t KVARC_CALL kvArcUseHPQueues(ArcHandle *handle, uint32_t mode, uint32_t source_handling);
KVARC_API void KVARC_CALL kvArcFlushHPQueues(ArcHandle *handle);

#ifdef __cplusplus
}
#endif

#endif /* KVARC_H */
