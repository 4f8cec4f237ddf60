#pragma once
// The activity area's state in the server: the registry of live operations with
// the deployment progress, the per-image operation locks, where Wake-on-LAN
// packets go, the event log and the machine assignments.

#include <string>

#include "internal/core/files.h"
#include "internal/server/activity/assignments.h"
#include "internal/server/activity/events.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/activity/wake.h"

namespace corvane::server {

struct Activity {
  explicit Activity(const std::string& dataDir)
      : events(core::JoinPath(dataDir, "events.ndjson")), assignments(core::JoinPath(dataDir, "assignments.json")) {}

  LiveOps liveOps;
  ImageOpLocks imageOps;
  WakeTarget wakeTarget;
  eventLog events;
  assignmentStore assignments;
};

}  // namespace corvane::server
