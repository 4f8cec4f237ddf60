#include <limits>

#include <fmt/format.h>

#include "internal/platform/volume.h"

namespace corvane::platform {

namespace {

std::string shortBytes(uint64_t n) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
}

}  // namespace

core::Status CheckReserve(const std::string& dir, uint64_t bytes, uint64_t reserve, std::string_view what) {
  if (dir.find('\0') != std::string::npos) return core::Ok();
  DiskSpace s = VolumeSpace(dir);
  if (s.totalBytes == 0) return core::Ok();
  uint64_t need = bytes > std::numeric_limits<uint64_t>::max() - reserve ? std::numeric_limits<uint64_t>::max()
                                                                         : bytes + reserve;
  if (s.freeBytes >= need) return core::Ok();
  return core::Fail(core::Wrapf(core::Error(ErrVolumeReserve),
                                "{}: {} was not stored: the volume of {} has {} free, and {} stay free for backups, "
                                "restores and settings. Free up space on the Kelm, then send it again",
                                ErrVolumeReserve.text(), what, dir, shortBytes(s.freeBytes), shortBytes(reserve)));
}

}  // namespace corvane::platform
