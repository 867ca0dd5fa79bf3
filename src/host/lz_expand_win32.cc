// Win32 backend of the LZ expansion service (host/lz_expand.h): the
// platform's own, lz32.
//
// A source is opened by LZOpenFileA (or, for a path longer than its
// OFSTRUCT holds, by LZInit over a handle of our own); LZCopy expands it
// into a TempFile's handle, which takes the destination's name only once the
// copy gave exactly the length the header states. So the destination is
// never written through a link, and no partial output stays, whatever the
// service does with damaged data. The header is read here as well, so that
// a method the service may not know and a length it may not check give the
// answers the library's own expander gives.
#include "host/win32_internal.h"

#include <lzexpand.h>
#undef GetExpandedName

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "host/file_numbers.h"
#include "host/lz_expand.h"
#include "host/szdd_expander.h"
#include "host/temp_file.h"
#include "util/fault.h"

namespace kvarc::host {
namespace {

struct LzFile final : NumberedFile {
  LzFile() : NumberedFile(Kind::kLzExpand) {}
  ~LzFile() override {
    if (lz >= 0) LZClose(lz);
  }
  INT lz = -1;  // a source: the service's handle
  // A destination: named path once a copy into it succeeded.
  std::optional<TempFile> output;
  std::string path;
  LzOpenMode mode = LzOpenMode::kRead;
  SzddHeader header;
};

LzFile* FindLzFile(int32_t handle) {
  NumberedFile* file = FindNumberedFile(handle);
  return file && file->kind() == NumberedFile::Kind::kLzExpand ? static_cast<LzFile*>(file) : nullptr;
}

// The header of the file at path: kLzError* when it cannot be read.
int32_t ReadHeader(const std::string& path, SzddHeader* header) {
  File file = File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting);
  if (!file.IsOpen()) return kLzErrorBadInHandle;
  uint8_t first[kSzddHeaderSize];
  const auto n = file.ReadFull(first);
  if (!n) return kLzErrorRead;
  *header = ParseSzddHeader(std::span<const uint8_t>(first, *n));
  return 0;
}

// The service's handle of a source. LZOpenFileA takes paths that its
// OFSTRUCT holds; a longer one is opened here and handed to LZInit.
INT OpenSource(const std::string& path) {
  if (path.size() < OFS_MAXPATHNAME) {
    OFSTRUCT of{};
    std::string name = path;
    return LZOpenFileA(name.data(), &of, OF_READ);
  }
  File file = File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting);
  if (!file.IsOpen()) return LZERROR_BADINHANDLE;
  const INT lz = LZInit(static_cast<INT>(reinterpret_cast<INT_PTR>(win32::HandleOf(file))));
  if (lz >= 0) file.Release();  // the service closes it with LZClose
  return lz;
}

}  // namespace

int32_t LzOpenFile(const std::string& path, LzOpenMode mode, TempFile::Placement placement) {
  try {
    auto lz = AllocateObject<LzFile>();
    if (!lz) return kLzErrorNoMemory;
    lz->path = path;
    lz->mode = mode;
    if (mode == LzOpenMode::kCreate) {
      lz->output = TempFile::ForOutput(path, placement);
      if (!lz->output) return kLzErrorBadOutHandle;
    } else {
      if (const int32_t error = ReadHeader(path, &lz->header); error < 0) return error;
      if (lz->header.kind == SzddKind::kUnknownMethod) return kLzErrorUnknownMethod;
      lz->lz = OpenSource(path);
      if (lz->lz < 0) return lz->lz == LZERROR_GLOBALLOC ? kLzErrorNoMemory : kLzErrorBadInHandle;
    }
    const int32_t handle = AddNumberedFile(std::move(lz));
    return handle < 0 ? kLzErrorNoMemory : handle;
  } catch (const std::bad_alloc&) {
    return kLzErrorNoMemory;
  }
}

int64_t LzCopy(int32_t source, int32_t dest) {
  LzFile* in = FindLzFile(source);
  LzFile* out = FindLzFile(dest);
  if (!in || in->mode != LzOpenMode::kRead || in->lz < 0) return kLzErrorBadInHandle;
  if (!out || out->mode != LzOpenMode::kCreate || !out->output || out->output->committed()) {
    return kLzErrorBadOutHandle;
  }
  // The service reads and writes by itself: the fault seam is asked once for
  // each, as for a copy of one piece.
  int64_t result = 0;
  if (fault::ShouldFail(fault::Op::kRead)) {
    result = kLzErrorRead;
  } else if (fault::ShouldFail(fault::Op::kWrite)) {
    result = kLzErrorWrite;
  } else {
    File& file = out->output->file();
    const LONG copied = LZCopy(in->lz, static_cast<INT>(reinterpret_cast<INT_PTR>(win32::HandleOf(file))));
    result = copied;
    if (copied >= 0 && in->header.kind == SzddKind::kSzdd) {
      // Exactly the stated length: data that ends before it is damage, data
      // beyond it is not part of the file.
      const uint64_t stated = in->header.expanded_length;
      if (static_cast<uint64_t>(copied) < stated) {
        result = kLzErrorRead;
      } else if (static_cast<uint64_t>(copied) > stated) {
        result = file.Truncate(stated) ? static_cast<int64_t>(stated) : int64_t{kLzErrorWrite};
      }
    }
  }
  if (result < 0) {
    // No partial output: the destination never takes its name.
    out->output.reset();
    return result;
  }
  if (!out->output->CommitAsOutput(out->path)) return kLzErrorWrite;
  return result;
}

void LzClose(int32_t handle) {
  if (FindLzFile(handle)) RemoveNumberedFile(handle);
}

int32_t GetExpandedName(const std::string& path, std::string* expanded) {
  if (!expanded) return kLzErrorBadValue;
  if (path.size() >= OFS_MAXPATHNAME) {
    // Longer than the service takes: the same rule, applied here.
    SzddHeader header;
    if (ReadHeader(path, &header) < 0) return kLzErrorBadValue;
    *expanded = ExpandedNameOf(path, header);
    return 1;
  }
  // The expanded name is never longer than the compressed one.
  std::string source = path;
  std::string name(path.size() + 2, '\0');
  if (GetExpandedNameA(source.data(), name.data()) != 1) return kLzErrorBadValue;
  name.resize(std::strlen(name.c_str()));
  *expanded = std::move(name);
  return 1;
}

}  // namespace kvarc::host
