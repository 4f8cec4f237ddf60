/*
 * Reduces boot reports to one sighting per machine in a single pass. Each report is dated, dropped
 * if too old, then keyed by machine. The first report with a key wins, so input order decides
 * which one is kept.
 */
#include "internal/server/activity/mediastatus.h"

#include <unordered_set>

#include "internal/core/text.h"
#include "internal/version/version.h"

namespace corvane::server {

namespace {

const core::Time& bootTime(const protocol::BootReport& r) {
  if (r.ReceivedAt && !r.ReceivedAt->isZero()) return *r.ReceivedAt;
  return r.CapturedAt;
}

// Lowercasing makes "SER-A" and "ser-a" one machine. With neither serial nor MAC, the report's own
// ID keeps it separate from other such reports.
std::string machineKey(const protocol::BootReport& r) {
  if (!r.Machine.Serial.empty()) return core::ToLower(r.Machine.Serial);
  if (!r.Machine.PrimaryMAC.empty()) return core::ToLower(r.Machine.PrimaryMAC);
  return r.ID;
}

}  // namespace

protocol::MediaStatus mediaStatusFrom(const std::vector<protocol::BootReport>& reports,
                                      const std::string& serverVersion, core::Time now) {
  protocol::MediaStatus status{.KelmVersion = serverVersion};
  const bool serverDev = version::IsDevelopment(serverVersion);
  std::unordered_set<std::string> seen;
  for (const auto& r : reports) {
    const core::Time& at = bootTime(r);
    // Strictly greater, so a report exactly as old as the window still counts.
    if (now - at > kMediaSightingWindow) continue;
    if (!seen.insert(machineKey(r)).second) continue;
    protocol::MediaSighting s{.Serial = r.Machine.Serial,
                              .Model = r.Machine.Model,
                              .ClientVersion = r.Client.Version,
                              .Architecture = r.Media ? r.Media->Architecture : "",
                              .BootedAt = at};
    // A development build on either side rules out the comparison.
    s.Outdated = !serverDev && !version::IsDevelopment(s.ClientVersion) && version::Newer(serverVersion, s.ClientVersion);
    if (s.Outdated) ++status.Outdated;
    status.Machines.push_back(std::move(s));
  }
  return status;
}

}  // namespace corvane::server
