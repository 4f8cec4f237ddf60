#pragma once
// Reaches the internals of a Server for its tests (a friend of Server).

#include <chrono>
#include <functional>

#include "internal/core/timefmt.h"
#include "internal/httpd/httpd.h"
#include "internal/server/activity/activity.h"
#include "internal/server/capture/captures.h"
#include "internal/server/server.h"

namespace corvane::server {

struct ServerTestAccess {
  static void setDiskFree(Server& s, DiskFreeFunc f) { s.capture_->setDiskFree(std::move(f)); }
  static void startJanitor(Server& s, std::chrono::nanoseconds interval, std::function<core::Time()> clock) {
    s.capture_->startJanitor(interval, std::move(clock));
  }
  static int64_t janitorPasses(Server& s) { return s.capture_->janitorPasses(); }
  static captureSessions& captures(Server& s) { return s.capture_->sessions(); }
  static std::counting_semaphore<kBootReportReads>& bootReportReads(Server& s) {
    return s.activity_->bootReportReads;
  }
  // `next` behind the data folder's guard alone.
  static httpd::Handler guardDataFolder(Server& s, httpd::Handler next) {
    return s.guardDataFolder(std::move(next));
  }
};

}  // namespace corvane::server
