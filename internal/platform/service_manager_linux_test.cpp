// The stand-in service manager: records, a real service process driven through
// start, controls and delete, exit codes, and the injected access failures.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/cmdline_cases.h"
#include "internal/platform/service_manager.h"
#include "tests/support/support.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ProcessGone;
using testsupport::WaitFor;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVANE_SERVICE_DIR", (root_ / "scm").c_str(), 1);
    ::unsetenv("CORVANE_SERVICE_FAULT");
    out_ = root_ / "out";
    ASSERT_TRUE(core::MkdirAll(out_, 0755));
    auto m = ConnectServiceManager();
    ASSERT_TRUE(m) << m.error().message;
    m_ = std::move(*m);
  }
  void TearDown() override {
    if (auto s = m_->open("Helper")) {
      if (auto st = (*s)->query(); st && st->processId != 0) ::kill(static_cast<pid_t>(st->processId), SIGKILL);
    }
    ::unsetenv("CORVANE_SERVICE_DIR");
    ::unsetenv("CORVANE_SERVICE_FAULT");
  }

  ServiceConfig helperConfig(const std::string& mode, const std::vector<std::string>& extra = {}) {
    ServiceConfig c;
    c.displayName = "Helper service";
    c.description = "a test";
    c.startType = kStartAutomatic;
    c.delayedAutoStart = true;
    std::vector<std::string> args = {out_, mode};
    args.insert(args.end(), extra.begin(), extra.end());
    c.binaryPathName = JoinWindowsCommandLine(CORVANE_STANDIN_HELPER, args);
    return c;
  }

  // Polls the state up to a generous limit.
  ServiceStatus waitState(Service& s, uint32_t wanted) {
    ServiceStatus last;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      auto st = s.query();
      EXPECT_TRUE(st) << st.error().message;
      if (!st) break;
      last = *st;
      if (last.state == wanted) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "state " << wanted << " not reached, last " << last.state;
    return last;
  }

  std::string read(const std::string& name) { return core::ReadFile(out_ + "/" + name).value_or(""); }

  testsupport::TempDir root_{"corvane-scm-"};
  std::string out_;
  std::unique_ptr<ServiceManager> m_;
};

TEST_F(StandInTest, RecordsCreateOpenUpdateDelete) {
  EXPECT_EQ(m_->open("Helper").error().code, kErrServiceDoesNotExist);
  ServiceConfig c = helperConfig("run");
  c.account = "NT AUTHORITY\\LocalService";
  c.errorControl = 1;
  auto s = m_->create("Helper", c);
  ASSERT_TRUE(s) << s.error().message;
  auto again = m_->create("Helper", c);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kErrServiceExists);
  EXPECT_EQ(again.error().message, "The specified service already exists.");

  // A second connection sees the record.
  auto other = ConnectServiceManager(true).value()->open("Helper");
  ASSERT_TRUE(other);
  auto read = (*other)->config().value();
  EXPECT_EQ(read.displayName, "Helper service");
  EXPECT_EQ(read.binaryPathName, c.binaryPathName);
  EXPECT_TRUE(read.delayedAutoStart);
  EXPECT_EQ((*other)->query().value().state, kServiceStopped);

  ServiceConfig changed = read;
  changed.displayName = "Renamed";
  changed.account = "someone else";
  changed.errorControl = 3;
  ASSERT_TRUE((*s)->updateConfig(changed));
  auto after = (*s)->config().value();
  EXPECT_EQ(after.displayName, "Renamed");
  EXPECT_EQ(after.account, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(after.errorControl, 1u);

  EXPECT_EQ((*s)->control(kControlStop).error().code, kErrServiceNotActive);
  ASSERT_TRUE((*s)->remove());
  EXPECT_EQ(m_->open("Helper").error().code, kErrServiceDoesNotExist);
  EXPECT_EQ(m_->create("bad/name", c).error().code, kErrInvalidName);
}

TEST_F(StandInTest, StartRunsTheRecordedCommandLineAsAService) {
  auto s = m_->create("Helper", helperConfig("run", HostileArguments())).value();
  ASSERT_TRUE(s->start());
  ServiceStatus running = waitState(*s, kServiceRunning);
  EXPECT_EQ(running.accepts, kAcceptStop | kAcceptShutdown);
  EXPECT_NE(running.processId, 0u);

  // The arguments arrive exactly as given, split from the recorded line.
  std::string want;
  for (const auto& a : HostileArguments()) want += a + '\0';
  EXPECT_EQ(read("args"), want);
  EXPECT_EQ(read("is-service"), "1");
  EXPECT_FALSE(IsService());

  EXPECT_EQ(s->start().error().code, kErrServiceAlreadyRunning);
  auto interrogated = s->control(kControlInterrogate);
  ASSERT_TRUE(interrogated);
  EXPECT_EQ(interrogated->state, kServiceRunning);
  // Controls arrive as signals, in no fixed order: this one first.
  WaitFor([&] { return !read("controls").empty(); }, 60s);

  // Deleting a running service marks it; it goes once it has stopped.
  ASSERT_TRUE(s->remove());
  EXPECT_EQ(s->remove().error().code, kErrServiceMarkedForDelete);
  EXPECT_EQ(m_->create("Helper", helperConfig("run")).error().code, kErrServiceMarkedForDelete);
  ASSERT_TRUE(s->control(kControlStop));
  ServiceStatus stopped = waitState(*s, kServiceStopped);
  EXPECT_EQ(stopped.win32ExitCode, 0u);
  EXPECT_EQ(m_->open("Helper").error().code, kErrServiceDoesNotExist);
  EXPECT_EQ(read("controls"), "4 4\n1 4\n");
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(running.processId); }, 60s));
}

TEST_F(StandInTest, AStartPendingReportedAgainIsANewCheckpoint) {
  auto s = m_->create("Helper", helperConfig("slow-start")).value();
  ASSERT_TRUE(s->start());
  ServiceStatus pending;
  ASSERT_TRUE(WaitFor([&] {
    auto q = s->query();
    if (q) pending = *q;
    return q && q->state == kServiceStartPending && q->checkPoint >= 3;
  }, 60s));
  EXPECT_EQ(pending.waitHint, 30000u);
  std::ofstream(out_ + "/go") << "1";
  ServiceStatus running = waitState(*s, kServiceRunning);
  EXPECT_EQ(running.checkPoint, 0u);
  EXPECT_EQ(running.waitHint, 0u);
  ASSERT_TRUE(s->control(kControlStop));
  waitState(*s, kServiceStopped);
}

TEST_F(StandInTest, ExitCodesOfTheServiceMain) {
  struct Case {
    std::string mode;
    uint32_t win32, specific;
  };
  for (const Case& c : {Case{"fail", kErrServiceSpecificError, 7}, Case{"ends", 2, 0}}) {
    auto s = m_->create("Helper", helperConfig(c.mode)).value();
    ASSERT_TRUE(s->start()) << c.mode;
    ServiceStatus st = waitState(*s, kServiceStopped);
    EXPECT_EQ(st.win32ExitCode, c.win32) << c.mode;
    EXPECT_EQ(st.serviceSpecificExitCode, c.specific) << c.mode;
    EXPECT_EQ(st.processId, 0u);
    ASSERT_TRUE(s->remove());
  }
  // Shutdown is followed like stop.
  auto s = m_->create("Helper", helperConfig("run")).value();
  ASSERT_TRUE(s->start());
  waitState(*s, kServiceRunning);
  ASSERT_TRUE(s->control(kControlShutdown));
  EXPECT_EQ(waitState(*s, kServiceStopped).win32ExitCode, 0u);
  EXPECT_EQ(read("controls"), "5 4\n");
}

TEST_F(StandInTest, AProcessThatIsGoneCountsAsStopped) {
  auto s = m_->create("Helper", helperConfig("run")).value();
  ASSERT_TRUE(s->start());
  ServiceStatus running = waitState(*s, kServiceRunning);
  ::kill(static_cast<pid_t>(running.processId), SIGKILL);
  ServiceStatus st = waitState(*s, kServiceStopped);
  EXPECT_EQ(st.win32ExitCode, kErrProcessAborted);
  EXPECT_EQ(s->control(kControlStop).error().code, kErrServiceNotActive);
  // It can be started again.
  ASSERT_TRUE(s->start());
  waitState(*s, kServiceRunning);
  ASSERT_TRUE(s->control(kControlStop));
  waitState(*s, kServiceStopped);
}

TEST_F(StandInTest, ProgramsThatAreNoServices) {
  ServiceConfig c = helperConfig("run");
  c.binaryPathName = JoinWindowsCommandLine("/bin/true", {});
  auto s = m_->create("Helper", c).value();
  auto st = s->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kErrProcessAborted);
  EXPECT_EQ(s->query().value().state, kServiceStopped);

  c.binaryPathName = JoinWindowsCommandLine(root_ / "no such program", {});
  ASSERT_TRUE(s->updateConfig(c));
  st = s->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kErrFileNotFound);
  EXPECT_EQ(s->query().value().state, kServiceStopped);

  // This test process was not started by the manager.
  struct never final : ServiceHandler {
    ServiceExit Execute(const std::vector<std::string>&, ChangeRequests&, const StatusReporter&) override {
      ADD_FAILURE() << "ran";
      return {};
    }
  } h;
  EXPECT_EQ(RunService("Helper", h).error().code, kErrFailedServiceControllerConnect);
}

TEST_F(StandInTest, InjectedAccessDenied) {
  auto s = m_->create("Helper", helperConfig("run")).value();
  struct Case {
    const char* op;
    std::function<ServiceStatusOr()> call;
  };
  const Case cases[] = {
      {"connect", [] { return ConnectServiceManager() ? ServiceStatusOr{} : ServiceFail(ConnectServiceManager().error()); }},
      {"open", [&] { return m_->open("Helper") ? ServiceStatusOr{} : ServiceFail(m_->open("Helper").error()); }},
      {"start", [&] { return s->start(); }},
      {"delete", [&] { return s->remove(); }},
      {"config", [&] { return s->updateConfig(helperConfig("run")); }},
  };
  for (const auto& c : cases) {
    ::setenv("CORVANE_SERVICE_FAULT", (std::string("query, ") + c.op).c_str(), 1);
    auto st = c.call();
    ASSERT_FALSE(st) << c.op;
    EXPECT_EQ(st.error().code, kErrAccessDenied) << c.op;
    EXPECT_EQ(st.error().message, "Access is denied.") << c.op;
    EXPECT_EQ(s->query().error().code, kErrAccessDenied);
  }
  ::unsetenv("CORVANE_SERVICE_FAULT");
  EXPECT_EQ(s->query().value().state, kServiceStopped);

  ::unsetenv("CORVANE_SERVICE_DIR");
  auto none = ConnectServiceManager();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("CORVANE_SERVICE_DIR"), std::string::npos);
}

}  // namespace
}  // namespace corvane::platform
