// Loading the library at run time, as a host does: LoadLibraryA and
// GetProcAddress on Windows, dlopen and dlsym elsewhere.
#include "e2e/kvarc_api.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>

namespace kvarc::testing {
namespace {

void* Module(const std::string& library) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(LoadLibraryA(library.c_str()));
#else
  return dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* Lookup(void* module, const char* name) {
#if defined(_WIN32)
  // FARPROC goes through the one function type that converts to any other.
  return reinterpret_cast<void*>(
      reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(module), name)));
#else
  return dlsym(module, name);
#endif
}

}  // namespace

void* FindExport(const std::string& library, const char* name) {
  void* module = Module(library);
  return module ? Lookup(module, name) : nullptr;
}

std::optional<KvArcApi> LoadKvArc(const std::string& library, std::string* error) {
  void* module = Module(library);
  if (!module) {
    *error = "cannot load " + library;
    return std::nullopt;
  }
  void* found[kKvArcFunctions];
  for (size_t i = 0; i < kKvArcFunctions; ++i) {
    found[i] = Lookup(module, kKvArcNames[i]);
    if (!found[i]) {
      *error = std::string(library) + " does not export " + kKvArcNames[i];
      return std::nullopt;
    }
  }
  // Every field is a function pointer of the same size as an object pointer.
  static_assert(sizeof(KvArcApi) == kKvArcFunctions * sizeof(void*));
  KvArcApi api;
  std::memcpy(&api, found, sizeof api);
  return api;
}

}  // namespace kvarc::testing
