#pragma once
// The time source of the network boot service. Every duration of the service
// (acknowledgement waits, transfer limits, architecture hints, shim timers) is
// measured on a Clock, so that tests can move time by hand.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/platform/net.h"

namespace corvane::pxe {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Wall-clock time for request-log entries.
  virtual core::Time WallNow() const = 0;
  // Waits until one of `fds` is ready or `deadline` (on this clock) has passed.
  // The number of ready descriptors, 0 on the time-out.
  virtual core::Result<int> Poll(std::span<platform::PollFd> fds, TimePoint deadline) const = 0;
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
  core::Result<int> Poll(std::span<platform::PollFd> fds, TimePoint deadline) const override;
  void Advance(Duration d);

 private:
  TimePoint start_;
  core::Time wallStart_;
  std::atomic<int64_t> offsetNS_{0};
};

}  // namespace corvane::pxe
