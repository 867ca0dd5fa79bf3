// Win32 backend of host/file_identity.h: the volume serial number and the
// file index, the size, and the last-write and change times (to 100
// nanoseconds).
#include "host/file_identity.h"

#include "host/win32_internal.h"

namespace kvarc::host {

std::optional<FileIdentity> IdentityOf(NativeHandle handle) {
  if (handle == 0 || handle == kInvalidHandle || !backend::IsHandleValue(handle)) return std::nullopt;
  const HANDLE h = win32::ToHandle(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times)) {
    return std::nullopt;
  }
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  id.modified_ns = static_cast<int64_t>(times.LastWriteTime.QuadPart) * 100;
  id.changed_ns = static_cast<int64_t>(times.ChangeTime.QuadPart) * 100;
  return id;
}

}  // namespace kvarc::host
