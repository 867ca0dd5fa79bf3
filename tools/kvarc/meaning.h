// What a status means for the operation that answered it and the archive's
// format: the command's error lines and the scan's reports name that one
// meaning, not every meaning the code has.
#pragma once

#include <cstdint>

namespace kvarc::cli {

enum class Operation { kOpen, kList, kExtract, kDelete, kReplace, kFlush };

const char* OperationName(Operation operation);

// The meaning of status for operation on an archive of ArcType type.
const char* MeaningFor(Operation operation, uint32_t type, uint32_t status);

// The command's name for an ArcType: none szdd cab zip zip-sfx zip-sfx2
// lha-sfx lha uue uue2 unknown.
const char* KindOf(uint32_t type);

// Whether an ArcType is one of the ZIP types (plain and self-extracting).
bool IsZipType(uint32_t type);

// The format of an ArcType in a sentence: "a ZIP archive", "an LHA
// archive", "a cabinet", "an SZDD file", "a UUE text".
const char* FormatPhrase(uint32_t type);

}  // namespace kvarc::cli
