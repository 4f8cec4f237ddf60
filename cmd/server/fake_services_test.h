/*
 * Plays the Windows service manager in memory, so that service commands can be tested without
 * installing anything or waiting in real time. A test fills the table and the faults, passes env()
 * to the code under test, then looks at the recorded calls and the table. Connections and handles
 * hold no state of their own beyond a name: they work on the one fakeManager, which therefore has
 * to outlive them and the env. Pending states move on by queries, not by the clock.
 */
#pragma once
// An in-memory service manager for the sub-commands' tests: one table of services,
// errors put in per operation, a stop that takes a number of queries to finish, and
// a clock that the waits advance.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/service_control.h"

namespace corvane::cli::testing {

// One table entry. Without further settings it is stopped, and starts and stops take effect at
// once.
struct fakeService {
  platform::ServiceConfig cfg;
  platform::ServiceStatus st{platform::kServiceStopped};
  // With 2, the stop itself reports stop pending, the first query still does, and the second
  // reports stopped. The count is used up, so a test sets it again for another slow stop.
  int queriesUntilStopped = 0;   // after a stop: stop pending for this many queries
  int queriesUntilRunning = 0;   // after a start: start pending for this many queries
  int queriesPerCheckPoint = 0;  // while pending: the checkpoint advances every this many queries (0: never)
  bool deletePending = false;
  // Counts accepted starts; a start refused by a fault or because the service is not stopped
  // leaves it alone.
  int starts = 0;
  // Counts queries that end in a pending state, while queriesPerCheckPoint is above 0. It is not
  // reset between a start and a later stop.
  int pendingQueries = 0;
};

struct fakeManager {
  std::map<std::string, fakeService> services;
  // Operation name ("connect", "open", "create", "config", "update", "start",
  // "control", "query", "delete") to the error it fails with.
  std::map<std::string, platform::ServiceError> faults;
  // Failed operations are listed too, since the name is added before the fault is looked up.
  std::vector<std::string> calls;  // every operation, in order
  std::chrono::steady_clock::time_point clock{};
  // The sum of all sleeps; the clock moves by the same amounts, so a wait with a time limit runs
  // out without real delay.
  std::chrono::milliseconds slept{0};

  serviceControlEnv env();
};

class fakeHandle final : public platform::Service {
 public:
  fakeHandle(fakeManager& m, std::string name) : m_(m), name_(std::move(name)) {}

  platform::ServiceResult<platform::ServiceConfig> config() override {
    if (auto f = fault("config")) return *f;
    return svc().cfg;
  }
  platform::ServiceStatusOr updateConfig(const platform::ServiceConfig& cfg) override {
    if (auto f = fault("update")) return *f;
    auto& s = svc();
    // Copies just these five fields; whatever else the stored configuration holds stays as
    // create() set it.
    s.cfg.displayName = cfg.displayName;
    s.cfg.description = cfg.description;
    s.cfg.startType = cfg.startType;
    s.cfg.delayedAutoStart = cfg.delayedAutoStart;
    s.cfg.binaryPathName = cfg.binaryPathName;
    return {};
  }
  platform::ServiceStatusOr start() override {
    if (auto f = fault("start")) return *f;
    auto& s = svc();
    // A pending start or stop counts as running here, so a caller has to wait for the stopped
    // state before it starts the service again.
    if (s.st.state != platform::kServiceStopped) {
      return platform::ServiceFail(platform::kErrServiceAlreadyRunning, "An instance of the service is already running.");
    }
    ++s.starts;
    s.st.state = s.queriesUntilRunning > 0 ? platform::kServiceStartPending : platform::kServiceRunning;
    s.st.accepts = platform::kAcceptStop | platform::kAcceptShutdown;
    return {};
  }
  platform::ServiceResult<platform::ServiceStatus> control(uint32_t code) override {
    if (auto f = fault("control")) return *f;
    auto& s = svc();
    if (s.st.state == platform::kServiceStopped) {
      return platform::ServiceFail(platform::kErrServiceNotActive, "The service has not been started.");
    }
    // Other control codes change nothing and return the present status.
    if (code == platform::kControlStop) {
      s.st.state = s.queriesUntilStopped > 0 ? platform::kServiceStopPending : platform::kServiceStopped;
    }
    return s.st;
  }
  platform::ServiceResult<platform::ServiceStatus> query() override {
    if (auto f = fault("query")) return *f;
    auto& s = svc();
    // The count drops before the test, so 0 and 1 both finish on the first query. The && keeps the
    // count untouched in other states.
    if (s.st.state == platform::kServiceStopPending && --s.queriesUntilStopped <= 0) {
      s.st.state = platform::kServiceStopped;
    }
    if (s.st.state == platform::kServiceStartPending && --s.queriesUntilRunning <= 0) {
      s.st.state = platform::kServiceRunning;
    }
    bool pending = s.st.state == platform::kServiceStartPending || s.st.state == platform::kServiceStopPending;
    // With queriesPerCheckPoint at 3, the third and sixth pending queries raise the checkpoint.
    // The query that completes a change is no longer pending and does not count.
    if (pending && s.queriesPerCheckPoint > 0 && ++s.pendingQueries % s.queriesPerCheckPoint == 0) ++s.st.checkPoint;
    return s.st;
  }
  platform::ServiceStatusOr remove() override {
    if (auto f = fault("delete")) return *f;
    svc().deletePending = true;
    // A stopped service leaves the table at once; one in another state stays, marked
    // deletePending.
    if (svc().st.state == platform::kServiceStopped) m_.services.erase(name_);
    return {};
  }

 private:
  // Throws std::out_of_range once the entry is gone, so a handle is of no use after it removed a
  // stopped service.
  fakeService& svc() { return m_.services.at(name_); }
  // Records the operation and returns its error if one is set. Each operation calls this first, so
  // a fault leaves the service unchanged. The fault stays in force until the test erases it.
  std::optional<std::unexpected<platform::ServiceError>> fault(const std::string& op) {
    m_.calls.push_back(op);
    auto it = m_.faults.find(op);
    if (it == m_.faults.end()) return std::nullopt;
    return platform::ServiceFail(it->second);
  }
  fakeManager& m_;
  std::string name_;
};

class fakeConnection final : public platform::ServiceManager {
 public:
  explicit fakeConnection(fakeManager& m) : m_(m) {}
  platform::ServiceResult<std::unique_ptr<platform::Service>> open(const std::string& name) override {
    m_.calls.push_back("open");
    if (auto it = m_.faults.find("open"); it != m_.faults.end()) return platform::ServiceFail(it->second);
    if (!m_.services.count(name)) {
      return platform::ServiceFail(platform::kErrServiceDoesNotExist,
                                   "The specified service does not exist as an installed service.");
    }
    return std::unique_ptr<platform::Service>(new fakeHandle(m_, name));
  }
  platform::ServiceResult<std::unique_ptr<platform::Service>> create(const std::string& name,
                                                                     const platform::ServiceConfig& cfg) override {
    m_.calls.push_back("create");
    if (auto it = m_.faults.find("create"); it != m_.faults.end()) return platform::ServiceFail(it->second);
    // A new name starts out stopped; an existing entry gets the new configuration and keeps its
    // state.
    m_.services[name].cfg = cfg;
    return std::unique_ptr<platform::Service>(new fakeHandle(m_, name));
  }

 private:
  fakeManager& m_;
};

inline serviceControlEnv fakeManager::env() {
  serviceControlEnv e;
  // The lambdas hold the manager's address, so the manager must stay in place while the env is
  // used. The bool argument is ignored.
  e.connect = [this](bool) -> platform::ServiceResult<std::unique_ptr<platform::ServiceManager>> {
    calls.push_back("connect");
    if (auto it = faults.find("connect"); it != faults.end()) return platform::ServiceFail(it->second);
    return std::unique_ptr<platform::ServiceManager>(new fakeConnection(*this));
  };
  e.sleep = [this](std::chrono::milliseconds d) {
    slept += d;
    clock += d;
  };
  e.now = [this] { return clock; };
  return e;
}

inline const platform::ServiceError kAccessDenied{platform::kErrAccessDenied, "Access is denied."};

}  // namespace corvane::cli::testing
