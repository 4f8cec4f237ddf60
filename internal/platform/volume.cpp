#include <atomic>
#include <limits>
#include <mutex>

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

// Bytes of the writes in progress, on every volume (counting another volume's
// only makes a check stricter).
std::atomic<uint64_t>& held() {
  static std::atomic<uint64_t> n{0};
  return n;
}
std::mutex& holdMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

ReserveHold::~ReserveHold() {
  if (bytes_ > 0) held() -= bytes_;
}

core::Result<ReserveHold> HoldReserve(const std::string& dir, uint64_t bytes, uint64_t reserve,
                                      std::string_view what) {
  if (dir.find('\0') != std::string::npos) return ReserveHold();
  std::lock_guard lk(holdMu());
  DiskSpace s = VolumeSpace(dir);
  if (s.totalBytes == 0) return ReserveHold();
  const uint64_t others = held().load();
  const uint64_t free = s.freeBytes > others ? s.freeBytes - others : 0;
  uint64_t need = bytes > std::numeric_limits<uint64_t>::max() - reserve ? std::numeric_limits<uint64_t>::max()
                                                                         : bytes + reserve;
  if (free >= need) {
    held() += bytes;
    return ReserveHold(bytes);
  }
  return core::Fail(core::Wrapf(core::Error(ErrVolumeReserve),
                                "{}: {} was not stored: the volume of {} has {} free, and {} stay free for backups, "
                                "restores and settings. Free up space on the Kelm, then send it again",
                                ErrVolumeReserve.text(), what, dir, shortBytes(free), shortBytes(reserve)));
}

}  // namespace corvane::platform
