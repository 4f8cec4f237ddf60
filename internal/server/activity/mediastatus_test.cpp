/*
 * Checks the status built from hand-made reports against a fixed clock. One test runs a mixed list
 * through the age limit, the machine keys and the outdated count together. The other feeds single
 * reports through a table of version pairs, then checks the JSON of an empty result.
 */
#include "internal/server/activity/mediastatus.h"

#include <gtest/gtest.h>

#include "internal/core/json.h"

namespace corvane::server {
namespace {

using protocol::BootReport;

// Passed in as the current time, so ages are exact and the one-second difference at the window's
// edge is repeatable.
const core::Time kNow = *core::Time::Parse("2026-06-30T12:00:00Z");

BootReport report(std::string id, std::string serial, std::string mac, std::string version, std::chrono::seconds age,
                  bool received = true) {
  BootReport r;
  r.SchemaVersion = 1;
  r.ID = std::move(id);
  r.Machine.Serial = std::move(serial);
  r.Machine.PrimaryMAC = std::move(mac);
  r.Machine.Model = "Latitude";
  r.Client.Version = std::move(version);
  // Capture is five seconds before receipt, so a BootedAt check can tell which of the two times
  // was used.
  r.CapturedAt = kNow - age - std::chrono::seconds(5);
  r.StartedAt = r.CapturedAt;
  if (received) r.ReceivedAt = kNow - age;
  return r;
}

// A machine without a serial shows as "-", which keeps its place in the order visible.
std::vector<std::string> serials(const protocol::MediaStatus& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Machines) out.push_back(m.Serial.empty() ? "-" : m.Serial);
  return out;
}

TEST(MediaStatus, NewestReportPerMachineWithinThirtyDays) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // Nine reports give six machines: the third and fourth repeat earlier keys, and SER-F is one
  // second past the window.
  std::vector<BootReport> reports = {
      report("r-newest-aaaaaaaaa", "SER-A", "", "1.3.0", hours(1)),
      report("r-other-bbbbbbbbbb", "", "AA:BB:CC:00:00:01", "1.4.0", hours(2)),
      report("r-older-aaaaaaaaaa", "ser-a", "", "1.2.0", hours(3)),           // same machine, older
      report("r-same-mac-bbbbbbb", "", "aa:bb:cc:00:00:01", "1.2.0", hours(4)),  // same MAC, other case
      report("r-bare-ccccccccccc", "", "", "1.4.0-dev.3", hours(5)),
      report("r-bare-ddddddddddd", "", "", "1.2.0", hours(6)),  // no serial or MAC: its own ID
      report("r-edge-eeeeeeeeeee", "SER-E", "", "1.0.0", kMediaSightingWindow),
      report("r-old-fffffffffff", "SER-F", "", "1.0.0", kMediaSightingWindow + seconds(1)),
      report("r-capt-ggggggggggg", "SER-G", "", "", hours(7), /*received=*/false),
  };
  reports[0].Media = protocol::BootMediaInfo{.Architecture = "arm64"};
  protocol::MediaStatus s = mediaStatusFrom(reports, "1.4.0", kNow);
  EXPECT_EQ(s.KelmVersion, "1.4.0");
  // SER-E stays ahead of the more recent SER-G because the result keeps input order and is not
  // sorted.
  EXPECT_EQ(serials(s), (std::vector<std::string>{"SER-A", "-", "-", "-", "SER-E", "SER-G"}));
  ASSERT_EQ(s.Machines.size(), 6u);
  EXPECT_EQ(s.Machines[0].ClientVersion, "1.3.0");
  EXPECT_EQ(s.Machines[0].Architecture, "arm64");
  EXPECT_EQ(s.Machines[0].Model, "Latitude");
  EXPECT_EQ(s.Machines[0].BootedAt, *reports[0].ReceivedAt);
  EXPECT_EQ(s.Machines[1].Architecture, "");
  EXPECT_EQ(s.Machines[5].BootedAt, reports[8].CapturedAt);  // no receipt: the capture time
  std::vector<bool> outdated;
  for (const auto& m : s.Machines) outdated.push_back(m.Outdated);
  // 1.3.0 and 1.2.0 and 1.0.0 are older; a dev build and a missing version never are.
  EXPECT_EQ(outdated, (std::vector<bool>{true, false, false, true, true, false}));
  // SER-A, the bare 1.2.0 and SER-E; the repeated 1.2.0 reports were skipped before counting.
  EXPECT_EQ(s.Outdated, 3);
}

TEST(MediaStatus, OutdatedAgainstServerVersions) {
  struct Case {
    const char* server;
    const char* client;
    bool outdated;
  };
  // Suffixes matter: 1.4.0-rc1 is older than 1.4.0, but 1.4.0-patch1 is newer. A dev or empty
  // version on either side gives false.
  const Case cases[] = {
      {"1.4.0", "1.3.9", true},     {"1.4.0", "1.4.0", false},       {"1.4.0", "1.5.0", false},
      {"1.4.0", "1.4.0-rc1", true}, {"1.4.0-patch1", "1.4.0", true}, {"1.4.0", "1.3.0-dev", false},
      {"1.4.0-dev", "1.0.0", false}, {"", "1.0.0", false},           {"1.4.0", "", false},
  };
  for (const auto& c : cases) {
    auto s = mediaStatusFrom({report("r-case-aaaaaaaaaaa", "S", "", c.client, std::chrono::hours(1))}, c.server, kNow);
    // An up-to-date machine is still listed; stopping here keeps the index below valid.
    ASSERT_EQ(s.Machines.size(), 1u);
    EXPECT_EQ(s.Machines[0].Outdated, c.outdated) << c.server << " vs " << c.client;
    EXPECT_EQ(s.Outdated, c.outdated ? 1 : 0);
  }
  // No reports must give an empty array, not null.
  EXPECT_EQ(core::json::Marshal(mediaStatusFrom({}, "1.4.0", kNow)),
            R"({"kelm_version":"1.4.0","machines":[],"outdated":0})");
}

}  // namespace
}  // namespace corvane::server
