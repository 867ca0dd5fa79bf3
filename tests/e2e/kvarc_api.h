// The C interface as a host that loads the library at run time holds it: the
// fourteen functions looked up by name in kvarc.dll (LoadLibraryA,
// GetProcAddress) or libkvarc.so (dlopen, dlsym), called through pointers of
// the library's calling convention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvarc.h"

namespace kvarc::testing {

struct KvArcApi {
  uint32_t(KVARC_CALL* GetTypeInfo)(const char*, uint32_t*);
  uint32_t(KVARC_CALL* GetTypeInfoEx)(const char*, uint32_t*, uint32_t*);
  uint32_t(KVARC_CALL* OpenArch)(ArcHandle*, uint32_t, const char*);
  void(KVARC_CALL* CloseArch)(ArcHandle*);
  uint32_t(KVARC_CALL* GetCompStatus)(const ArcHandle*);
  uint32_t(KVARC_CALL* FindFirst)(ArcHandle*, ArcFindData*);
  uint32_t(KVARC_CALL* FindNext)(ArcHandle*, ArcFindData*);
  uint32_t(KVARC_CALL* Extract)(ArcHandle*, ArcFindData*, const char*);
  uint32_t(KVARC_CALL* Extract2File)(ArcHandle*, ArcFindData*, const char*);
  uint32_t(KVARC_CALL* Delete)(ArcHandle*, ArcFindData*);
  uint32_t(KVARC_CALL* Replace)(ArcHandle*, ArcFindData*, const char*);
  void(KVARC_CALL* SetWorkSpace)(ArcHandle*, const char*);
  uint32_t(KVARC_CALL* UseHPQueues)(ArcHandle*, uint32_t, uint32_t);
  void(KVARC_CALL* FlushHPQueues)(ArcHandle*);
};

// The exported names, in the order of KvArcApi's fields.
inline constexpr const char* kKvArcNames[] = {
    "kvArcGetTypeInfo", "kvArcGetTypeInfoEx", "kvArcOpenArch",     "kvArcCloseArch", "kvArcGetCompStatus",
    "kvArcFindFirst",   "kvArcFindNext",      "kvArcExtract",      "kvArcExtract2File", "kvArcDelete",
    "kvArcReplace",     "kvArcSetWorkSpace",  "kvArcUseHPQueues",  "kvArcFlushHPQueues"};
inline constexpr size_t kKvArcFunctions = sizeof kKvArcNames / sizeof kKvArcNames[0];
static_assert(kKvArcFunctions == 14);

// Loads the shared library and looks up every function by its name; the
// library stays loaded for the rest of the process. nullopt, with error
// saying what failed, when the library or one name is missing.
std::optional<KvArcApi> LoadKvArc(const std::string& library, std::string* error);

// Looks one name up in the library LoadKvArc loaded (nullptr when absent).
void* FindExport(const std::string& library, const char* name);

}  // namespace kvarc::testing
