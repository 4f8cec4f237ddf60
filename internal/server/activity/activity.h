#pragma once
// The activity area's state in the server: the registry of live operations with
// the deployment progress, the per-image operation locks, where Wake-on-LAN
// packets go, the event log, the machine assignments and the outgoing webhooks.

#include <string>

#include "internal/core/files.h"
#include "internal/server/activity/assignments.h"
#include "internal/server/activity/events.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/activity/wake.h"
#include "internal/server/activity/webhook.h"

namespace corvane::server {

struct Activity {
  explicit Activity(const std::string& dataDir)
      : events(core::JoinPath(dataDir, "events.ndjson")),
        assignments(core::JoinPath(dataDir, "assignments.json")),
        webhooks(dataDir) {}

  LiveOps liveOps;
  ImageOpLocks imageOps;
  WakeTarget wakeTarget;
  eventLog events;
  assignmentStore assignments;
  Webhooks webhooks;
};

}  // namespace corvane::server
