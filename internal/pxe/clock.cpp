/*
 * Implements the real clock and the hand-moved one behind the same waiting rule: a Poll returns 0
 * only once its own clock has reached the deadline, and a poll error ends the wait at once. The
 * manual clock adds one atomic offset to two start points, so steady and wall time move together.
 */
#include "internal/pxe/clock.h"

#include "internal/core/timefmt.h"

namespace corvane::pxe {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  core::Time WallNow() const override { return core::Time::Now(); }
  core::Result<int> Poll(std::span<platform::PollFd> fds, TimePoint deadline) const override {
    for (;;) {
      auto left = deadline - Now();
      std::chrono::milliseconds wait{0};
      // Rounded up so that a wait never ends before its deadline.
      if (left > Duration::zero()) wait = std::chrono::ceil<std::chrono::milliseconds>(left);
      ASSIGN_OR_RETURN(int n, platform::Poll(fds, wait));
      // A poll that comes back early with nothing ready is repeated with the time still left.
      if (n == 0 && Now() < deadline) continue;
      return n;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Created on the first call and then shared by all callers.
  static std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::ManualClock() : start_(std::chrono::steady_clock::now()), wallStart_(core::Time::Now()) {}

Clock::TimePoint ManualClock::Now() const {
  return start_ + std::chrono::nanoseconds(offsetNS_.load());
}

core::Time ManualClock::WallNow() const { return wallStart_ + std::chrono::nanoseconds(offsetNS_.load()); }

core::Result<int> ManualClock::Poll(std::span<platform::PollFd> fds, TimePoint deadline) const {
  for (;;) {
    // Even with the deadline passed, the descriptors are checked once without blocking, so data
    // already there is still reported.
    if (Now() >= deadline) return platform::Poll(fds, std::chrono::milliseconds(0));
    ASSIGN_OR_RETURN(int n, platform::Poll(fds, std::chrono::milliseconds(5)));
    if (n != 0) return n;
  }
}

// A Poll waiting in another thread notices the new offset after its current slice of at most about
// 5 ms.
void ManualClock::Advance(Duration d) {
  offsetNS_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace corvane::pxe
