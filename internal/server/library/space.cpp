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

namespace {
constexpr uint64_t kReserveLookEvery = uint64_t{64} << 20;

uint64_t roomAboveReserve(uint64_t free) { return free > kStoreReserveBytes ? free - kStoreReserveBytes : 0; }

std::string sizeText(uint64_t bytes) {
  if (bytes >= 1073741824ULL) return formatGiB(bytes);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}
}  // namespace

core::Status reserveCheck(const std::string& dir, uint64_t bytes, std::string_view what, const DiskFreeFunc& df) {
  diskSpace s = df(dir);
  if (s.total == 0 || bytes <= roomAboveReserve(s.free)) return core::Ok();
  return core::Fail(core::Wrapf(core::Error(errLowDiskSpace),
                                "{} for {}: it is {} but the drive holding {} has {} free, and {} of it must stay free",
                                errLowDiskSpace.text(), what, sizeText(bytes), dir, sizeText(s.free),
                                formatGiB(kStoreReserveBytes)));
}

reserveGuard::reserveGuard(std::string dir, std::string what, DiskFreeFunc df)
    : dir_(std::move(dir)), what_(std::move(what)), df_(std::move(df)) {}

core::Status reserveGuard::admit(uint64_t bytes) {
  if (!looked_ || bytes > allowed_ || sinceLook_ >= kReserveLookEvery) {
    diskSpace s = df_(dir_);
    looked_ = true;
    unknown_ = s.total == 0;
    allowed_ = roomAboveReserve(s.free);
    sinceLook_ = 0;
    if (!unknown_ && bytes > allowed_) {
      return core::Fail(core::Wrapf(core::Error(errLowDiskSpace),
                                    "{} for {}: the drive holding {} is down to {} free, and {} of it must stay free",
                                    errLowDiskSpace.text(), what_, dir_, sizeText(s.free),
                                    formatGiB(kStoreReserveBytes)));
    }
  }
  if (unknown_) return core::Ok();
  allowed_ -= bytes;
  sinceLook_ += bytes;
  return core::Ok();
}

core::Status uploadCapacityCheck(const std::string& storeDir, int64_t size, const DiskFreeFunc& df) {
  if (size <= 0) return core::Ok();
  diskSpace s = df(storeDir);
  return uploadCapacityError(storeDir, size, s.free, s.total);
}

}  // namespace corvane::server
