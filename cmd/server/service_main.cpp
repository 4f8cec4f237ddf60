/*
 * Turns control requests and the end of serving into status reports and an exit code, all in one
 * loop on the calling thread. The serving task only stores its error under a mutex and wakes the
 * request queue; the loop then does the reporting and the teardown.
 */
#include "cmd/server/service_main.h"

#include <memory>
#include <mutex>
#include <optional>

namespace corvane::cli {

namespace {

platform::ServiceStatus status(uint32_t state, uint32_t accepts = 0) {
  platform::ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

}  // namespace

platform::ServiceExit executeService(serviceWork& work, platform::ChangeRequests& requests,
                                     const platform::StatusReporter& report) {
  report(status(platform::kServiceStartPending));
  // A wait for the data folder can outlast the manager's wait hint: each report
  // advances the checkpoint, so a controller sees the start is under way.
  auto built = work.build([&report] { report(status(platform::kServiceStartPending)); });
  if (!built) {
    work.log("service start failed: " + built.error());
    return {true, 1};
  }
  work.log("Kelm serving on " + built->addr + " (store: " + built->storePath + ", fingerprint: " +
           built->fingerprint + ")");

  // The one-place queue of the serving task's end.
  struct servingEnd {
    std::mutex mu;
    std::optional<std::string> err;
  };
  auto end = std::make_shared<servingEnd>();
  // The callback shares ownership of the slot but only borrows requests, which must outlive
  // serving; both exits wait for the serving task first.
  work.serve([end, &requests](const std::string& err) {
    {
      std::lock_guard lk(end->mu);
      // The first error is kept; later ones are dropped.
      if (!end->err) end->err = err;
    }
    requests.wake();
  });
  report(status(platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown));

  while (true) {
    auto req = requests.next();
    if (!req) {
      std::optional<std::string> err;
      {
        std::lock_guard lk(end->mu);
        err = end->err;
      }
      // An empty result is only a wake-up; without a stored error the loop waits again.
      if (!err) continue;
      work.log("http server exited: " + *err);
      report(status(platform::kServiceStopPending));
      // Serving must have ended before close() takes the server down.
      work.join();
      work.close();
      return {false, 2};
    }
    switch (req->cmd) {
      case platform::kControlInterrogate:
        report(req->current);
        break;
      case platform::kControlStop:
      case platform::kControlShutdown:
        report(status(platform::kServiceStopPending));
        work.shutdown(std::chrono::seconds(10));
        work.close();
        work.log("Kelm stopped");
        return {false, 0};
      default:
        break;
    }
  }
}

}  // namespace corvane::cli
