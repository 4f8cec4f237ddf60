#include "internal/server/activity/refusals.h"

#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/platform/volume.h"

namespace corvane::server {
namespace {

using std::chrono::seconds;

// A minute of refusals leaves one line; the next line, a minute or more later,
// counts everything refused since the last one, itself included.
TEST(RefusalLog, OneLineAMinuteWithACount) {
  std::chrono::steady_clock::time_point now{};
  refusalLog refusals(std::chrono::minutes(1), [&] { return now; });
  core::log::Capture captured;
  auto refuse = [&](const std::string& what) {
    return refusals.noted(core::Wrapf(core::Error(platform::ErrVolumeReserve), "not enough free space: {}", what));
  };

  EXPECT_EQ(refuse("a").message(), "not enough free space: a");
  for (int i = 0; i < 40; ++i) {
    now += seconds(1);
    refuse("b");
  }
  now += seconds(19);  // 59 s after the first line
  refuse("c");
  EXPECT_EQ(captured.lines(), std::vector<std::string>{"WARNING: client data refused: not enough free space: a"});

  now += seconds(1);  // a minute after it
  refuse("d");
  now += seconds(59);
  refuse("e");
  now += seconds(3600);  // refusals that stop and start again
  refuse("f");
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{
                                  "WARNING: client data refused: not enough free space: a",
                                  "WARNING: client data refused 42 times since the last such warning: not enough "
                                  "free space: d",
                                  "WARNING: client data refused 2 times since the last such warning: not enough free "
                                  "space: f",
                              }));
}

// Results pass through unchanged; only a refusal for free space is counted.
TEST(RefusalLog, ResultsPassThrough) {
  std::chrono::steady_clock::time_point now{};
  refusalLog refusals(std::chrono::minutes(1), [&] { return now; });
  core::log::Capture captured;
  EXPECT_EQ(*refusals.noted(core::Result<int>(7)), 7);
  auto other = refusals.noted(core::Result<int>(core::Fail(core::Error("disk on fire"))));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "disk on fire");
  EXPECT_TRUE(captured.lines().empty());
  auto full = refusals.noted(core::Result<int>(core::Fail(core::Error(platform::ErrVolumeReserve))));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(platform::ErrVolumeReserve));
  EXPECT_EQ(captured.lines(), std::vector<std::string>{"WARNING: client data refused: not enough free space"});
}

}  // namespace
}  // namespace corvane::server
