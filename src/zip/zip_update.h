// The ZIP update engine: a new archive is written whole into a temporary file
// beside the old one and then takes its place in one atomic rename. Members
// that stay are copied byte for byte; new members are compressed with the
// deflate encoder at level 9. Any failure before the rename leaves the archive
// exactly as it was and removes the temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/format.h"
#include "kvarc.h"
#include "zip/zip_context.h"

namespace kvarc {

// A file to store as a new member under a given name; one run: the names
// whose members are left out, then the files added.
using ZipAddition = ArchiveAddition;
using ZipUpdatePlan = ArchiveBatch;

enum class ZipUpdateResult {
  kRewritten,      // the archive was rewritten
  kNoSuchMember,   // nothing to do: no member has a name to delete, nothing to add
  kFailed,         // abandoned: the archive is unchanged
  kBusy,           // another change of the archive is under way: nothing done
};

struct ZipUpdateOutcome {
  ZipUpdateResult result = ZipUpdateResult::kFailed;
  // How many deletions matched a member, and the indices of those that
  // matched none (they have no effect).
  size_t deleted = 0;
  std::vector<size_t> unmatched;
};

// Runs the plan against the handle's archive. When no deletion names a member
// and there is nothing to add, nothing is written (kNoSuchMember).
ZipUpdateOutcome ZipUpdate(ArcHandle& h, ZipContext& ctx, const ZipUpdatePlan& plan);

// The 16-bit mode word (Unix file mode layout) of a file from its attribute
// bits and its path: directory or regular file, owner read or read-write,
// owner execute for ".exe", ".cmd", ".bat" and ".com", copied to group and
// others.
uint16_t ZipModeWord(uint32_t attributes, std::string_view path);

}  // namespace kvarc
