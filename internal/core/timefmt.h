#pragma once
// Wall-clock times as the records carry them: RFC 3339 text, UTC for stored
// records, the local offset where a record asks for it.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::core {

// A point in time with nanosecond precision, or the zero time (unset), which is
// written "0001-01-01T00:00:00Z". A parsed time remembers the offset its text
// carried; it never takes part in comparisons.
class Time {
 public:
  using Clock = std::chrono::system_clock;
  using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;
  explicit Time(Nanos t) : t_(t), set_(true) {}
  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);

  bool isZero() const { return !set_; }
  Nanos nanos() const { return t_; }
  // Seconds since the Unix epoch, rounded down.
  int64_t unixSeconds() const;
  // Keeps the remembered offset.
  Time truncateToSecond() const;
  // The offset east of UTC, in seconds, of the text this time was parsed from (0
  // for every other time).
  int offsetSeconds() const { return offset_; }

  // RFC 3339 in UTC with the fractional seconds when they are not zero (trailing
  // zeros dropped): "2026-01-02T03:04:05.5Z".
  std::string formatUTC() const;
  // RFC 3339 with the machine's local offset ("Z" when the offset is zero).
  std::string formatLocal() const;
  // RFC 3339 in the remembered offset: a parsed time comes back as it was written.
  std::string formatStored() const;
  // "YYYY/MM/DD HH:MM:SS" in local time, as log lines begin.
  std::string formatLogStamp() const;
  // HTTP date (RFC 9110 IMF-fixdate): "Tue, 15 Dec 2026 07:11:32 GMT".
  std::string formatHTTP() const;

  // Parses RFC 3339 text with any offset, fractional seconds optional.
  static Result<Time> Parse(std::string_view text);
  // Parses an HTTP date (IMF-fixdate, RFC 850 or asctime form).
  static Result<Time> ParseHTTP(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.set_ == b.set_ && (!a.set_ || a.t_ == b.t_); }
  friend bool operator<(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return !a.set_;
    return a.t_ < b.t_;
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }

  Time operator+(std::chrono::nanoseconds d) const { return set_ ? Time(t_ + d) : *this; }
  Time operator-(std::chrono::nanoseconds d) const { return set_ ? Time(t_ - d) : *this; }
  std::chrono::nanoseconds operator-(const Time& o) const { return t_ - o.t_; }

 private:
  std::string format(int offsetSeconds) const;
  Nanos t_{};
  bool set_ = false;
  int offset_ = 0;
};

// Calendar fields of a Unix time, as std::tm holds them (tm_isdst is 0 in UTC).
std::tm UtcTm(int64_t unixSeconds);
// The same in the machine's local time zone.
std::tm LocalTm(int64_t unixSeconds);
// The Unix time of UTC calendar fields; fields out of their range carry over into
// the next larger one (the 30th of February is the 1st or 2nd of March).
int64_t UnixFromUtcTm(const std::tm& tm);

}  // namespace corvane::core
