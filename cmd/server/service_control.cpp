/*
 * Carries out the work on the one service named by kServiceName through the ServiceManager
 * interface. Each operation makes its own connection, opens the service and drops both when it
 * returns; restartService and waitForServiceState instead work on a service their caller holds
 * open. Install, uninstall and plain start or stop return without waiting for the final state,
 * while the two AndWait functions poll until it is reached. Time and sleep come from
 * serviceControlEnv, so the waits can run on a test's clock.
 */
#include "cmd/server/service_control.h"

#include <thread>

#include "internal/platform/cmdline.h"

namespace corvane::cli {

namespace {

using namespace std::chrono_literals;
using platform::ServiceFail;

void sleepFor(const serviceControlEnv& env, std::chrono::milliseconds d) {
  if (env.sleep) {
    env.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::chrono::steady_clock::time_point now(const serviceControlEnv& env) {
  return env.now ? env.now() : std::chrono::steady_clock::now();
}

std::string quotedName() { return std::string("\"") + kServiceName + "\""; }

// Code 0 marks a text of this program rather than a system error, the same distinction
// connectFailure makes.
platform::ServiceError notInstalled() { return {0, "service " + quotedName() + " is not installed"}; }

// Members are destroyed in reverse order, so the service is released before the manager it came
// from. Keep the manager first.
struct opened {
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<platform::Service> service;
};

// A failed connection: the system's refusal with what to do about it; a text of this
// program's own (no manager here at all) says it whole.
platform::ServiceError connectFailure(const platform::ServiceError& e, const std::string& prefix) {
  return e.code == 0 ? e : e.wrapped(prefix);
}

// Connects and opens the service, with the texts of `connectPrefix` and "not installed".
platform::ServiceResult<opened> openCorvane(const serviceControlEnv& env, const std::string& connectPrefix,
                                            bool readOnly = false) {
  auto m = env.connect(readOnly);
  if (!m) return ServiceFail(connectFailure(m.error(), connectPrefix));
  auto s = (*m)->open(kServiceName);
  if (!s) return ServiceFail(notInstalled());
  return opened{std::move(*m), std::move(*s)};
}

// The first of the program and its arguments that holds two percent signs, which
// could form %NAME%; none when there is none.
const std::string* expandable(const std::string& program, const std::vector<std::string>& args) {
  // The second search runs only after a first hit, because npos + 1 would wrap to 0. "50%" passes,
  // "%TEMP%" is caught, and so is "5% to 10%", since the text between the signs could name a
  // variable.
  auto two = [](const std::string& s) {
    auto first = s.find('%');
    return first != std::string::npos && s.find('%', first + 1) != std::string::npos;
  };
  // The result points into the caller's program or args and is valid as long as they are.
  if (two(program)) return &program;
  for (const auto& a : args) {
    if (two(a)) return &a;
  }
  return nullptr;
}

// The first prefix serves install, uninstall and plain start or stop, the second the two waiting
// functions behind reset-admin.
const std::string kConnectElevated = "connect to service manager (run elevated)";
const std::string kConnectAdministrator = "connect to Windows services (run as administrator)";

}  // namespace

std::string buildBinaryPath(const std::string& program, const std::vector<std::string>& args) {
  return platform::JoinWindowsCommandLine(program, args);
}

platform::ServiceConfig serviceSettings(const std::string& program, const std::vector<std::string>& args) {
  platform::ServiceConfig c;
  c.displayName = kServiceDisplayName;
  c.description = kServiceDescription;
  c.startType = platform::kStartAutomatic;
  // Windows starts a delayed service some time after the other automatic ones, so it need not be
  // up right after boot.
  c.delayedAutoStart = true;
  c.serviceType = platform::kServiceWin32OwnProcess;
  c.errorControl = platform::kErrorControlIgnore;
  c.binaryPathName = buildBinaryPath(program, args);
  return c;
}

// Both text checks come before the connection, so a refused command line leaves an installed
// service unchanged and still running.
svcStatus installCorvaneService(const serviceControlEnv& env, const std::string& program,
                                const std::vector<std::string>& args) {
  // The program's name is read up to the next double quote.
  if (program.find('"') != std::string::npos) {
    return ServiceFail(0, "program path holds a double quote: " + program);
  }
  // The manager replaces %NAME% in the command line by the environment variable
  // NAME when it starts the service; no quoting prevents that.
  if (const std::string* v = expandable(program, args)) {
    return ServiceFail(0, "\"" + *v + "\" holds two \"%\": the service manager would read %NAME% in it as an "
                          "environment variable");
  }
  platform::ServiceConfig settings = serviceSettings(program, args);
  auto m = env.connect(false);
  if (!m) return ServiceFail(connectFailure(m.error(), kConnectElevated));
  auto existing = (*m)->open(kServiceName);
  if (!existing) {
    auto created = (*m)->create(kServiceName, settings);
    if (!created) return ServiceFail(created.error());
    // If this start fails, the error is returned but the service stays created, and the next
    // install takes the update path below.
    return (*created)->start();
  }
  platform::Service& s = **existing;
  // The present settings are read and then changed in place, so those not assigned below, such as
  // the service type and error control, keep their values.
  auto cfg = s.config();
  if (!cfg) return ServiceFail(cfg.error());
  cfg->displayName = settings.displayName;
  cfg->description = settings.description;
  cfg->startType = settings.startType;
  cfg->delayedAutoStart = settings.delayedAutoStart;
  // Replaces the whole command line, so arguments of an earlier install that are not given again
  // are gone.
  cfg->binaryPathName = settings.binaryPathName;
  // Must come before the restart, because the manager reads the command line when it starts the
  // service.
  if (auto st = s.updateConfig(*cfg); !st) return st;
  return restartService(env, s);
}

svcStatus uninstallService(const serviceControlEnv& env) {
  auto o = openCorvane(env, kConnectElevated);
  if (!o) return ServiceFail(o.error());
  (void)o->service->control(platform::kControlStop);
  // Reached whether or not the stop was accepted: a service that is already stopped refuses the
  // control and must still be removable.
  return o->service->remove();
}

svcStatus controlService(const serviceControlEnv& env, const std::string& command) {
  auto o = openCorvane(env, kConnectElevated);
  if (!o) return ServiceFail(o.error());
  if (command == "start") return o->service->start();
  auto st = o->service->control(platform::kControlStop);
  if (!st) return ServiceFail(st.error());
  return {};
}

svcStatus restartService(const serviceControlEnv& env, platform::Service& service) {
  auto st = service.query();
  // Waits only for a stop that was accepted. If the query or the control fails, the start below is
  // tried directly and its result tells the caller what is wrong.
  if (st && st->state != platform::kServiceStopped && service.control(platform::kControlStop)) {
    auto accepted = now(env);
    while (now(env) - accepted < 20s) {
      sleepFor(env, 300ms);
      auto q = service.query();
      // A failed query ends the wait like a stopped service does. After 20 s, about 67 polls of
      // 300 ms, the start is tried even if the service has not stopped.
      if (!q || q->state == platform::kServiceStopped) break;
    }
  }
  return service.start();
}

svcStatus waitForServiceState(const serviceControlEnv& env, platform::Service& service, uint32_t wanted,
                              std::chrono::milliseconds limit) {
  // A pending service whose checkpoint advances is still on its way (a start may
  // wait for the data folder): the limit runs from its last progress.
  auto since = now(env);
  uint32_t last = 0, checkPoint = 0;
  // The first round has no earlier checkpoint to compare with, so a checkpoint that is already
  // above 0 does not count as progress.
  for (bool first = true;; first = false) {
    auto st = service.query();
    if (!st) return ServiceFail(st.error());
    bool pending = st->state == platform::kServiceStartPending || st->state == platform::kServiceStopPending;
    // With a limit of 30 s and a checkpoint that advances at 25 s, the wait may last until 55 s. A
    // change from one state to another does not extend it.
    if (!first && pending && st->state == last && st->checkPoint != checkPoint) since = now(env);
    last = st->state;
    checkPoint = st->checkPoint;
    // Tested before the time limit, so a state reached during the last sleep still counts, and
    // even a limit of 0 gets one query.
    if (last == wanted) return {};
    if (now(env) - since >= limit) break;
    sleepFor(env, 250ms);
  }
  return ServiceFail(0, "timed out waiting for service state " + std::to_string(wanted) + " (last state " +
                            std::to_string(last) + ")");
}

svcStatus stopCorvaneServiceAndWait(const serviceControlEnv& env) {
  auto o = openCorvane(env, kConnectAdministrator);
  if (!o) return ServiceFail(o.error());
  auto st = o->service->query();
  if (!st) return ServiceFail(st.error());
  if (st->state == platform::kServiceStopped) return {};
  // A service that is already stopping would refuse a second stop control, so that case goes
  // straight to the wait.
  if (st->state != platform::kServiceStopPending) {
    auto c = o->service->control(platform::kControlStop);
    if (!c) return ServiceFail(c.error());
  }
  return waitForServiceState(env, *o->service, platform::kServiceStopped, 30s);
}

svcStatus startCorvaneServiceAndWait(const serviceControlEnv& env) {
  auto o = openCorvane(env, kConnectAdministrator);
  if (!o) return ServiceFail(o.error());
  auto st = o->service->query();
  if (!st) return ServiceFail(st.error());
  uint32_t state = st->state;
  if (state == platform::kServiceRunning) return {};
  // A stopping service cannot be started yet, so its end is awaited first. This wait and the one
  // for the running state have 30 s each.
  if (state == platform::kServiceStopPending) {
    if (auto w = waitForServiceState(env, *o->service, platform::kServiceStopped, 30s); !w) return w;
    state = platform::kServiceStopped;
  }
  // A start that is already under way is not repeated, because the manager would refuse it; its
  // outcome is awaited instead.
  if (state != platform::kServiceStartPending) {
    if (auto s = o->service->start(); !s) return s;
  }
  return waitForServiceState(env, *o->service, platform::kServiceRunning, 30s);
}

std::optional<uint32_t> corvaneServiceState(const serviceControlEnv& env) {
  // Asking for the state needs no right to change the service, so the connection is opened
  // read-only. The connect text never shows, as the error is dropped.
  auto o = openCorvane(env, kConnectElevated, /*readOnly=*/true);
  if (!o) return std::nullopt;
  auto st = o->service->query();
  if (!st) return std::nullopt;
  return st->state;
}

}  // namespace corvane::cli
