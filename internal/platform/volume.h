#pragma once
// Free and total bytes of the volume holding a path, and the free space that the
// writers of what clients send keep on it.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::platform {

struct DiskSpace {
  uint64_t freeBytes = 0;   // available to this process
  uint64_t totalBytes = 0;
};

// Both 0 when the system cannot tell.
DiskSpace VolumeSpace(const std::string& path);

// A write refused because it would take its volume under the reserve (507).
inline const core::ErrorValue ErrVolumeReserve{"not enough free space"};

// What the writers of client data (events, client logs, boot reports) leave free
// on their volume, so that backups, restores and settings still find room for
// their copies however much clients send.
inline constexpr uint64_t kClientDataReserveBytes = uint64_t{2} << 30;

// Room taken by a write in progress: every other writer's check counts it as
// gone until the hold ends, so writers at once cannot pass the reserve together.
class ReserveHold {
 public:
  ReserveHold() = default;
  explicit ReserveHold(uint64_t bytes) : bytes_(bytes) {}
  ReserveHold(ReserveHold&& o) noexcept : bytes_(o.bytes_) { o.bytes_ = 0; }
  ReserveHold& operator=(ReserveHold&&) = delete;
  ReserveHold(const ReserveHold&) = delete;
  ~ReserveHold();

 private:
  uint64_t bytes_ = 0;
};

// Holds `bytes` when writing them into the folder `dir` leaves at least `reserve`
// bytes free on its volume (less what other holds take), or when the free space
// cannot be told. Else ErrVolumeReserve, saying that `what` ("the event", ...)
// was not stored.
core::Result<ReserveHold> HoldReserve(const std::string& dir, uint64_t bytes, uint64_t reserve,
                                      std::string_view what);

}  // namespace corvane::platform
