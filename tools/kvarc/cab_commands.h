// The cabinet commands of kvarc, clients of include/kvarc_cab.h: mkcab,
// cab-delete and cab-replace.
#pragma once

#include <cstdint>
#include <vector>

namespace kvarc_cli {

// ARGS as the command line gives them after the command's name. Exit status.
int RunMkcab(const std::vector<const char*>& args);
int RunCabDelete(const std::vector<const char*>& args, const char* work_dir);
int RunCabReplace(const std::vector<const char*>& args, const char* work_dir);

}  // namespace kvarc_cli
