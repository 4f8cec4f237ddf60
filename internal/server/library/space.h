#pragma once
// Free space of the volume behind a path, and the image-store check of an upload.

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace corvane::server
