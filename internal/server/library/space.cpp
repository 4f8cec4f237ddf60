#include "internal/server/library/space.h"

#include <limits>

#include <fmt/format.h>

namespace corvane::server {

diskSpace diskFree(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  auto s = platform::VolumeSpace(path);
  if (s.totalBytes == 0) return {};
  return {s.freeBytes, s.totalBytes};
}

platform::VolumeSpaceFunc volumeSpaceOf(DiskFreeFunc df) {
  return [df = std::move(df)](const std::string& dir) {
    diskSpace s = df(dir);
    return platform::DiskSpace{s.free, s.total};
  };
}

namespace {
core::Error storeFull(std::string_view image, const std::string& storeDir, uint64_t free) {
  return core::Wrapf(core::Error(errImageStoreFull),
                     "{}: this image {} but the Kelm's image store {} has only {} free, and {} must stay free. Free up "
                     "space on the Kelm or move its image store, then send it again",
                     errImageStoreFull.text(), image, storeDir, platform::FormatFreeBeside(free, kStoreReserveBytes),
                     platform::FormatBytes(kStoreReserveBytes));
}
}  // namespace

core::Status uploadCapacityError(const std::string& storeDir, int64_t size, uint64_t free, uint64_t total) {
  if (total == 0 || size <= 0) return core::Ok();
  uint64_t need = static_cast<uint64_t>(size);
  // Held at the largest value instead of wrapping.
  need = need > std::numeric_limits<uint64_t>::max() - kStoreReserveBytes ? std::numeric_limits<uint64_t>::max()
                                                                          : need + kStoreReserveBytes;
  if (free >= need) return core::Ok();
  return core::Fail(storeFull("is " + platform::FormatBytes(static_cast<uint64_t>(size)), storeDir, free));
}

core::Status uploadCapacityCheck(const std::string& storeDir, int64_t size, const DiskFreeFunc& df) {
  if (size <= 0) return core::Ok();
  diskSpace s = df(storeDir);
  return uploadCapacityError(storeDir, size, s.free, s.total);
}

uploadSpaceGuard::uploadSpaceGuard(std::string storeDir, const DiskFreeFunc& df)
    : guard_(std::move(storeDir), kStoreReserveBytes, "the upload", volumeSpaceOf(df)) {}

core::Status uploadSpaceGuard::admit(uint64_t bytes) {
  if (!guard_.room(bytes)) {
    return core::Fail(storeFull("reached " + platform::FormatBytes(received_ + bytes), guard_.dir(),
                                guard_.freeAtLastLook()));
  }
  received_ += bytes;
  return core::Ok();
}

}  // namespace corvane::server
