#pragma once
// The service main of corvane-server: the states it reports, the controls it
// follows and its exit codes, around the work of building and serving, which the
// caller gives. Plain standard C++, shared by the Windows build.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "internal/platform/service_manager.h"

namespace corvane::cli {

// What the service runs.
class serviceWork {
 public:
  struct built {
    std::string addr;         // the listen address
    std::string storePath;    // the current image store's root folder
    std::string fingerprint;  // the TLS fingerprint
  };
  virtual ~serviceWork() = default;
  // Builds the server; the error's text when it cannot be built. `starting` is
  // called now and then while the build waits (for the data folder), so that the
  // service can tell its manager it is still on its way.
  virtual std::expected<built, std::string> build(const std::function<void()>& starting) = 0;
  // Starts serving in a task of its own; `ended` gets the error's text when serving ends.
  virtual void serve(std::function<void(const std::string&)> ended) = 0;
  // Shuts serving down gracefully within `limit` and waits for the serving task.
  virtual void shutdown(std::chrono::milliseconds limit) = 0;
  // Waits for a serving task that has ended by itself.
  virtual void join() = 0;
  // Takes the built server down once serving has ended: its tasks end and it lets
  // go of the data folder.
  virtual void close() = 0;
  virtual void log(const std::string& line) = 0;
};

// Start pending (again, with the next checkpoint, each time the build says it is
// still starting), build (failure: exit code 1, service-specific), running with stop
// and shutdown accepted, then until serving ends (exit code 2) or a stop or
// shutdown arrives (stop pending, graceful shutdown within 10 s, exit code 0);
// an interrogation reports the status it carries. The server is taken down before
// this returns, so once the service reports stopped a new start finds the data
// folder free.
platform::ServiceExit executeService(serviceWork& work, platform::ChangeRequests& requests,
                                     const platform::StatusReporter& report);

}  // namespace corvane::cli
