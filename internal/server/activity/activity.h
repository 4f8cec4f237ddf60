#pragma once
// The activity area's state in the server: the registry of live operations with
// the deployment progress, the per-image operation locks, where Wake-on-LAN
// packets go, the event log, the machine assignments, the outgoing webhooks, the
// boot reports and the client logs.

#include <chrono>
#include <semaphore>
#include <string>

#include "internal/bootreportstore/bootreportstore.h"
#include "internal/core/files.h"
#include "internal/server/activity/assignments.h"
#include "internal/server/activity/clientlogs.h"
#include "internal/server/activity/events.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/activity/refusals.h"
#include "internal/server/activity/report_spool.h"
#include "internal/server/activity/wake.h"
#include "internal/server/activity/webhook.h"

namespace corvane::server {

// Boot-report bodies decoded at once: each may take a few times its 2 MiB while
// it is decoded, and one address may hold 64 connections.
inline constexpr int kBootReportReads = 4;
// How long a report waits for its turn before it is sent away with 503.
inline constexpr std::chrono::seconds kBootReportReadWait{30};
// How long a boot report's body may take in all: 2 MiB at 7 KiB a second; a boot
// client on the network sends one in well under a second.
inline constexpr std::chrono::minutes kBootReportBodyTime{5};

struct Activity {
  // `reserve`: the free space the writers of client data leave on the volume.
  // Events and client logs read it beside the boot-report bodies still arriving.
  Activity(const std::string& dataDir, uint64_t reserve, clientLogLimits logLimits,
           uint64_t reportSpoolPerCode = kReportSpoolPerCode)
      : reportBodies(reserve, reportSpoolPerCode),
        events(core::JoinPath(dataDir, "events.ndjson"), reserve, reportBodies.recordSpace()),
        assignments(core::JoinPath(dataDir, "assignments.json")),
        webhooks(dataDir),
        bootReports(core::JoinPath(dataDir, "bootreports"), [] { return core::Time::Now(); }),
        clientLogs(core::JoinPath(dataDir, "clientlogs"), withSpace(std::move(logLimits), reportBodies.recordSpace())),
        clientDataReserve(reserve) {}

  // Boot-report bodies on their way in: declared before the writers that count them.
  reportSpool reportBodies;
  LiveOps liveOps;
  ImageOpLocks imageOps;
  WakeTarget wakeTarget;
  eventLog events;
  assignmentStore assignments;
  Webhooks webhooks;
  bootreportstore::Store bootReports;
  std::counting_semaphore<kBootReportReads> bootReportReads{kBootReportReads};
  clientLogStore clientLogs;
  const uint64_t clientDataReserve;
  // Events, boot reports and client logs refused for want of free space.
  refusalLog clientDataRefusals;

 private:
  static clientLogLimits withSpace(clientLogLimits l, platform::VolumeSpaceFunc space) {
    l.space = std::move(space);
    return l;
  }
};

}  // namespace corvane::server
