#pragma once
// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS " in local time and
// then the message; console mode writes to standard error, service mode to the
// rotating corvane.log of the data directory.

#include <cstdint>
#include <functional>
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

}  // namespace corvane::core::log
