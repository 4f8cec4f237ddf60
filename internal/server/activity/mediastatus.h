#pragma once
// The boot-media status: which boot-client version each machine booted most
// recently, from the boot reports, and how many run one older than the server.

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/timefmt.h"
#include "internal/protocol/bootreport.h"
#include "internal/protocol/client_records.h"

namespace corvane::server {

// How many of the newest boot reports the status looks at.
inline constexpr int kMediaStatusReports = 500;
// A machine counts while its newest report is at most this old.
inline constexpr std::chrono::seconds kMediaSightingWindow{2592000};  // 30 days

// `reports` newest first, as the boot-report store lists them.
protocol::MediaStatus mediaStatusFrom(const std::vector<protocol::BootReport>& reports,
                                      const std::string& serverVersion, core::Time now);

}  // namespace corvane::server
