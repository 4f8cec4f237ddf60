#include "internal/core/timefmt.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Time, FormatsAndParsesRFC3339) {
  struct Case {
    std::string in, utc;
  };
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
  for (auto bad : {"2026-12-15", "2026-12-15T07:11:32", "2026-13-15T07:11:32Z", "2026-12-15T07:11:32Zx"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(Time().formatUTC(), "0001-01-01T00:00:00Z");
}

TEST(Time, AParsedTimeComesBackInItsOwnOffset) {
  struct Case {
    std::string in, stored, secondStored;
  };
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
  tzset();
  Time t = *Time::Parse("2026-12-15T07:11:32.25Z");
  EXPECT_EQ(t.formatLocal(), "2026-12-15T08:11:32.25+01:00");
  EXPECT_EQ(t.formatLogStamp(), "2026/12/15 08:11:32");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(t.formatLocal(), "2026-12-15T07:11:32.25Z");
  unsetenv("TZ");
  tzset();
}

TEST(Time, HTTPDates) {
  Time t = *Time::Parse("2026-12-15T07:11:32Z");
  EXPECT_EQ(t.formatHTTP(), "Tue, 15 Dec 2026 07:11:32 GMT");
  EXPECT_EQ(Time::ParseHTTP("Tue, 15 Dec 2026 07:11:32 GMT")->formatUTC(), "2026-12-15T07:11:32Z");
  EXPECT_EQ(Time::ParseHTTP("Tuesday, 15-Dec-26 07:11:32 GMT")->formatUTC(), "2026-12-15T07:11:32Z");
  EXPECT_EQ(Time::ParseHTTP("Tue Dec 15 07:11:32 2026")->formatUTC(), "2026-12-15T07:11:32Z");
  EXPECT_FALSE(Time::ParseHTTP("yesterday").has_value());
}

TEST(Time, HTTPDateOutsideTheClockIsRefused) {
  // Found by fuzzing If-Range: a year the nanosecond clock cannot hold overflowed it.
  for (const char* date : {"Thu, 01 Jan 8265 00:00:00 GMT", "Sat, 01 Jan 1000 00:00:00 GMT",
                           "Fri Jan  1 00:00:00 9999"}) {
    auto t = Time::ParseHTTP(date);
    ASSERT_FALSE(t.has_value()) << date;
    EXPECT_NE(t.error().message().find("year out of range"), std::string::npos) << t.error().message();
  }
  EXPECT_EQ(Time::ParseHTTP("Fri, 31 Dec 2261 23:59:59 GMT")->formatUTC(), "2261-12-31T23:59:59Z");
}

}  // namespace
}  // namespace corvane::core
