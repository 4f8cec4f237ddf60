#include <sys/statvfs.h>

#include "internal/platform/volume.h"

namespace corvane::platform {

DiskSpace VolumeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace corvane::platform
