#include <windows.h>

#include "internal/platform/utf16_windows.h"
#include "internal/platform/volume.h"

namespace corvane::platform {

DiskSpace VolumeSpace(const std::string& path) {
  ULARGE_INTEGER avail{}, total{};
  if (!GetDiskFreeSpaceExW(WidePath(path).c_str(), &avail, &total, nullptr)) return {};
  return {avail.QuadPart, total.QuadPart};
}

}  // namespace corvane::platform
