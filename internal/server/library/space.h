#pragma once
// Free space of the volume behind a path, and the image-store check of an upload.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::server {

// The image store has too little room (507).
inline const core::ErrorValue errImageStoreFull{"image store is full"};

struct diskSpace {
  uint64_t free = 0;   // available to this process
  uint64_t total = 0;  // 0 = unknown
};

// Both 0 when the path holds a NUL character or the system cannot tell.
diskSpace diskFree(const std::string& path);

using DiskFreeFunc = std::function<diskSpace(const std::string&)>;

inline constexpr uint64_t kStoreReserveBytes = 2147483648ULL;  // 2 GiB kept free

// "%.1f GiB" of a byte count.
std::string formatGiB(uint64_t bytes);

// An upload of `size` bytes (its declared length; negative counts as 0) into the
// store at `storeDir` whose volume has `free` of `total` bytes: passes when the
// total is unknown, the size is not positive, or 2 GiB stay free afterwards; else
// errImageStoreFull with the explanation.
core::Status uploadCapacityError(const std::string& storeDir, int64_t size, uint64_t free, uint64_t total);
// The same with the free space read through `df` (diskFree by default).
core::Status uploadCapacityCheck(const std::string& storeDir, int64_t size, const DiskFreeFunc& df = diskFree);

// A writer of a large file would take its volume under the reserve (507).
inline const core::ErrorValue errLowDiskSpace{"not enough free space"};

// Large writers besides the image intake (servicing uploads and their packages,
// update-pool downloads) keep the same reserve, so that small records (events,
// reports, logs) on the volume still fit. `what` names the file in the text
// ("the upload"). A declared length of `bytes` that would leave less than the
// reserve free in `dir` fails with errLowDiskSpace; unknown free space passes.
core::Status reserveCheck(const std::string& dir, uint64_t bytes, std::string_view what,
                          const DiskFreeFunc& df = diskFree);

// Follows a file as it grows: admit(n) before n more bytes are written fails with
// errLowDiskSpace once they would take the volume under the reserve. Free space is
// read again when the bytes allowed at the last look are used up, and at least
// every 64 MiB, so that other writers on the volume count too.
class reserveGuard {
 public:
  reserveGuard(std::string dir, std::string what, DiskFreeFunc df = diskFree);
  core::Status admit(uint64_t bytes);

 private:
  std::string dir_, what_;
  DiskFreeFunc df_;
  bool looked_ = false;
  bool unknown_ = false;
  uint64_t allowed_ = 0;    // bytes that may still be written before the next look
  uint64_t sinceLook_ = 0;  // bytes admitted since the last look
};

}  // namespace corvane::server
