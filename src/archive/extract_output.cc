/*
 * Turns the caller's target, a directory or one named file, into an output path and decides
 * whether and how a finished output takes it. The kind fixed by the two factories steers each of
 * these choices. PathFor gives the path that Commit later takes, and Keeps judges the extraction's
 * status before that commit.
 */
#include "archive/extract_output.h"

#include <utility>

namespace kvarc {

ExtractOutput ExtractOutput::IntoDirectory(std::string directory) {
  return ExtractOutput(Kind::kDirectory, std::move(directory), std::string());
}

ExtractOutput ExtractOutput::ToFile(std::string path) {
  // The directory is derived first, because the next line moves path away.
  std::string directory = host::PathRemoveFileName(path);
  return ExtractOutput(Kind::kFile, std::move(directory), std::move(path));
}

std::optional<std::string> ExtractOutput::PathFor(std::string_view entry_name, size_t capacity) const {
  if (kind_ == Kind::kFile) {
    if (file_.empty()) return std::nullopt;
    return file_;
  }
  // The entry's name comes from the archive: only its last component is used.
  const std::string_view name = host::OutputNameOf(entry_name);
  std::string path = directory_;
  // PathAppendName extends the local copy, so directory_ stays unchanged for further entries.
  if (!host::IsSafeOutputName(name) || !host::PathAppendName(path, name, capacity)) return std::nullopt;
  return path;
}

bool ExtractOutput::Keeps(ArcStatus status) const {
  return kind_ == Kind::kDirectory || status == ArcStatus::kOk || status == ArcStatus::kExtractFailed;
}

bool ExtractOutput::Commit(host::TempFile& output, const std::string& path,
                           host::TempFile::Existing in_directory) const {
  if (output.CommitAsOutput(path, kind_ == Kind::kDirectory ? in_directory : host::TempFile::Existing::kReplace)) {
    return true;
  }
  output.Remove();
  return false;
}

}  // namespace kvarc
