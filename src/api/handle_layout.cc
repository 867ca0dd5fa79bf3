// The handle record is shared with hosts: its layout is fixed. On platforms
// with 32-bit pointers it is the 1088-byte record existing hosts allocate; on
// wider platforms the fields keep their order with natural widths, as the
// public header documents.
#include <cstddef>

#include "kvarc.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checks the shared records at compile time, so a moved, resized or inserted field stops the build
// instead of breaking hosts that allocate the records themselves. One set of numbers applies to
// 32-bit pointers and another to 64-bit ones; other widths are not checked.
static_assert(sizeof(ArcHandle) == 1088);
static_assert(offsetof(ArcHandle, archive_path) == 0);
// The path takes bytes 0 to 259, so the type starts at 260.
static_assert(offsetof(ArcHandle, archive_type) == 260);
static_assert(offsetof(ArcHandle, status) == 264);
static_assert(offsetof(ArcHandle, context) == 268);
static_assert(offsetof(ArcHandle, entry_list) == 272);
static_assert(offsetof(ArcHandle, activity) == 276);
static_assert(offsetof(ArcHandle, find_cursor) == 280);
static_assert(offsetof(ArcHandle, archive_file) == 284);
static_assert(offsetof(ArcHandle, read_only) == 288);
static_assert(offsetof(ArcHandle, work_dir) == 292);
// Three text fields of 260 bytes follow one another: 292, 552 and 812, ending at 1072.
static_assert(offsetof(ArcHandle, requested_name) == 552);
static_assert(offsetof(ArcHandle, extract_dir) == 812);
static_assert(offsetof(ArcHandle, queued_mode) == 1072);
static_assert(offsetof(ArcHandle, queued_source_handling) == 1076);
static_assert(offsetof(ArcHandle, replace_queue) == 1080);
static_assert(offsetof(ArcHandle, delete_queue) == 1084);
static_assert(sizeof(ArcFindData) == 20);
static_assert(offsetof(ArcFindData, format_context) == 0);
static_assert(offsetof(ArcFindData, entry_name) == 4);
static_assert(offsetof(ArcFindData, entry_size) == 8);
static_assert(offsetof(ArcFindData, operation_data) == 12);
static_assert(offsetof(ArcFindData, find_state) == 16);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// The last pointer starts at 1104 and takes 8 bytes, giving 1112.
static_assert(sizeof(ArcHandle) == 1112);
static_assert(offsetof(ArcHandle, archive_type) == 260);
static_assert(offsetof(ArcHandle, status) == 264);
// The status ends at 268, but an 8-byte pointer needs a multiple of 8, so 4 bytes of padding come
// first.
static_assert(offsetof(ArcHandle, context) == 272);
static_assert(offsetof(ArcHandle, entry_list) == 280);
static_assert(offsetof(ArcHandle, activity) == 288);
static_assert(offsetof(ArcHandle, find_cursor) == 292);
static_assert(offsetof(ArcHandle, archive_file) == 296);
static_assert(offsetof(ArcHandle, read_only) == 304);
static_assert(offsetof(ArcHandle, work_dir) == 308);
static_assert(offsetof(ArcHandle, requested_name) == 568);
static_assert(offsetof(ArcHandle, extract_dir) == 828);
static_assert(offsetof(ArcHandle, queued_mode) == 1088);
static_assert(offsetof(ArcHandle, queued_source_handling) == 1092);
// Two 4-byte fields from 1088 end at 1096, already a multiple of 8, so no padding is needed here.
static_assert(offsetof(ArcHandle, replace_queue) == 1096);
static_assert(offsetof(ArcHandle, delete_queue) == 1104);
#endif
