// The cabinet commands of kvarc, clients of include/kvarc_cab.h: mkcab,
// cab-delete and cab-replace.
#pragma once

#include <cstdint>
#include <vector>

namespace kvarc_cli {

struct MkcabOptions {
  uint32_t max_size = 0;  // --max-size: 0, one cabinet
  uint32_t folder_size = 900000;
  bool store = false;
};

// A number of bytes as --max-size and --folder-size take it.
bool ParseBytes(const char* text, uint32_t* out);

// The operands as the command line gives them (options taken out). Exit status.
int RunMkcab(const MkcabOptions& options, const std::vector<const char*>& args);
int RunCabDelete(const std::vector<const char*>& args, const char* work_dir);
int RunCabReplace(const std::vector<const char*>& args, const char* work_dir);

}  // namespace kvarc_cli
