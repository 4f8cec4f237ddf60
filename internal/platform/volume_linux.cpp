/*
 * Reads a volume's free and total bytes and its device number from the system.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "internal/platform/volume.h"

namespace corvane::platform {

DiskSpace VolumeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {};
  // f_bavail leaves out the blocks kept for root; both counts are in units of f_frsize.
  return {static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

std::optional<uint64_t> VolumeID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

}  // namespace corvane::platform
