#pragma once
// The log of client data refused for want of free space: a PC that retries, or a
// flood of records, leaves one line a minute with a count, not one per record.

#include <chrono>
#include <functional>
#include <mutex>

#include "internal/core/error.h"
#include "internal/core/log.h"

namespace corvane::server {

class refusalLog {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit refusalLog(std::chrono::seconds every = std::chrono::minutes(1),
                      clock now = [] { return std::chrono::steady_clock::now(); })
      : limit_(every), now_(std::move(now)) {}

  // Counts the refusal `e` and logs it when no line was written for `every`; the
  // line says how many were refused since the last one. Returns `e`.
  const core::Error& noted(const core::Error& e);
  // The same for a result: its error, if any, is noted when it is a refusal for
  // want of free space.
  template <class T>
  core::Result<T> noted(core::Result<T> r) {
    if (!r) noteIfReserve(r.error());
    return r;
  }

 private:
  void noteIfReserve(const core::Error& e);

  core::log::Limit limit_;  // under mu_
  const clock now_;
  std::mutex mu_;
};

}  // namespace corvane::server
