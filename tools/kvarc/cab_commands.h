// The cabinet commands of kvarc, clients of include/kvarc_cab.h: mkcab,
// cab-delete and cab-replace.
#pragma once

#include <cstdint>
#include <vector>

namespace kvarc_cli {

inline constexpr int kUsageError = 64;

// Reports a failed operation on file with its ArcStatus on stderr and answers
// the exit status (main.cc).
int Fail(const char* operation, const char* file, uint32_t status);

// ARGS as the command line gives them after the command's name. Exit status.
int RunMkcab(const std::vector<const char*>& args);
int RunCabDelete(const std::vector<const char*>& args, const char* work_dir);
int RunCabReplace(const std::vector<const char*>& args, const char* work_dir);

}  // namespace kvarc_cli
