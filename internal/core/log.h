#pragma once
// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS " in local time and
// then the message; console mode writes to standard error, service mode to the
// rotating corvane.log of the data directory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/core/error.h"

namespace corvane::core::log {

// The default until one of the Use* calls: standard error.
void UseStderr();
// corvane.log in `dataDir`, rotated before it would pass `maxBytes`, `keep` older
// files kept (corvane.log.1 ... corvane.log.3). When the file cannot be opened the
// error is returned and log lines are dropped.
Status UseRotatingFile(const std::string& dataDir, int64_t maxBytes = 5242880, int keep = 3);

void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Sends every line also to `sink` (message without the time stamp) while the
// returned object lives; for tests that read what was logged.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  void clear();

 struct Impl;

 private:
  Impl* impl_;
};

// A line that outside parties can make the server repeat without end: at most one
// every `every`, the others only counted. Not locked: its owner's lock guards it.
class Limit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Limit(Clock::duration every = std::chrono::seconds(1)) : every_(every) {}
  // When a line is due now: how many were only counted since the last one; none
  // when this one is only counted.
  std::optional<uint64_t> take(Clock::time_point now = Clock::now()) {
    if (logged_ && now - last_ < every_) {
      ++unlogged_;
      return std::nullopt;
    }
    logged_ = true;
    last_ = now;
    uint64_t n = unlogged_;
    unlogged_ = 0;
    return n;
  }
  // The same as the suffix of a line: " (N more since the last report)", or empty.
  std::optional<std::string> takeSuffix(Clock::time_point now = Clock::now()) {
    auto n = take(now);
    if (!n) return std::nullopt;
    return *n > 0 ? fmt::format(" ({} more since the last report)", *n) : std::string();
  }

 private:
  Clock::duration every_;
  bool logged_ = false;
  Clock::time_point last_{};
  uint64_t unlogged_ = 0;
};

}  // namespace corvane::core::log
