// The handle's codes inside the library: enum classes with the numeric values
// of the public header, which only the exported boundary converts.
#pragma once

#include <cstdint>

#include "kvarc.h"

namespace kvarc {

enum class ArcType : uint32_t {
  kNone = 0,
  kSzdd = 1,
  kCab = 2,
  kZip = 3,
  kZipSfx = 4,
  // Detection picks this for a program stub whose end record is not exactly in the last 22 bytes
  // but turns up within the last 511.
  kZipSfx2 = 5,
  kLhaSfx = 6,
  kLha = 7,
  kReserved = 8,
  kUue = 9,
  kUue2 = 10,
  kUnknown = 11,
};

// The numbers carry meaning beyond identity: GetTypeInfoEx takes 4 to 13 as failed detection, so
// the value chosen for a new code decides its answer there.
enum class ArcStatus : uint32_t {
  kOk = 0,
  kNoEntry = 1,
  kBadArgument = 2,
  kFileError = 4,
  kShortWrite = 5,
  kUnsupported = 6,
  kEncrypted = 7,
  kCorrupt = 9,
  kOpenFailed = 10,
  kNoMemory = 11,
  kExtractFailed = 12,
  kReadOnly = 16,
  // Detection puts this only in place of kOk, so a type that already answers kReadOnlyType keeps
  // 18 on a read-only medium.
  kNotWritable = 17,
  kReadOnlyType = 18,
  kAccessDenied = 19,
};

enum class ArcActivity : uint32_t {
  kIdle = 0,
  kListing = 1,
  kExtracting = 2,
  kDeleting = 4,
  kReplacing = 5,
  // FlushQueues sets this when at least one replacement is carried out, even beside plain
  // deletions, and kQueuedDeleting otherwise.
  kQueuedReplacing = 6,
  kQueuedDeleting = 7,
};

// The build stops when a listed value differs from its public constant; a new enumerator is
// covered only once it is added here.
static_assert(static_cast<uint32_t>(ArcType::kUnknown) == ARC_TYPE_UNKNOWN);
static_assert(static_cast<uint32_t>(ArcType::kUue2) == ARC_TYPE_UUE2);
static_assert(static_cast<uint32_t>(ArcType::kZipSfx2) == ARC_TYPE_ZIP_SFX2);
static_assert(static_cast<uint32_t>(ArcStatus::kAccessDenied) == ARC_STATUS_ACCESS_DENIED);
static_assert(static_cast<uint32_t>(ArcStatus::kExtractFailed) == ARC_STATUS_EXTRACT_FAILED);
static_assert(static_cast<uint32_t>(ArcStatus::kShortWrite) == ARC_STATUS_SHORT_WRITE);
static_assert(static_cast<uint32_t>(ArcActivity::kQueuedDeleting) == ARC_ACTIVITY_QUEUED_DELETING);

constexpr uint32_t Raw(ArcType t) { return static_cast<uint32_t>(t); }
constexpr uint32_t Raw(ArcStatus s) { return static_cast<uint32_t>(s); }
constexpr uint32_t Raw(ArcActivity a) { return static_cast<uint32_t>(a); }

// Typed access to the handle's code fields.
inline ArcType TypeOf(const ArcHandle& h) { return static_cast<ArcType>(h.archive_type); }
// The cast checks nothing: a stored number without an enumerator comes through unchanged, so a
// switch on the result needs a fallback.
inline ArcStatus StatusOf(const ArcHandle& h) { return static_cast<ArcStatus>(h.status); }
inline void SetType(ArcHandle& h, ArcType t) { h.archive_type = Raw(t); }
inline void SetStatus(ArcHandle& h, ArcStatus s) { h.status = Raw(s); }
inline void SetActivity(ArcHandle& h, ArcActivity a) { h.activity = Raw(a); }
inline ArcActivity ActivityOf(const ArcHandle& h) { return static_cast<ArcActivity>(h.activity); }

}  // namespace kvarc
