#include "internal/httpd/pace.h"

#include <algorithm>
#include <cmath>

namespace corvane::httpd::detail {

void RateMeter::add(int64_t n, Clock::time_point now) {
  if (n <= 0) return;
  constexpr auto r = std::memory_order_relaxed;
  const int64_t step = stepOf(now);
  if (step < 0) return;
  const size_t i = static_cast<size_t>(step % static_cast<int64_t>(kSteps));
  if (stamp_[i].load(r) != step) {
    bytes_[i].store(0, r);
    stamp_[i].store(step, std::memory_order_release);
  }
  bytes_[i].fetch_add(n, r);
}

int64_t RateMeter::bytesOf(int64_t s) const {
  if (s < 0) return 0;
  const size_t i = static_cast<size_t>(s % static_cast<int64_t>(kSteps));
  return stamp_[i].load(std::memory_order_acquire) == s ? bytes_[i].load(std::memory_order_relaxed) : 0;
}

void RateMeter::mark(Clock::time_point now) {
  const int64_t step = stepOf(now);
  markBytes_.store(bytesOf(step), std::memory_order_relaxed);
  markAt_.store(now.time_since_epoch().count(), std::memory_order_release);
}

RateMeter::Clock::duration RateMeter::sinceMark(Clock::time_point now) const {
  const Clock::time_point at{Clock::duration(markAt_.load(std::memory_order_acquire))};
  if (at == Clock::time_point::min()) return Clock::duration::max();
  return now - at;
}

// Each sum is divided by the time it covers, so that a steady pace reads as
// itself. Over the steps and the part under way, pieces a step apart read up to a
// piece too few or too many, depending on where the look falls; over the whole
// steps, just their rate.
double RateMeter::rate(Clock::duration window, Clock::time_point now) const {
  using Seconds = std::chrono::duration<double>;
  const int64_t steps = std::clamp<int64_t>(window / kStep, 1, static_cast<int64_t>(kSteps) - 4);
  const int64_t current = stepOf(now);
  const Clock::time_point at{Clock::duration(markAt_.load(std::memory_order_acquire))};
  if (at != Clock::time_point::min() && (current - steps) * kStep < at.time_since_epoch()) {
    // Each byte since the mark, over the time since it: a younger request has no
    // steps of its own to judge it by, and steps of time before it must not count.
    const int64_t first = stepOf(at);
    int64_t since = -markBytes_.load(std::memory_order_relaxed);
    for (int64_t s = first; s <= current; ++s) since += bytesOf(s);
    // A look within the mark's own moment: what came counts as coming at once.
    const double time = std::max(Seconds(now - at).count(), Seconds(std::chrono::milliseconds(1)).count());
    return static_cast<double>(std::max<int64_t>(since, 0)) / time;
  }
  int64_t whole = 0;
  for (int64_t s = current - steps; s < current; ++s) whole += bytesOf(s);
  const double wholeTime = Seconds(steps * kStep).count();
  const double underWay = Seconds(now.time_since_epoch() - current * kStep).count();
  return std::max(static_cast<double>(whole) / wholeTime,
                  static_cast<double>(whole + bytesOf(current)) / (wholeTime + underWay));
}

PaceLevel LevelOf(double rate, int64_t minRate, int64_t placeRate) {
  if (placeRate > 0 && rate >= static_cast<double>(placeRate)) return kFast;
  const double unit = static_cast<double>(std::max<int64_t>(minRate, 1));
  const double level = 1 + std::floor(std::log2(1 + std::max(rate, 0.0) / unit));
  return static_cast<PaceLevel>(std::clamp(level, 1.0, static_cast<double>(kFast - 1)));
}

}  // namespace corvane::httpd::detail
