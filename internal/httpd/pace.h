#pragma once
// How fast a connection moves data, shared by its stream (which counts) and the
// connection accounting (which ranks by it); not part of httpd's interface.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::httpd::detail {

// Bytes moved in steps of a quarter second over the last few seconds. One thread
// counts; any thread may read: a read between two updates is only a guess.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStep = std::chrono::milliseconds(250);
  static constexpr size_t kSteps = 24;  // six seconds of history

  void add(int64_t n, Clock::time_point now = Clock::now());
  // A request begins: what came before counts for none of its rates.
  void mark(Clock::time_point now = Clock::now());
  // Bytes a second over the whole steps of the last `window` (at most five
  // seconds), or over those and the step under way as far as it has gone,
  // whichever is more: a steady pace reads as itself, pieces that come at one
  // never count for less than their rate, whenever one looks, and a piece counts
  // as soon as it came. Once those steps would reach back past the mark, every
  // byte since the mark over the time since it: a request in its first seconds
  // is judged over its own time, neither a whole step nor a second longer.
  double rate(Clock::duration window, Clock::time_point now = Clock::now()) const;
  // The time since the mark (the largest duration when none was made).
  Clock::duration sinceMark(Clock::time_point now = Clock::now()) const;

 private:
  static int64_t stepOf(Clock::time_point t) { return t.time_since_epoch() / kStep; }
  // The bytes of step `s`; none before the clock's start.
  int64_t bytesOf(int64_t s) const;
  std::atomic<int64_t> stamp_[kSteps] = {};
  std::atomic<int64_t> bytes_[kSteps] = {};
  // The mark, and the bytes its step held then.
  std::atomic<Clock::rep> markAt_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<int64_t> markBytes_{0};
};

// A connection's pace as the accounting ranks it: kStill moves no data, kFast at
// least the place rate (or not judged: the server is working for it); between
// them, slower is lower, one level for each doubling above the minimum rate.
using PaceLevel = uint8_t;
inline constexpr PaceLevel kStill = 0;
inline constexpr PaceLevel kFast = 255;
PaceLevel LevelOf(double rate, int64_t minRate, int64_t placeRate);

}  // namespace corvane::httpd::detail
