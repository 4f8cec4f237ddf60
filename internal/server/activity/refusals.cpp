#include "internal/server/activity/refusals.h"

#include "internal/core/log.h"
#include "internal/platform/volume.h"

namespace corvane::server {

const core::Error& refusalLog::noted(const core::Error& e) {
  uint64_t count = 0;
  {
    std::lock_guard lk(mu_);
    ++pending_;
    const auto now = now_();
    if (logged_ && now - last_ < every_) return e;
    logged_ = true;
    last_ = now;
    count = pending_;
    pending_ = 0;
  }
  if (count == 1) {
    core::log::Printf("WARNING: client data refused: {}", e.message());
  } else {
    core::log::Printf("WARNING: client data refused {} times since the last such warning: {}", count, e.message());
  }
  return e;
}

void refusalLog::noteIfReserve(const core::Error& e) {
  if (e.is(platform::ErrVolumeReserve)) (void)noted(e);
}

}  // namespace corvane::server
