#pragma once
// The time source of the network boot service. Every duration of the service
// (acknowledgement waits, transfer limits, architecture hints, shim timers) is
// measured on a Clock, so that tests can move time by hand.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>

#include "internal/core/timefmt.h"

namespace corvane::pxe {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Wall-clock time for request-log entries.
  virtual core::Time WallNow() const = 0;
  // Polls `fds` until one is ready or `deadline` (on this clock) has passed.
  // Returns poll's count (0 on time-out) or -1 with errno set.
  virtual int Poll(std::span<pollfd> fds, TimePoint deadline) const = 0;
};

// The machine's steady clock.
std::shared_ptr<Clock> SystemClock();

// A clock that stands still until Advance moves it. Poll waits in short real
// slices so that descriptors still wake it at once.
class ManualClock : public Clock {
 public:
  ManualClock();
  TimePoint Now() const override;
  core::Time WallNow() const override;
  int Poll(std::span<pollfd> fds, TimePoint deadline) const override;
  void Advance(Duration d);

 private:
  TimePoint start_;
  core::Time wallStart_;
  std::atomic<int64_t> offsetNS_{0};
};

}  // namespace corvane::pxe
