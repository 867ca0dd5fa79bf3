// The generic layer behind the exported functions. Each takes the host's
// records as the exports receive them; the exports only add the guarantee
// that nothing (an exception included) escapes into the host.
#pragma once

#include <cstdint>

#include "archive/reading.h"
#include "kvarc.h"

namespace kvarc {

uint32_t OpenArchive(ArcHandle* h, uint32_t nonzero, const char* path);
void CloseArchive(ArcHandle* h);

uint32_t FindFirst(ArcHandle* h, ArcFindData* find);
uint32_t FindNext(ArcHandle* h, ArcFindData* find);
uint32_t Extract(ArcHandle* h, ArcFindData* find, const char* directory);
uint32_t ExtractToFile(ArcHandle* h, ArcFindData* find, const char* path);
uint32_t DeleteEntry(ArcHandle* h, ArcFindData* find);
uint32_t ReplaceEntry(ArcHandle* h, ArcFindData* find, const char* source);

void SetWorkSpace(ArcHandle* h, const char* directory);
void CleanUpWorkSpace(ArcHandle& h);

uint32_t UseQueues(ArcHandle* h, uint32_t mode, uint32_t source_handling);
void FlushQueues(ArcHandle* h);

uint32_t GetTypeInfo(const char* path, uint32_t* type, Reading reading = Reading::kStrict);
uint32_t GetTypeInfoEx(const char* path, uint32_t* type, uint32_t* status, Reading reading = Reading::kStrict);

}  // namespace kvarc
