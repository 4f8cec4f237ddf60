/*
 * Checks time parsing and formatting in two ways: against fixed texts, and against the C library's
 * own strptime, timegm, gmtime_r and localtime_r. The fixed cases cover RFC 3339, remembered
 * offsets, local time and the three HTTP date forms. The comparisons feed the same input to both
 * sides, refused dates included, and expect the same answer. Tests that depend on the local zone
 * set TZ for the whole process and clear it before they end.
 */
#include "internal/core/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Time, FormatsAndParsesRFC3339) {
  struct Case {
    std::string in, utc;
  };
  // An offset can change the date as well: 23:41:32 on the 14th at -07:30 is 07:11:32 on the 15th
  // in UTC. A fraction of zeros disappears altogether.
  std::vector<Case> cases = {
      {"2026-12-15T07:11:32Z", "2026-12-15T07:11:32Z"},
      {"2026-12-15T07:11:32.500Z", "2026-12-15T07:11:32.5Z"},
      {"2026-12-15T07:11:32.123456789Z", "2026-12-15T07:11:32.123456789Z"},
      {"2026-12-15T08:11:32.000+01:00", "2026-12-15T07:11:32Z"},
      {"2026-12-14T23:41:32-07:30", "2026-12-15T07:11:32Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->formatUTC(), c.utc) << c.in;
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->isZero());
  // In turn: no time of day, no zone, a thirteenth month, and text left over after the zone.
  for (auto bad : {"2026-12-15", "2026-12-15T07:11:32", "2026-13-15T07:11:32Z", "2026-12-15T07:11:32Zx"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(Time().formatUTC(), "0001-01-01T00:00:00Z");
}

TEST(Time, AParsedTimeComesBackInItsOwnOffset) {
  struct Case {
    std::string in, stored, secondStored;
  };
  // The last column is the time after truncation, which must lose the fraction but keep the
  // offset. "+00:00" comes back as "Z", because only the number of seconds is remembered, not the
  // spelling.
  std::vector<Case> cases = {
      {"2026-12-15T09:11:32.5+02:00", "2026-12-15T09:11:32.5+02:00", "2026-12-15T09:11:32+02:00"},
      {"2026-12-14T23:41:32-07:30", "2026-12-14T23:41:32-07:30", "2026-12-14T23:41:32-07:30"},
      {"2026-12-15T07:11:32Z", "2026-12-15T07:11:32Z", "2026-12-15T07:11:32Z"},
      {"2026-12-15T07:11:32+00:00", "2026-12-15T07:11:32Z", "2026-12-15T07:11:32Z"},
  };
  for (const auto& c : cases) {
    Time t = *Time::Parse(c.in);
    EXPECT_EQ(t.formatStored(), c.stored) << c.in;
    EXPECT_EQ(t.truncateToSecond().formatStored(), c.secondStored) << c.in;
  }
  Time berlin = *Time::Parse("2026-12-15T09:11:32+02:00");
  Time utc = *Time::Parse("2026-12-15T07:11:32Z");
  // The offset is how the time was written, not which moment it is.
  EXPECT_EQ(berlin, utc);
  EXPECT_EQ(berlin.formatUTC(), "2026-12-15T07:11:32Z");
  EXPECT_EQ(berlin.offsetSeconds(), 7200);
  EXPECT_EQ(Time::FromUnix(0).formatStored(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time().formatStored(), "0001-01-01T00:00:00Z");
}

TEST(Time, LocalOffsetAndLogStamp) {
  setenv("TZ", "Europe/Berlin", 1);
  // tzset makes the C library take up the new TZ; localtime_r need not look at the variable by
  // itself.
  tzset();
  Time t = *Time::Parse("2026-12-15T07:11:32.25Z");
  // EXPECT carries on after a failure, so the clean-up of TZ below still runs; a failed ASSERT
  // would leave the test early.
  EXPECT_EQ(t.formatLocal(), "2026-12-15T08:11:32.25+01:00");
  EXPECT_EQ(t.formatLogStamp(), "2026/12/15 08:11:32");
  setenv("TZ", "UTC", 1);
  tzset();
  // The same object now gives another text, since the local offset is worked out at each call and
  // not kept in the time.
  EXPECT_EQ(t.formatLocal(), "2026-12-15T07:11:32.25Z");
  unsetenv("TZ");
  tzset();
}

TEST(Time, HTTPDates) {
  Time t = *Time::Parse("2026-12-15T07:11:32Z");
  EXPECT_EQ(t.formatHTTP(), "Tue, 15 Dec 2026 07:11:32 GMT");
  EXPECT_EQ(Time::ParseHTTP("Tue, 15 Dec 2026 07:11:32 GMT")->formatUTC(), "2026-12-15T07:11:32Z");
  // The two-digit year 26 falls below 69 and so reads as 2026.
  EXPECT_EQ(Time::ParseHTTP("Tuesday, 15-Dec-26 07:11:32 GMT")->formatUTC(), "2026-12-15T07:11:32Z");
  EXPECT_EQ(Time::ParseHTTP("Tue Dec 15 07:11:32 2026")->formatUTC(), "2026-12-15T07:11:32Z");
  EXPECT_FALSE(Time::ParseHTTP("yesterday").has_value());
}

TEST(Time, HTTPDateOutsideTheClockIsRefused) {
  // Found by fuzzing If-Range: a year the nanosecond clock cannot hold overflowed it.
  for (const char* date : {"Thu, 01 Jan 8265 00:00:00 GMT", "Sat, 01 Jan 1000 00:00:00 GMT",
                           "Fri Jan  1 00:00:00 9999"}) {
    auto t = Time::ParseHTTP(date);
    // ASSERT rather than EXPECT: the next line asks for the error, which is there only when
    // parsing failed.
    ASSERT_FALSE(t.has_value()) << date;
    EXPECT_NE(t.error().message().find("year out of range"), std::string::npos) << t.error().message();
  }
  // The last second of the last accepted year, to show that the limit itself is still inside.
  EXPECT_EQ(Time::ParseHTTP("Fri, 31 Dec 2261 23:59:59 GMT")->formatUTC(), "2261-12-31T23:59:59Z");
}

// The HTTP date reader is written out so that it reads alike everywhere; here it
// must read every text as the C library's strptime and timegm do.
TEST(Time, HTTPDatesReadAsTheCLibraryReadsThem) {
  // The same three forms in the same order as ParseHTTP tries them, so both sides settle on the
  // same one.
  const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* date : {
           "Tue, 15 Dec 2026 07:11:32 GMT", "tuesday, 15 december 2026 07:11:32 GMT", "TUE,15 Dec 2026 7:1:2 GMT",
           "Tue,   15   Dec   2026   07:11:32   GMT", "Tue, 5 Dec 2026 07:11:32 GMT", "Tue, 30 Feb 2026 07:11:32 GMT",
           "Tue, 31 Dec 2026 23:59:60 GMT", "Tue, 15 Dec 2026 07:11:32 gmt", "Tue, 15 Dec 2026 07:11:32 GMT ",
           "Tue, 15 Dec 2026 24:00:00 GMT", "Tue, 32 Dec 2026 07:11:32 GMT", "Tue, 00 Dec 2026 07:11:32 GMT",
           "Tue, 15 Dec 12026 07:11:32 GMT", "Tue, 15 Dec 26 07:11:32 GMT", "Tu, 15 Dec 2026 07:11:32 GMT",
           "Sunday, 06-Nov-94 08:49:37 GMT", "Sunday, 06-Nov-68 08:49:37 GMT", "Sunday, 06-Nov-69 08:49:37 GMT",
           "Sun, 6-nov-1994 08:49:37 GMT", "Sunday, 06 - Nov - 94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
           "Sun Nov 6 08:49:37 1994", "sun NOVEMBER 06 08:49:37 1994", "Sun Nov  6 08:49:37 1994 ",
           "Sun Nov  6 08:49 1994", "Thu, 01 Jan 1970 00:00:00 GMT", "Wed, 31 Dec 1969 23:59:59 GMT",
           "Mon, 29 Feb 2016 12:00:00 GMT", "Fri, 31 Dec 2261 23:59:59 GMT", "Tue, 1 Jan 1678 00:00:00 GMT",
           "Tue, 15 Dec 2026 07:11:32", "", " Tue, 15 Dec 2026 07:11:32 GMT", "Tue, 15 Dec 2026 07:11:3x GMT"}) {
    // Stays empty when no form fits or the year is out of range, which is when ParseHTTP must
    // fail.
    std::optional<int64_t> want;
    for (const char* f : forms) {
      struct tm tmv {};
      const char* end = strptime(date, f, &tmv);
      // strptime returns where it stopped reading; anything left there, even one trailing space,
      // counts as a refusal.
      if (end == nullptr || *end != '\0') continue;
      // The years the nanosecond clock holds.
      if (tmv.tm_year + 1900 >= 1678 && tmv.tm_year + 1900 <= 2261) want = timegm(&tmv);
      break;
    }
    auto got = Time::ParseHTTP(date);
    // Must stop the test on a mismatch, since the next line dereferences `got` on the strength of
    // `want`.
    ASSERT_EQ(got.has_value(), want.has_value()) << '"' << date << '"';
    if (want) EXPECT_EQ(got->unixSeconds(), *want) << date;
  }
}

TEST(Time, CalendarFieldsAsTheCLibraryGivesThem) {
  // This zone's offset is not a whole number of hours, so a mistake in the minutes would show.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  // 0 and -1 lie on either side of the epoch: -1 has to give the last second of 1969, not a
  // negative time of day.
  for (int64_t t : {int64_t{0}, int64_t{-1}, int64_t{951782400}, int64_t{951868799}, int64_t{1456704000},
                    int64_t{1797318692}, int64_t{-2208988800}, int64_t{4102444799}, int64_t{1711846800},
                    int64_t{1730613600}}) {
    time_t tt = static_cast<time_t>(t);
    struct tm want {};
    gmtime_r(&tt, &want);
    std::tm got = UtcTm(t);
    EXPECT_EQ(std::tie(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec, got.tm_wday,
                       got.tm_yday),
              std::tie(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min, want.tm_sec,
                       want.tm_wday, want.tm_yday))
        << t;
    // The way back: the fields UtcTm gave must lead to the very second they came from.
    EXPECT_EQ(UnixFromUtcTm(got), t);
    struct tm local {};
    localtime_r(&tt, &local);
    std::tm ours = LocalTm(t);
    // Local fields read as if they were UTC differ from the true time by exactly the offset,
    // negative west of Greenwich.
    EXPECT_EQ(UnixFromUtcTm(ours) - t, local.tm_gmtoff) << t;
  }
  // Fields past their range carry over as timegm carries them.
  for (std::tm tmv : {std::tm{.tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 29, .tm_mon = 1, .tm_year = 126},
                      std::tm{.tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 31, .tm_mon = 13, .tm_year = 126},
                      std::tm{.tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 0, .tm_mon = -1, .tm_year = 126}}) {
    // timegm normalizes its argument in place, so it gets a copy. The three cases come to 1 March
    // 2026, 3 March 2027 and 30 November 2025.
    std::tm copy = tmv;
    EXPECT_EQ(UnixFromUtcTm(tmv), timegm(&copy));
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace corvane::core
