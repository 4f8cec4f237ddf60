#pragma once
// The activity area's state in the server: the registry of live operations with
// the deployment progress, the per-image operation locks, and where Wake-on-LAN
// packets go.

#include "internal/server/activity/liveops.h"
#include "internal/server/activity/wake.h"

namespace corvane::server {

struct Activity {
  LiveOps liveOps;
  ImageOpLocks imageOps;
  WakeTarget wakeTarget;
};

}  // namespace corvane::server
