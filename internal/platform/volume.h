#pragma once
// Free and total bytes of the volume holding a path.

#include <cstdint>
#include <string>

namespace corvane::platform {

struct DiskSpace {
  uint64_t freeBytes = 0;   // available to this process
  uint64_t totalBytes = 0;
};

// Both 0 when the system cannot tell.
DiskSpace VolumeSpace(const std::string& path);

}  // namespace corvane::platform
