#pragma once
// The "HH:MM" local time of day of the daily schedulers (update-source sync and
// automatic backups), and the once-a-day test.

#include <string>
#include <string_view>
#include <utility>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"

namespace corvane::server {

// "H:M" into an hour 0-23 and a minute 0-59 (one-digit parts accepted). The text
// is not trimmed: callers that take it from a person trim it first.
core::Result<std::pair<int, int>> parseTimeOfDay(std::string_view text);

// The local date of `t` as "YYYY-MM-DD".
std::string localDay(core::Time t);

struct dueTest {
  bool due = false;
  std::string today;  // the local date of `now`
};
// Due when today is not `lastRunDay`, the time of day parses, and `now` is at or
// after it today (local time, second 0).
dueTest dueToRun(core::Time now, std::string_view timeOfDay, std::string_view lastRunDay);

}  // namespace corvane::server
