/*
 * Checks installing, starting, stopping, removing and waiting for the Corvane service against a
 * fake service manager. The service tests put services, states and faults into a fakeManager, pass
 * its env() to the code under test, then compare the recorded calls, the summed waits in slept and
 * the final state. The order of calls matters as much as the result, since it shows which path was
 * taken. The first test needs no manager and checks only the quoting of the command line.
 */
#include "cmd/server/service_control.h"

#include <gtest/gtest.h>

#include "cmd/server/fake_services_test.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/cmdline_cases.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using testing::fakeManager;
using testing::kAccessDenied;

// The path has a space on purpose: without quotes a command line would be split there.
const std::string kProgram = "C:\\Program Files\\Corvane\\corvane-server.exe";

TEST(BuildBinaryPath, EveryArgumentReadsBack) {
  // The data folder has a space and ends in a backslash. Inside quotes that backslash would escape
  // the closing quote unless it is doubled, and the following arguments would run into this one.
  std::vector<std::string> args = {"-data", "C:\\Kelm data\\", "-addr", ":8967", "-name"};
  for (const auto& hostile : platform::HostileArguments()) {
    std::vector<std::string> a = args;
    a.push_back(hostile);
    std::vector<std::string> want = {kProgram};
    want.insert(want.end(), a.begin(), a.end());
    // Splitting must give back the program and the arguments exactly, so quoting and splitting are
    // checked as a pair. The hostile value comes last, after ordinary arguments it could disturb.
    EXPECT_EQ(platform::SplitWindowsCommandLine(buildBinaryPath(kProgram, a)), want) << hostile;
  }
  // A name that tries to add a flag stays one argument.
  EXPECT_EQ(buildBinaryPath(kProgram, {"-name", "lab\" -store \"X"}),
            "\"" + kProgram + "\" \"-name\" \"lab\\\" -store \\\"X\"");
}

TEST(InstallService, CreatesWithTheSettingsAndStarts) {
  fakeManager m;
  ASSERT_TRUE(installCorvaneService(m.env(), kProgram, {"-data", "C:\\d", "-addr", ":8967"}));
  // The service is not there yet, so the failed open leads to create; no config or update call is
  // made on this path.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"connect", "open", "create", "start"}));
  const auto& s = m.services.at("Corvane");
  EXPECT_EQ(s.cfg.displayName, "Corvane Kelm");
  EXPECT_EQ(s.cfg.description, "Corvane central image server (capture, store, and deploy Windows images).");
  EXPECT_EQ(s.cfg.startType, platform::kStartAutomatic);
  EXPECT_TRUE(s.cfg.delayedAutoStart);
  EXPECT_EQ(s.cfg.serviceType, platform::kServiceWin32OwnProcess);
  EXPECT_EQ(s.cfg.errorControl, 0u);
  EXPECT_EQ(s.cfg.account, "");
  EXPECT_TRUE(s.cfg.dependencies.empty());
  EXPECT_EQ(s.cfg.binaryPathName, buildBinaryPath(kProgram, {"-data", "C:\\d", "-addr", ":8967"}));
  EXPECT_EQ(s.st.state, platform::kServiceRunning);
}

// An update replaces the display name, start type and command line but keeps the account, error
// control and dependencies found in the old configuration. These three therefore start with values
// that a fresh install would not give.
TEST(InstallService, UpdatesAnExistingServiceAndRestartsIt) {
  fakeManager m;
  auto& s = m.services["Corvane"];
  s.cfg.displayName = "old";
  s.cfg.account = "NT AUTHORITY\\LocalService";
  s.cfg.errorControl = 1;
  s.cfg.dependencies = {"Tcpip"};
  s.cfg.startType = platform::kStartManual;
  s.st.state = platform::kServiceRunning;
  s.st.accepts = platform::kAcceptStop;
  // The fake reaches stopped on the fourth query after the stop, which fixes both the call list
  // and the time slept below.
  s.queriesUntilStopped = 4;
  ASSERT_TRUE(installCorvaneService(m.env(), kProgram, {"-data", "C:\\new"}));
  EXPECT_EQ(s.cfg.displayName, "Corvane Kelm");
  EXPECT_EQ(s.cfg.startType, platform::kStartAutomatic);
  EXPECT_TRUE(s.cfg.delayedAutoStart);
  EXPECT_EQ(s.cfg.binaryPathName, buildBinaryPath(kProgram, {"-data", "C:\\new"}));
  EXPECT_EQ(s.cfg.account, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(s.cfg.errorControl, 1u);
  EXPECT_EQ(s.cfg.dependencies, std::vector<std::string>{"Tcpip"});
  // Stop, four queries 300 ms apart until stopped, then start.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"connect", "open", "config", "update", "query", "control", "query",
                                               "query", "query", "query", "start"}));
  // Four waits of 300 ms, one for each query after the stop; the query before it costs no wait.
  EXPECT_EQ(m.slept, 1200ms);
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.st.state, platform::kServiceRunning);
}

TEST(InstallService, RestartGivesUpWaitingAfterTwentySeconds) {
  fakeManager m;
  auto& s = m.services["Corvane"];
  s.st.state = platform::kServiceRunning;
  // At 300 ms a query this would take 300 s, far more than the 20 s the restart is willing to
  // wait.
  s.queriesUntilStopped = 1000;
  auto st = installCorvaneService(m.env(), kProgram, {});
  ASSERT_FALSE(st);
  // Running out of time is not reported as such: the start is tried anyway, and its refusal is the
  // error the caller sees.
  EXPECT_EQ(st.error().message, "An instance of the service is already running.");
  // The first multiple of 300 ms past the limit is 67 * 300 = 20100 ms, which lies inside these
  // bounds.
  EXPECT_GE(m.slept, 20000ms);
  EXPECT_LT(m.slept, 20300ms + 300ms);
}

// Each row makes one manager step fail and expects its error to end the install. Only a failed
// connect gets a prefix; the other messages pass through as they are.
TEST(InstallService, Failures) {
  struct Case {
    std::string fault;
    bool exists;
    std::string message;
  };
  const Case cases[] = {
      {"connect", false, "connect to service manager (run elevated): Access is denied."},
      {"create", false, "Access is denied."},
      {"start", false, "Access is denied."},
      {"config", true, "Access is denied."},
      {"update", true, "Access is denied."},
      {"start", true, "Access is denied."},
  };
  for (const auto& c : cases) {
    fakeManager m;
    // Naming the key is enough to create a default service, which sends the install down the
    // update path.
    if (c.exists) m.services["Corvane"];
    m.faults[c.fault] = kAccessDenied;
    auto st = installCorvaneService(m.env(), kProgram, {});
    ASSERT_FALSE(st) << c.fault;
    EXPECT_EQ(st.error().message, c.message) << c.fault;
    // The code survives even where the message was given a prefix, so callers can test it instead
    // of the text.
    EXPECT_EQ(st.error().code, platform::kErrAccessDenied) << c.fault;
  }
  // This manager has no faults, so the refusals that follow come from the checks on the program
  // path and arguments, and its call list must stay empty.
  fakeManager m;
  EXPECT_EQ(installCorvaneService(m.env(), "/odd\"path/corvane-server", {}).error().message,
            "program path holds a double quote: /odd\"path/corvane-server");
  // The manager would expand %NAME%: refused before it is contacted.
  EXPECT_EQ(installCorvaneService(m.env(), kProgram, {"-name", "lab %USERNAME%"}).error().message,
            "\"lab %USERNAME%\" holds two \"%\": the service manager would read %NAME% in it as an environment "
            "variable");
  EXPECT_EQ(installCorvaneService(m.env(), "C:\\%ProgramFiles%\\corvane-server.exe", {}).error().message,
            "\"C:\\%ProgramFiles%\\corvane-server.exe\" holds two \"%\": the service manager would read %NAME% in "
            "it as an environment variable");
  EXPECT_TRUE(m.calls.empty());
  // One percent sign cannot enclose a name, so this argument is accepted.
  ASSERT_TRUE(installCorvaneService(m.env(), kProgram, {"-name", "Lab 100%"}));
}

TEST(ControlService, StartStopUninstall) {
  fakeManager m;
  for (const char* cmd : {"start", "stop"}) {
    auto st = controlService(m.env(), cmd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "service \"Corvane\" is not installed") << cmd;
  }
  EXPECT_EQ(uninstallService(m.env()).error().message, "service \"Corvane\" is not installed");
  m.faults["connect"] = kAccessDenied;
  EXPECT_EQ(controlService(m.env(), "start").error().message,
            "connect to service manager (run elevated): Access is denied.");
  // Faults stay set until cleared; a leftover one would make the following start fail at connect.
  m.faults.clear();

  m.services["Corvane"];
  ASSERT_TRUE(controlService(m.env(), "start"));
  EXPECT_EQ(m.services["Corvane"].st.state, platform::kServiceRunning);
  EXPECT_EQ(controlService(m.env(), "start").error().message, "An instance of the service is already running.");
  // A stop that needs three queries to finish leaves the service pending, which shows that the
  // command returns without polling.
  m.services["Corvane"].queriesUntilStopped = 3;
  ASSERT_TRUE(controlService(m.env(), "stop"));
  // It does not wait.
  EXPECT_EQ(m.services["Corvane"].st.state, platform::kServiceStopPending);
  EXPECT_EQ(m.slept, 0ms);

  // Uninstall ignores a refused stop and deletes.
  m.services["Corvane"].st.state = platform::kServiceStopped;
  // Drops the calls recorded so far, so that the list below holds those of the uninstall alone.
  m.calls.clear();
  ASSERT_TRUE(uninstallService(m.env()));
  // No query stands between control and delete: uninstall does not wait for the service to stop.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"connect", "open", "control", "delete"}));
  EXPECT_FALSE(m.services.count("Corvane"));
}

// The wait queries first and sends a stop only if the service is neither stopped nor already
// stopping.
TEST(ServiceWaits, StopAndWait) {
  struct Case {
    uint32_t state;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {platform::kServiceStopped, {"connect", "open", "query"}},
      {platform::kServiceRunning, {"connect", "open", "query", "control", "query", "query"}},
      // A stop under way is not sent again.
      {platform::kServiceStopPending, {"connect", "open", "query", "query"}},
  };
  for (const auto& c : cases) {
    fakeManager m;
    auto& s = m.services["Corvane"];
    s.st.state = c.state;
    // For a stopping service the first query already counts as one of the two, so two are
    // recorded. For a running one it comes before the stop, so three are.
    s.queriesUntilStopped = 2;
    ASSERT_TRUE(stopCorvaneServiceAndWait(m.env())) << c.state;
    EXPECT_EQ(m.calls, c.calls) << c.state;
    EXPECT_EQ(s.st.state, platform::kServiceStopped);
  }
  fakeManager m;
  EXPECT_EQ(stopCorvaneServiceAndWait(m.env()).error().message, "service \"Corvane\" is not installed");
  m.faults["connect"] = kAccessDenied;
  EXPECT_EQ(stopCorvaneServiceAndWait(m.env()).error().message,
            "connect to Windows services (run as administrator): Access is denied.");
}

// A start is sent only when the service is stopped, at once or after a pending stop has finished.
// A start already under way is just waited for.
TEST(ServiceWaits, StartAndWait) {
  struct Case {
    uint32_t state;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {platform::kServiceRunning, {"connect", "open", "query"}},
      {platform::kServiceStopped, {"connect", "open", "query", "start", "query", "query"}},
      {platform::kServiceStartPending, {"connect", "open", "query", "query"}},
      // Waits for the stop, then starts.
      {platform::kServiceStopPending, {"connect", "open", "query", "query", "start", "query", "query"}},
  };
  for (const auto& c : cases) {
    fakeManager m;
    auto& s = m.services["Corvane"];
    s.st.state = c.state;
    s.queriesUntilStopped = 2;
    // In the stop pending row two queries see the stop through, then the start is sent, and two
    // more reach running.
    s.queriesUntilRunning = 2;
    ASSERT_TRUE(startCorvaneServiceAndWait(m.env())) << c.state;
    EXPECT_EQ(m.calls, c.calls) << c.state;
    EXPECT_EQ(s.st.state, platform::kServiceRunning);
  }
}

TEST(ServiceWaits, TimeOutAndQueryFailure) {
  fakeManager m;
  auto& s = m.services["Corvane"];
  s.st.state = platform::kServiceRunning;
  // At 250 ms a query this is 25000 s, so the 30 s limit always comes first: 30 s / 250 ms = 120
  // waits.
  s.queriesUntilStopped = 100000;
  auto st = stopCorvaneServiceAndWait(m.env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "timed out waiting for service state 1 (last state 3)");
  // Polled every 250 ms for 30 s.
  EXPECT_EQ(m.slept, 30000ms);

  m.faults["query"] = kAccessDenied;
  auto svc = m.env().connect(false).value()->open("Corvane").value();
  // The timeout above left 30 s here; the reset lets the last check show that a failing query ends
  // the wait before any sleep.
  m.slept = 0ms;
  EXPECT_EQ(waitForServiceState(m.env(), *svc, 1, 30s).error().message, "Access is denied.");
  EXPECT_EQ(m.slept, 0ms);
}

TEST(ServiceWaits, APendingServiceIsWaitedForWhileItsCheckpointAdvances) {
  // Pending for 200 queries of 250 ms (50 s, past the 30 s limit).
  struct Case {
    const char* name;
    // Queries between two checkpoint advances: 4 * 250 ms = 1 s and 140 * 250 ms = 35 s, while 0
    // means it does not advance.
    int perCheckPoint;
    bool started;
  };
  const Case cases[] = {
      {"a checkpoint every second", 4, true},
      // Less often than the limit: the start is given up.
      {"a checkpoint every 35 s", 140, false},
      {"no checkpoint", 0, false},
  };
  for (const auto& c : cases) {
    fakeManager m;
    auto& s = m.services["Corvane"];
    s.queriesUntilRunning = 200;
    s.queriesPerCheckPoint = c.perCheckPoint;
    // The first row succeeds after 50 s only because an advancing checkpoint extends the 30 s
    // limit. In the second the limit passes 5 s before the first advance.
    auto st = startCorvaneServiceAndWait(m.env());
    EXPECT_EQ(bool(st), c.started) << c.name;
    if (c.started) {
      EXPECT_EQ(s.st.state, platform::kServiceRunning) << c.name;
    } else {
      // State 4 is running and 2 is start pending: the start was accepted but never completed.
      EXPECT_EQ(st.error().message, "timed out waiting for service state 4 (last state 2)") << c.name;
    }
  }
}

// No value stands both for a service that is not installed and for a manager that cannot be
// reached, so a caller cannot tell the two apart.
TEST(ServiceState, ForTheAdminReset) {
  fakeManager m;
  EXPECT_EQ(corvaneServiceState(m.env()), std::nullopt);
  m.services["Corvane"].st.state = platform::kServiceRunning;
  EXPECT_EQ(corvaneServiceState(m.env()), platform::kServiceRunning);
  m.faults["connect"] = kAccessDenied;
  EXPECT_EQ(corvaneServiceState(m.env()), std::nullopt);
}

}  // namespace
}  // namespace corvane::cli
