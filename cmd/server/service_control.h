#pragma once
// The Corvane service as the service manager keeps it: its settings, the command
// line of the installed service, and the sub-commands' work with the manager
// (install or update, uninstall, start, stop, and the waits of reset-admin).
// Plain standard C++ over internal/platform/service_manager.h, so that the Windows
// build runs the same code against the real Service Control Manager.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/service_manager.h"

namespace corvane::cli {

inline constexpr const char* kServiceName = "Corvane";
inline constexpr const char* kServiceDisplayName = "Corvane Kelm";
inline constexpr const char* kServiceDescription =
    "Corvane central image server (capture, store, and deploy Windows images).";

using svcStatus = platform::ServiceStatusOr;

// The service manager and the clock the operations use; tests put in their own.
struct serviceControlEnv {
  std::function<platform::ServiceResult<std::unique_ptr<platform::ServiceManager>>(bool readOnly)> connect =
      platform::ConnectServiceManager;
  std::function<void(std::chrono::milliseconds)> sleep;                // default: this thread sleeps
  std::function<std::chrono::steady_clock::time_point()> now;          // default: the steady clock
};

// The command line of the installed service: the program and then every argument
// enclosed in double quotes, so that the service reads back exactly these
// arguments, whatever blanks, quotes or backslashes they hold.
std::string buildBinaryPath(const std::string& program, const std::vector<std::string>& args);

// The settings `install` gives the service.
platform::ServiceConfig serviceSettings(const std::string& program, const std::vector<std::string>& args);

// Creates and starts the service, or updates an existing one and restarts it.
svcStatus installCorvaneService(const serviceControlEnv& env, const std::string& program,
                                const std::vector<std::string>& args);
// Sends the stop control (its result ignored) and deletes the service.
svcStatus uninstallService(const serviceControlEnv& env);
// "start" starts the service, anything else sends it the stop control; neither waits.
svcStatus controlService(const serviceControlEnv& env, const std::string& command);
// Stops a running service and waits up to 20 s for it, then starts it.
svcStatus restartService(const serviceControlEnv& env, platform::Service& service);
svcStatus stopCorvaneServiceAndWait(const serviceControlEnv& env);
svcStatus startCorvaneServiceAndWait(const serviceControlEnv& env);
// Polls every 250 ms until the service is in `wanted`, a query fails or `limit`
// passed since the service last made progress (a pending state's checkpoint advanced).
svcStatus waitForServiceState(const serviceControlEnv& env, platform::Service& service, uint32_t wanted,
                              std::chrono::milliseconds limit);
// The state of the installed service; none when it is not installed or the
// manager cannot be asked.
std::optional<uint32_t> corvaneServiceState(const serviceControlEnv& env);

}  // namespace corvane::cli
