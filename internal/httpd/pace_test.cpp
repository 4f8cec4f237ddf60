// The pace of a connection as its stream counts it.
#include "internal/httpd/pace.h"

#include <gtest/gtest.h>

namespace corvane::httpd::detail {
namespace {

using namespace std::chrono_literals;
using Clock = RateMeter::Clock;

// A steady upload in pieces a quarter of a second apart, whatever their phase
// against the meter's steps: every look sees its whole rate (a look that counted
// only the steps past, or a decaying second, would see a dip before each piece).
TEST(RateMeter, ASteadyUploadInPiecesKeepsItsRateAtEveryLook) {
  for (auto offset : {0ms, 1ms, 120ms, 249ms}) {
    RateMeter m;
    const Clock::time_point t0 = Clock::time_point(1000h) + offset;
    constexpr int64_t kPiece = 1536;  // 6 KiB/s: 1.5 times a usable 4 KiB/s
    for (int i = 0; i < 40; ++i) {
      Clock::time_point at = t0 + i * 250ms;
      m.add(kPiece, at);
      if (i < 8) continue;
      // Just after the piece and just before the next one.
      for (auto look : {at + 1ms, at + 249ms}) {
        double r = m.rate(2s, look);
        EXPECT_GE(r, 0.99 * 4 * kPiece) << "offset " << offset.count() << " piece " << i;
        EXPECT_LE(r, 1.13 * 4 * kPiece) << "offset " << offset.count() << " piece " << i;
      }
    }
  }
}

TEST(RateMeter, WhatStopsFallsToNothingWithinItsWindow) {
  RateMeter m;
  const Clock::time_point t0 = Clock::time_point(1000h);
  for (int i = 0; i < 20; ++i) m.add(1000, t0 + i * 100ms);
  EXPECT_GT(m.rate(4s, t0 + 2s), 0);
  EXPECT_EQ(m.rate(4s, t0 + 7s), 0);
  // The steps are reused: an old step's bytes never count again.
  m.add(10, t0 + 6s + 10ms);
  EXPECT_DOUBLE_EQ(m.rate(1s, t0 + 6s + 20ms), 10.0 / 1.02);
  EXPECT_EQ(m.rate(4s, t0 + 60s), 0);
}

// A steady pace reads as itself wherever the look falls in a step: about
// 52 KiB/s at a one-second window is not taken for 64 KiB/s, the place rate (a
// step's bytes more over that second would be a quarter too many).
TEST(RateMeter, ASteadyPaceReadsAsItselfAtAOneSecondWindow) {
  RateMeter m;
  const Clock::time_point t0 = Clock::time_point(1000h);
  constexpr int64_t kPiece = 532;  // every 10 ms: 53,200 B/s
  constexpr double kRate = 100.0 * kPiece;
  for (int i = 0; i < 400; ++i) {
    Clock::time_point at = t0 + i * 10ms;
    m.add(kPiece, at);
    if (i < 100) continue;
    for (auto look : {at, at + 1ms, at + 5ms, at + 9ms}) {
      double r = m.rate(1s, look);
      EXPECT_LT(r, 64 * 1024) << "piece " << i;
      EXPECT_GE(r, 0.99 * kRate) << "piece " << i;
      EXPECT_LE(r, 1.02 * kRate) << "piece " << i;
    }
  }
}

// A clock that began less than the window ago (steps before it are none): the
// same bytes read the same as at any later time.
TEST(RateMeter, AClockUnderTheWindowReadsAsAnyOther) {
  for (auto start : {Clock::time_point(0ms), Clock::time_point(1000h)}) {
    SCOPED_TRACE(start.time_since_epoch().count());
    RateMeter m;
    m.add(1000, start + 200ms);
    m.add(1000, start + 900ms);
    m.add(1000, start + 1050ms);
    EXPECT_DOUBLE_EQ(m.rate(4s, start + 1100ms), 3000.0 / 4.1);
    EXPECT_DOUBLE_EQ(m.rate(1s, start + 1100ms), 3000.0 / 1.1);
    EXPECT_DOUBLE_EQ(m.rate(1s, start + 1249ms), 3000.0 / 1.249);
  }
}

// A request judged over its own time: a steady pace from its mark reads as
// itself at each look, however young, and not at a second's or a step's more
// than its age; whatever came before the mark (the head, an earlier reply) is
// not its own.
TEST(RateMeter, ARequestInItsFirstSecondsReadsAsItsOwnPace) {
  struct Case {
    double rate;  // bytes a second
    std::chrono::milliseconds look;
  } cases[] = {{70000, 1000ms}, {70000, 2000ms},  {70000, 3900ms}, {70000, 4500ms},
               {100000, 300ms}, {100000, 500ms},  {100000, 1000ms}, {100000, 1300ms}};
  for (auto phase : {0ms, 90ms, 170ms, 249ms}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.rate << " B/s at " << c.look.count() << " ms, phase " << phase.count());
      RateMeter m;
      const Clock::time_point t0 = Clock::time_point(1000h) + phase;
      m.add(1'000'000, t0 - 1ms);  // the reply before, in the mark's own step
      m.mark(t0);
      // Pieces every 10 ms from the mark on.
      const auto piece = static_cast<int64_t>(c.rate / 100);
      for (auto at = t0 + 10ms; at <= t0 + c.look; at += 10ms) m.add(piece, at);
      const double r = m.rate(4s, t0 + c.look);
      EXPECT_GE(r, 0.97 * c.rate);
      EXPECT_LE(r, 1.03 * c.rate);
    }
  }
}

TEST(PaceLevel, SlowerIsLowerAndThePlaceRateIsFast) {
  struct Case {
    double rate;
    PaceLevel level;
  } cases[] = {{0, 1},        {500, 1},          {1024, 2},  {1200, 2},      {3 * 1024, 3},
               {16384, 5},    {63 * 1024, 7},    {65536, kFast}, {1e9, kFast}};
  for (const auto& c : cases) EXPECT_EQ(LevelOf(c.rate, 1024, 65536), c.level) << c.rate;
  EXPECT_LT(LevelOf(1e12, 1024, 0), kFast);
}

}  // namespace
}  // namespace corvane::httpd::detail
