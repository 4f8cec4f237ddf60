#pragma once
// Free space of the volume behind a path, and the image-store checks of an upload.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/platform/volume.h"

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
// The same volume read through `df`, for the platform's reserve checks.
platform::VolumeSpaceFunc volumeSpaceOf(DiskFreeFunc df);

// What image uploads and captures leave free in the store: the large writers' tier.
inline constexpr uint64_t kStoreReserveBytes = platform::kBulkReserveBytes;

// An upload of `size` bytes (its declared length; negative counts as 0) into the
// store at `storeDir` whose volume has `free` of `total` bytes: passes when the
// total is unknown, the size is not positive, or 2 GiB stay free afterwards; else
// errImageStoreFull with the explanation.
core::Status uploadCapacityError(const std::string& storeDir, int64_t size, uint64_t free, uint64_t total);
// The same with the free space read through `df` (diskFree by default).
core::Status uploadCapacityCheck(const std::string& storeDir, int64_t size, const DiskFreeFunc& df = diskFree);

// Both checks of an upload in one: its declared length `size` now, as
// uploadCapacityCheck, then the guard that follows the upload as it streams into
// the store, declared length or not: its admit(n) before n more bytes are written
// fails with errImageStoreFull, told as uploadCapacityError tells it, once they
// would take the volume under the reserve.
core::Result<platform::ReserveGuard> guardUpload(const std::string& storeDir, int64_t size,
                                                 const DiskFreeFunc& df = diskFree);

}  // namespace corvane::server
