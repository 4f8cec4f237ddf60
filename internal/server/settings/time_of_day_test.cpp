/*
 * Checks the parser and the due test with fixed instants and a zone set by the test, so the
 * results depend on neither the clock nor the zone of the machine. The parser table expects either
 * an hour and minute or the exact error message. The due tables step across the scheduled second
 * and across midnight, where the local date changes.
 */
#include "internal/server/settings/time_of_day.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

// tzset makes the C library take up the new TZ. The setting holds for the whole process and is not
// put back, so a test that depends on the zone must call this first.
void useZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// The result is not checked, so the text must be a valid timestamp.
core::Time at(const std::string& rfc3339) { return *core::Time::Parse(rfc3339); }

TEST(TimeOfDay, Parse) {
  struct testCase {
    const char* text;
    int hour, minute;
    const char* err;  // empty: parses
  };
  for (const auto& c : std::vector<testCase>{
           {"7:5", 7, 5, ""},
           {"07:05", 7, 5, ""},
           {"23:59", 23, 59, ""},
           {"0:0", 0, 0, ""},
           {"+1:-0", 1, 0, ""},
           {"0000000000002:00", 2, 0, ""},
           {"24:00", 0, 0, "autoupdate: invalid hour in \"24:00\""},
           {"-1:00", 0, 0, "autoupdate: invalid hour in \"-1:00\""},
           {"12:60", 0, 0, "autoupdate: invalid minute in \"12:60\""},
           {"1200", 0, 0, "autoupdate: \"1200\" is not HH:MM"},
           {"", 0, 0, "autoupdate: \"\" is not HH:MM"},
           {"12:30:00", 0, 0, "autoupdate: invalid minute in \"12:30:00\""},
           {" 12:30", 0, 0, "autoupdate: invalid hour in \" 12:30\""},
           {"12: 30", 0, 0, "autoupdate: invalid minute in \"12: 30\""},
           {":30", 0, 0, "autoupdate: invalid hour in \":30\""},
           {"12:", 0, 0, "autoupdate: invalid minute in \"12:\""},
           {"99999999999999999999:00", 0, 0, "autoupdate: invalid hour in \"99999999999999999999:00\""},
       }) {
    auto got = parseTimeOfDay(c.text);
    // An empty `err` selects the success branch; in the error rows the hour and minute are not
    // looked at.
    if (*c.err == 0) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, std::pair(c.hour, c.minute)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(DueToRun, OnceADayAfterTheTime) {
  useZone("UTC");
  struct testCase {
    const char* now;
    const char* timeOfDay;
    const char* lastRunDay;
    bool due;
  };
  for (const auto& c : std::vector<testCase>{
           {"2026-03-10T01:59:59Z", "02:00", "", false},
           {"2026-03-10T02:00:00Z", "02:00", "", true},
           {"2026-03-10T02:04:00Z", "02:00", "2026-03-09", true},
           {"2026-03-10T02:05:00Z", "02:00", "2026-03-10", false},
           {"2026-03-10T23:59:00Z", "02:00", "2026-03-10", false},
           {"2026-03-11T00:01:00Z", "02:00", "2026-03-10", false},  // past midnight: not before 02:00
           {"2026-03-11T02:00:00Z", "02:00", "2026-03-10", true},
           {"2026-03-10T07:05:00Z", "7:5", "", true},
           {"2026-03-10T07:04:59Z", "7:5", "", false},
           {"2026-03-10T12:00:00Z", "25:00", "", false},  // a stored time that does not parse stops runs
           {"2026-03-10T12:00:00Z", "", "", false},
       }) {
    dueTest d = dueToRun(at(c.now), c.timeOfDay, c.lastRunDay);
    EXPECT_EQ(d.due, c.due) << c.now << " " << c.timeOfDay << " " << c.lastRunDay;
    // The first ten characters of `now` equal the local date only because this test runs in UTC.
    EXPECT_EQ(d.today, std::string(c.now).substr(0, 10)) << c.now;
  }
}

TEST(DueToRun, UsesTheLocalDateAndTime) {
  // 23:30 UTC is already the next day at 01:30 in Helsinki (UTC+2 in March).
  useZone("Europe/Helsinki");
  // It is 01:30 on the 11th locally, so the last run day no longer blocks the job; it is not due
  // because 02:00 is still half an hour away.
  dueTest d = dueToRun(at("2026-03-10T23:30:00Z"), "02:00", "2026-03-10");
  EXPECT_EQ(d.today, "2026-03-11");
  EXPECT_FALSE(d.due);
  d = dueToRun(at("2026-03-11T00:00:00Z"), "02:00", "2026-03-10");
  EXPECT_TRUE(d.due);  // 02:00 local
  EXPECT_EQ(localDay(at("2026-03-11T00:00:00Z")), "2026-03-11");
}

}  // namespace
}  // namespace corvane::server
