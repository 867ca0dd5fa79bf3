/*
 * Carries out the cabinet commands on operands already separated from their options and returns an
 * exit status, 0 for success. Making a cabinet drives one writer object in a fixed order: create,
 * add the sources, flush, fetch the error, destroy. The same naming callback and its context go to
 * both the adds and the flush. Deleting and replacing are single library calls that answer with an
 * archive status. Writer errors have codes of their own, so they are mapped to archive statuses
 * before they become an exit status.
 */
#include "cab_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kvarc.h"
#include "kvarc_cab.h"
#include "meaning.h"

namespace kvarc_cli {
namespace {

constexpr int kUsageError = 64;

// The error line and exit status of a rebuild that failed, as the other
// commands give them.
int Fail(const char* command, kvarc::cli::Operation operation, const char* file, uint32_t status) {
  std::fprintf(stderr, "kvarc: %s %s: status %u (%s)\n", command, file, static_cast<unsigned>(status),
               kvarc::cli::MeaningFor(operation, ARC_TYPE_CAB, status));
  // A process's exit status keeps only the low 8 bits, so 256 would read as success. Anything
  // outside 1 to 19, 0 included, therefore becomes the file error.
  return status >= 1 && status <= 19 ? static_cast<int>(status) : ARC_STATUS_FILE_ERROR;
}

const char* WriterMeaning(int32_t code) {
  switch (code) {
    case KV_CAB_ERR_OPEN_SOURCE:
      return "a file could not be opened, or its name is empty or longer than 255 characters";
    case KV_CAB_ERR_READ_SOURCE:
      return "a file could not be read, or a folder would pass 4 GB";
    case KV_CAB_ERR_NO_MEMORY:
      return "out of memory";
    case KV_CAB_ERR_TEMP_FILE:
      return "a temporary file could not be made, written or read";
    case KV_CAB_ERR_BAD_METHOD:
      return "the compression method is not supported";
    case KV_CAB_ERR_CABINET_FILE:
      return "the cabinet could not be written, or does not fit the format (more than 65535 files or "
             "folders, 4 GB or more, a maximum size too small for a data block)";
    case KV_CAB_ERR_ABORTED:
      return "stopped: the cabinet set could not be continued";
    case KV_CAB_ERR_COMPRESSOR:
      return "the compressor failed";
    default:
      return "unknown error";
  }
}

// The exit status of a writer failure, in the archive statuses' terms.
int WriterExitStatus(int32_t code) {
  switch (code) {
    case KV_CAB_ERR_NO_MEMORY:
      return ARC_STATUS_NO_MEMORY;
    case KV_CAB_ERR_BAD_METHOD:
      return ARC_STATUS_UNSUPPORTED;
    default:
      // Several writer codes share this status; the text from WriterMeaning is what tells them
      // apart.
      return ARC_STATUS_FILE_ERROR;
  }
}

int WriterFail(const char* file, const KvCabError& error) {
  std::fprintf(stderr, "kvarc: mkcab %s: error %d (%s)\n", file, static_cast<int>(error.code),
               WriterMeaning(error.code));
  return WriterExitStatus(error.code);
}

// The result is a view into path, whose characters must outlive it. "a/b.txt" gives "b.txt"; "a/"
// gives an empty name.
std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool CopyField(char (&field)[KV_CAB_TEXT_CHARS], std::string_view text) {
  // The terminator needs a place too, so the longest text is KV_CAB_TEXT_CHARS - 1. Longer text is
  // refused, not truncated, and the field stays as it was.
  if (text.size() >= KV_CAB_TEXT_CHARS) return false;
  text.copy(field, text.size());
  field[text.size()] = '\0';
  return true;
}

// The names of a set: OUT.cab, OUT2.cab, OUT3.cab, ... on disks DISK1, DISK2, ...
struct SetNames {
  std::string stem;  // the first cabinet's name without its extension
  std::string extension;
};

// Reads the number already in next: for out.cab and number 2 it fills in "out2.cab" and "DISK2".
// The added digits can make a name too long although the first one fitted; the answer is then -1.
int32_t NameNextCabinet(KvCabSetParams* next, uint32_t, void* context) {
  const auto* names = static_cast<const SetNames*>(context);
  const std::string name = names->stem + std::to_string(next->cabinet_number) + names->extension;
  const std::string disk = "DISK" + std::to_string(next->cabinet_number);
  return CopyField(next->cabinet_name, name) && CopyField(next->disk_name, disk) ? 0 : -1;
}

}  // namespace

bool ParseBytes(const char* text, uint32_t* out) {
  // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the
  // first character must be a digit.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Refuses trailing text ("10k") and values past 32 bits (4294967296); out is then left
  // unwritten.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int RunMkcab(const MkcabOptions& options, const std::vector<const char*>& args) {
  const char* out = args[0];
  const std::string_view out_path = out;
  const std::string_view out_name = BaseName(out_path);
  // Keeps the trailing slash: "d/a.cab" gives "d/", a bare "a.cab" gives an empty directory.
  const std::string_view out_dir = out_path.substr(0, out_path.size() - out_name.size());

  KvCabSetParams params{};
  params.max_cabinet_size = options.max_size;
  params.folder_threshold = options.folder_size;
  params.cabinet_number = 1;
  params.set_id = 12345;
  // The last dot divides the name: "my.set.cab" gives the stem "my.set" and ".cab". Without a dot,
  // npos makes the stem the whole name.
  const size_t dot = out_name.find_last_of('.');
  SetNames names{std::string(out_name.substr(0, dot)),
                 dot == std::string_view::npos ? std::string() : std::string(out_name.substr(dot))};
  if (out_name.empty() || !CopyField(params.cabinet_name, out_name) || !CopyField(params.cabinet_path, out_dir) ||
      !CopyField(params.disk_name, "DISK1")) {
    return Fail("mkcab", kvarc::cli::Operation::kOpen, out, ARC_STATUS_BAD_ARGUMENT);
  }

  KvCabError error{};
  KvCabWriter* writer = kvCabWriterCreate(&params, nullptr, nullptr, nullptr, &error);
  if (!writer) return WriterFail(out, error);
  const uint16_t method = options.store ? KV_CAB_METHOD_STORED : KV_CAB_METHOD_MSZIP;
  bool ok = true;
  for (size_t k = 1; k < args.size() && ok; ++k) {
    // Sources are added under their last path component, so "d/x.txt" is named "x.txt".
    const std::string name(BaseName(args[k]));
    ok = kvCabWriterAddFile(writer, args[k], name.c_str(), 0, method, NameNextCabinet, nullptr, &names) != 0;
  }
  // After a failed add the flush is skipped, so the error fetched below is still that of the add.
  ok = ok && kvCabWriterFlushCabinet(writer, 0, NameNextCabinet, nullptr, &names) != 0;
  // The error has to be copied out while the writer still exists.
  kvCabWriterGetError(writer, &error);
  kvCabWriterDestroy(writer);
  return ok ? 0 : WriterFail(out, error);
}

// Needs two operands, which the caller must have counted; RunCabReplace needs three.
int RunCabDelete(const std::vector<const char*>& args, const char* work_dir) {
  const uint32_t status = kvCabDelete(args[0], args[1], work_dir);
  return status == ARC_STATUS_OK ? 0 : Fail("cab-delete", kvarc::cli::Operation::kDelete, args[0], status);
}

int RunCabReplace(const std::vector<const char*>& args, const char* work_dir) {
  const uint32_t status = kvCabReplace(args[0], args[1], args[2], work_dir);
  return status == ARC_STATUS_OK ? 0 : Fail("cab-replace", kvarc::cli::Operation::kReplace, args[0], status);
}

}  // namespace kvarc_cli
