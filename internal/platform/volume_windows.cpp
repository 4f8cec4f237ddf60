#include <windows.h>

#include "internal/platform/utf16_windows.h"
#include "internal/platform/volume.h"

namespace corvane::platform {

DiskSpace VolumeSpace(const std::string& path) {
  ULARGE_INTEGER avail{}, total{};
  if (!GetDiskFreeSpaceExW(WidePath(path).c_str(), &avail, &total, nullptr)) return {};
  return {avail.QuadPart, total.QuadPart};
}

// Opened for no access at all, so that a file or folder held by another program
// still tells its volume.
std::optional<uint64_t> VolumeID(const std::string& path) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION d{};
  BOOL ok = GetFileInformationByHandle(h, &d);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return static_cast<uint64_t>(d.dwVolumeSerialNumber);
}

}  // namespace corvane::platform
