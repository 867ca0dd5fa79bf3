// kvarc scan: walk files and directories, look into every archive and every
// archive inside one, and report each item.
#pragma once

#include <string>
#include <vector>

namespace kvarc::cli {

// The text of `kvarc scan --help`.
extern const char* const kScanHelp;

// Runs the scan command on its arguments (options and paths); answers the
// exit status: 0 when every item was ok, 1 when one was not or the scan
// could not run, 64 for a usage error. default_workdir is the command's
// global --workdir.
int RunScan(const std::vector<const char*>& args, const char* default_workdir);

}  // namespace kvarc::cli
