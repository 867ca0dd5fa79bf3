// Fuzz targets that need the input as a file write it here: one directory per
// process, in memory where the system offers it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kvarc.h"
#include "kvarc_ext.h"

namespace kvarc::fuzz {

// Removed when the process exits normally (a replay, a libFuzzer run that
// ends); what a crash leaves is named by the crashing process's id.
inline const std::string& ScratchDirectory() {
  static const std::string dir = [] {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string d = std::string(base) + "/kvarc-fuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  // Registered once dir is complete, so it runs before dir goes away.
  [[maybe_unused]] static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  return dir;
}

// Writes the bytes to a file of the given name in the scratch directory.
inline std::string WriteInput(const uint8_t* data, size_t size, const std::string& name) {
  const std::string path = ScratchDirectory() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

// Empties a directory (the outputs of one run).
inline void Clear(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e, ec);
}

// The output directory of extractions (created once).
inline const std::string& OutputDirectory() {
  static const std::string dir = [] {
    std::string d = ScratchDirectory() + "/out";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// After a run: nothing but the input and the output directory may stand in
// the scratch directory, and nothing but plain files in the output directory.
// Then the outputs are removed for the next run.
inline void CheckOutputsAndClear(const std::string& input_name) {
  for (const auto& e : std::filesystem::directory_iterator(ScratchDirectory())) {
    const std::string name = e.path().filename().string();
    if (name != input_name && name != "out") __builtin_trap();
  }
  for (const auto& e : std::filesystem::directory_iterator(OutputDirectory())) {
    if (!e.is_regular_file()) __builtin_trap();
  }
  Clear(OutputDirectory());
}

// What a host does with an archive: open it, list it (up to 64 names), and
// extract every listed entry and one name that is not listed into the output
// directory, then close it. No call may leave the handle busy. `wide`: the
// handle reads wide (include/kvarc_ext.h).
inline void OpenListAndExtract(const std::string& path, bool wide = false) {
  ArcHandle h;
  std::memset(&h, 0, sizeof h);
  if (wide && kvArcExtSetReading(&h, KVARC_READ_WIDE) != 1) __builtin_trap();
  if (kvArcOpenArch(&h, 1, path.c_str())) {
    std::vector<std::string> names;
    ArcFindData find{};
    for (uint32_t r = kvArcFindFirst(&h, &find); r == ARC_STATUS_OK && names.size() < 64;
         r = kvArcFindNext(&h, &find)) {
      names.emplace_back(find.entry_name);
    }
    names.emplace_back("not-listed");
    for (const std::string& name : names) {
      find.entry_name = name.c_str();
      kvArcExtract(&h, &find, OutputDirectory().c_str());
      if (h.activity != ARC_ACTIVITY_IDLE) __builtin_trap();
    }
  }
  kvArcCloseArch(&h);
}

}  // namespace kvarc::fuzz
