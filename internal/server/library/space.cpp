#include "internal/server/library/space.h"

#include <limits>

#include <fmt/format.h>

#include "internal/platform/volume.h"

namespace corvane::server {

diskSpace diskFree(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  auto s = platform::VolumeSpace(path);
  if (s.totalBytes == 0) return {};
  return {s.freeBytes, s.totalBytes};
}

std::string formatGiB(uint64_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0); }

core::Status uploadCapacityError(const std::string& storeDir, int64_t size, uint64_t free, uint64_t total) {
  if (total == 0 || size <= 0) return core::Ok();
  uint64_t need = static_cast<uint64_t>(size);
  // Held at the largest value instead of wrapping.
  need = need > std::numeric_limits<uint64_t>::max() - kStoreReserveBytes ? std::numeric_limits<uint64_t>::max()
                                                                          : need + kStoreReserveBytes;
  if (free >= need) return core::Ok();
  return core::Fail(core::Wrapf(core::Error(errImageStoreFull),
                                "{}: this image is {} but the Kelm's image store {} has only {} free. Free up space "
                                "on the Kelm or move its image store, then send it again",
                                errImageStoreFull.text(), formatGiB(static_cast<uint64_t>(size)), storeDir,
                                formatGiB(free)));
}

core::Status uploadCapacityCheck(const std::string& storeDir, int64_t size, const DiskFreeFunc& df) {
  if (size <= 0) return core::Ok();
  diskSpace s = df(storeDir);
  return uploadCapacityError(storeDir, size, s.free, s.total);
}

}  // namespace corvane::server
