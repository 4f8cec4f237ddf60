#include "internal/pxe/clock.h"

#include <cerrno>

namespace corvane::pxe {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  core::Time WallNow() const override { return core::Time::Now(); }
  int Poll(std::span<pollfd> fds, TimePoint deadline) const override {
    for (;;) {
      auto left = deadline - Now();
      int ms = 0;
      if (left > Duration::zero()) {
        // Round up so that a wait never ends before its deadline.
        ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      int n = ::poll(fds.data(), fds.size(), ms);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && Now() < deadline) continue;
      return n;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::ManualClock() : start_(std::chrono::steady_clock::now()), wallStart_(core::Time::Now()) {}

Clock::TimePoint ManualClock::Now() const {
  return start_ + std::chrono::nanoseconds(offsetNS_.load());
}

core::Time ManualClock::WallNow() const { return wallStart_ + std::chrono::nanoseconds(offsetNS_.load()); }

int ManualClock::Poll(std::span<pollfd> fds, TimePoint deadline) const {
  for (;;) {
    if (Now() >= deadline) {
      int n = ::poll(fds.data(), fds.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
    int n = ::poll(fds.data(), fds.size(), 5);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return n;
  }
}

void ManualClock::Advance(Duration d) {
  offsetNS_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace corvane::pxe
