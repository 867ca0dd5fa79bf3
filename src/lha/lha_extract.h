// Extracting one entry of an LHA archive: the entry is found by name,
// decoded into a work file, and the work file becomes the output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/arc_codes.h"
#include "archive/extract_output.h"
#include "host/temp_file.h"
#include "kvarc.h"
#include "lha/lha_context.h"
#include "lha/lha_decode.h"
#include "lha/lha_header.h"

namespace kvarc {

// One entry decoded into a temporary file, for one extraction (or change).
struct LhaWorkFile {
  host::TempFile temp;  // removed unless committed
  LhaEntryHeader entry;  // the located entry's header
  bool data_changed = false;
};

// Where a work file is made: beside an output file it will become, or in the
// work directory.
struct LhaWorkPlace {
  enum class Kind { kOutput, kWorkDirectory };
  Kind kind;
  std::string path;  // the output file, or the work directory
  host::TempFile::Placement placement = host::TempFile::Placement::kAtTargetWhenFree;  // of an output
};

struct LhaLocated {
  // 0: decoded. 1: no entry bears the name. 4: the work file could not be
  // made or written. 6: the method is not decoded here, or the sizes are
  // refused. 9: corrupt data (the context keeps it when a decoder found it),
  // the member cut short, or a CRC that does not match (the work file then
  // holds what was decoded). 11: out of memory.
  ArcStatus status = ArcStatus::kOk;
  std::optional<LhaWorkFile> work;  // the decoded entry; its file stands at its end
};

// Finds the entry named `name` ("\", "/" and 0xFF alike, letters without
// regard to case) and decodes it into a new work file.
LhaLocated LhaLocateEntry(LhaContext& ctx, std::string_view name, const LhaWorkPlace& place);

// Decodes the entry whose header was just read (the input stands at its
// packed data) into sink. 6 when the method or the sizes are refused.
struct LhaEntryDecode {
  ArcStatus status = ArcStatus::kOk;
  LhaDecodeOutcome outcome;
};
LhaEntryDecode LhaExtractEntry(LhaContext& ctx, const LhaEntryHeader& entry, ByteSink& sink);

// Whether the method of a header is decoded (in wide reading, or not) and its
// sizes pass: they fit 32 bits, and a compressed entry claims no more than
// 100000 times its packed size, and no data from no packed bytes.
bool LhaCanDecode(const LhaEntryHeader& entry, bool wide);

// Extracts the entry named by find.entry_name to the file output names for it
// (in a directory: the last component of that name).
ArcStatus LhaExtract(ArcHandle& h, ArcFindData& find, const ExtractOutput& output);

}  // namespace kvarc
