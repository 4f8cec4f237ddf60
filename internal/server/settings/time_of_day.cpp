/*
 * Parses a daily time and decides whether a once-a-day job is due. dueToRun gives up early when
 * the job already ran on the local date or the time does not parse; otherwise it compares `now`
 * with that time on the same date. No run is recorded here: the caller keeps the day and passes it
 * in.
 */
#include "internal/server/settings/time_of_day.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/core/text.h"
#include "internal/core/timefmt.h"

namespace corvane::server {

namespace {

// A decimal integer with an optional sign and nothing else, within [lo, hi].
bool parseSmallInt(std::string_view s, int lo, int hi, int& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Stops empty text and a lone sign, as in ":30" or "12:".
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Leading zeros are fine; anything that grows past the range is out of it.
    if (v <= 1000000) v = v * 10 + (s[i] - '0');
  }
  // "-0" becomes 0 and passes, while "-1" falls below the lower bound.
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

std::tm localTm(core::Time t) { return core::LocalTm(t.unixSeconds()); }

}  // namespace

core::Result<std::pair<int, int>> parseTimeOfDay(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return core::Fail(core::Errorf("autoupdate: {} is not HH:MM", core::Quote(text)));
  }
  int h = 0, m = 0;
  if (!parseSmallInt(text.substr(0, colon), 0, 23, h)) {
    return core::Fail(core::Errorf("autoupdate: invalid hour in {}", core::Quote(text)));
  }
  if (!parseSmallInt(text.substr(colon + 1), 0, 59, m)) {
    return core::Fail(core::Errorf("autoupdate: invalid minute in {}", core::Quote(text)));
  }
  return std::pair{h, m};
}

std::string localDay(core::Time t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

dueTest dueToRun(core::Time now, std::string_view timeOfDay, std::string_view lastRunDay) {
  dueTest r;
  r.today = localDay(now);
  if (r.today == lastRunDay) return r;
  auto hm = parseTimeOfDay(timeOfDay);
  if (!hm) return r;
  std::tm at = localTm(now);
  at.tm_hour = hm->first;
  at.tm_min = hm->second;
  at.tm_sec = 0;
  // Lets mktime work out whether summer time applies at the scheduled time, which may differ from
  // `now` on a changeover day.
  at.tm_isdst = -1;
  core::Time scheduled = core::Time::FromUnix(static_cast<int64_t>(std::mktime(&at)));
  r.due = !(now < scheduled);
  return r;
}

}  // namespace corvane::server
