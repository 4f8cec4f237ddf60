/*
 * Limits how often refusals are logged: the limiter either absorbs one or hands back how many it
 * absorbed since the last line.
 */
#include "internal/server/activity/refusals.h"

#include "internal/core/log.h"
#include "internal/platform/volume.h"

namespace corvane::server {

const core::Error& refusalLog::noted(const core::Error& e) {
  std::optional<uint64_t> unlogged;
  {
    std::lock_guard lk(mu_);
    unlogged = limit_.take(now_());
  }
  if (!unlogged) return e;
  // Adds the current refusal: 41 absorbed ones are logged as 42.
  const uint64_t count = *unlogged + 1;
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
