// corvane-server as a service under the stand-in service manager: install, start,
// serve, stop, uninstall as a new user runs them, the failures' texts and exit
// codes, the service's own exit codes, its log file, and reset-admin beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/cmdline.h"
#include "internal/platform/service_manager.h"
#include "internal/version/version.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ProcessGone;
using testsupport::ReadFile;

// Waits for a condition, up to a limit far above what a loaded machine needs.
bool waitFor(const std::function<bool()>& cond) { return testsupport::WaitFor(cond, 120s); }

// Each test gets its own service manager state under `root_`. CORVANE_SERVICE_DIR is set in this
// process, so the programs that cli() starts inherit it and the direct calls in status() see the
// same state.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir("corvane-svc-");
    ::setenv("CORVANE_SERVICE_DIR", (root_ + "/scm").c_str(), 1);
    ::unsetenv("CORVANE_SERVICE_FAULT");
    // A data folder whose name holds a blank and double quotes.
    data_ = root_ + "/kelm \"data\"";
    // The port is chosen once and kept, so the service comes back at the same address after each
    // restart and pings() can find it.
    port_ = FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SERVICE_FAULT");
    // Ends a service that a failed test left running. The order matters: the injected fault is
    // removed first, because a refused connection would make the pid look like 0, and the service
    // folder is unset later, because the pid is looked up through it.
    if (auto pid = servicePid(); pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The service runs ended cleanly: nothing from the sanitizers in their output.
    std::string console = ReadFile(root_ + "/scm/Corvane.console");
    // The file collects the output of the service processes, which the results of cli() do not
    // include. A sanitizer report there would otherwise go unseen.
    EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
    EXPECT_EQ(console.find("runtime error"), std::string::npos) << console;
    ::unsetenv("CORVANE_SERVICE_DIR");
    fs::remove_all(root_);
  }

  ProgramResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {ServerBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, input);
  }

  // A failure to connect, to open the service or to query it gives a default status. Callers
  // cannot tell "not installed" from "no access" by it; it serves for polling and for checks on a
  // service known to exist.
  platform::ServiceStatus status() {
    auto m = platform::ConnectServiceManager(true);
    if (!m) return {};
    auto s = (*m)->open("Corvane");
    if (!s) return {};
    return (*s)->query().value_or(platform::ServiceStatus{});
  }
  // Asks the manager at each call, so a pid needed after a stop or restart has to be saved
  // beforehand.
  uint32_t servicePid() { return status().processId; }
  std::string log() { return ReadFile(data_ + "/corvane.log"); }
  // A refused connection counts as false, just like a wrong status, so it can be polled while the
  // service starts and also used to show that it is down.
  bool pings() { return Curl("https://" + addr_ + "/api/v1/ping").status == 200; }

  // Both streams are compared whole, so an extra warning line on either of them fails the test.
  void expectRun(const ProgramResult& r, int status, const std::string& out, const std::string& err,
                 const std::string& what) {
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
  }

  std::string root_, data_, addr_;
  int port_ = 0;
};

TEST_F(ServiceTest, InstallStartPingStopUninstall) {
  // Nothing is installed yet, so these three must fail with exit code 1 and name the command that
  // was given.
  for (const char* cmd : {"start", "stop", "uninstall"}) {
    expectRun(cli({cmd}), 1, "", std::string("corvane-server: ") + cmd + ": service \"Corvane\" is not installed\n", cmd);
  }

  // As a new user types it; install also starts the service.
  expectRun(cli({"install", "-data", data_, "-addr", addr_}), 0, "Service \"Corvane\" installed and started.\n", "",
            "install");
  // install returns once the service is started, which can be before the server answers requests,
  // hence the wait.
  ASSERT_TRUE(waitFor([&] { return pings(); })) << ReadFile(root_ + "/scm/Corvane.console");
  EXPECT_EQ(status().state, platform::kServiceRunning);
  uint32_t first = servicePid();
  // 0 stands for "no process" here. The checks after the second install compare against this pid,
  // so it has to be a real one.
  ASSERT_NE(first, 0u);

  // The service's command line: the absolute program, every argument quoted.
  auto m = platform::ConnectServiceManager(true).value();
  // value() throws on an error, which fails the test at this point instead of comparing an empty
  // configuration.
  auto cfg = m->open("Corvane").value()->config().value();
  auto argv = platform::SplitWindowsCommandLine(cfg.binaryPathName);
  // Seven arguments: the program, -data, its folder, -addr, its address, -name and a name. No name
  // was typed, so the seventh is filled in by install, and the comparison below takes the first
  // six.
  ASSERT_EQ(argv.size(), 7u) << cfg.binaryPathName;
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
            (std::vector<std::string>{ServerBinary(), "-data", data_, "-addr", addr_, "-name"}));
  // Flags are quoted as well as values. Splitting the line must give back the data folder with its
  // blank and its inner quotes intact.
  EXPECT_TRUE(cfg.binaryPathName.starts_with("\"" + ServerBinary() + "\" \"-data\" \""));
  EXPECT_EQ(cfg.displayName, "Corvane Kelm");
  EXPECT_EQ(cfg.startType, platform::kStartAutomatic);
  // Delayed start is a separate setting on top of the automatic start type, so both are checked.
  EXPECT_TRUE(cfg.delayedAutoStart);

  // The log file of the service run, in its data folder.
  ASSERT_TRUE(waitFor([&] { return log().find("Kelm serving on " + addr_) != std::string::npos; })) << log();
  EXPECT_NE(log().find("Corvane Kelm " + std::string(version::Current()) + " starting as a Windows service"), std::string::npos);
  EXPECT_NE(log().find("Kelm serving on " + addr_ + " (store: " + data_ + "/store, fingerprint: "), std::string::npos);

  // Installing again updates the service and restarts it.
  // A name that tries to add a flag arrives as the name.
  expectRun(cli({"install", "-data", data_, "-addr", addr_, "-name", "lab\" -store \"/evil\\", "-no-discovery"}), 0,
            "Service \"Corvane\" installed and started.\n", "", "install again");
  // The old process could still answer a ping, so the pid has to be new as well. The check for 0
  // leaves out the moment between stop and start, when there is no process.
  ASSERT_TRUE(waitFor([&] { return pings() && servicePid() != 0 && servicePid() != first; }));
  EXPECT_TRUE(waitFor([&] { return ProcessGone(first); }));
  EXPECT_NE(Curl("https://" + addr_ + "/api/v1/ping").body.find("\"name\":\"lab\\\" -store \\\"/evil\\\\\""),
            std::string::npos);
  // Had the -store inside the name been taken as a flag, this folder would be the image store.
  EXPECT_FALSE(fs::exists("/evil"));
  // What the service manager would expand is refused.
  expectRun(cli({"install", "-data", data_, "-addr", addr_, "-name", "%USER%"}), 1, "",
            "corvane-server: install: \"%USER%\" holds two \"%\": the service manager would read %NAME% in it as an "
            "environment variable\n",
            "install with %NAME%");
  // The refused install above left the service as it was, so it is still running and a start must
  // fail.
  expectRun(cli({"start"}), 1, "", "corvane-server: start: An instance of the service is already running.\n",
            "start while running");

  // Saved before the stop, since the manager has no live process to report afterwards.
  uint32_t second = servicePid();
  expectRun(cli({"stop"}), 0, "Service \"Corvane\" stopped.\n", "", "stop");
  ASSERT_TRUE(waitFor([&] { return ProcessGone(second); }));
  ASSERT_TRUE(waitFor([&] { return status().state == platform::kServiceStopped; }));
  // A requested stop is a normal end, so the exit code stays 0, unlike the failures in
  // ExitCodesOfTheServiceRun.
  EXPECT_EQ(status().win32ExitCode, 0u);
  EXPECT_FALSE(pings());
  EXPECT_NE(log().find("Kelm stopped"), std::string::npos);

  expectRun(cli({"start"}), 0, "Service \"Corvane\" started.\n", "", "start");
  ASSERT_TRUE(waitFor([&] { return pings(); }));
  // The service is removed while it runs: uninstall has to stop this process as well as delete the
  // service's record.
  uint32_t third = servicePid();
  expectRun(cli({"uninstall"}), 0, "Service \"Corvane\" removed.\n", "", "uninstall");
  ASSERT_TRUE(waitFor([&] { return ProcessGone(third); }));
  EXPECT_FALSE(fs::exists(root_ + "/scm/Corvane.service"));
  expectRun(cli({"stop"}), 1, "", "corvane-server: stop: service \"Corvane\" is not installed\n", "after uninstall");
}

TEST_F(ServiceTest, AccessDeniedThroughAnInjectedError) {
  ::setenv("CORVANE_SERVICE_FAULT", "connect", 1);
  // The fault is at the connection, which each of these commands needs first, so the four differ
  // in the command's name alone.
  for (const char* cmd : {"install", "uninstall", "start", "stop"}) {
    expectRun(cli({cmd, "-data", data_}), 1, "",
              std::string("corvane-server: ") + cmd + ": connect to service manager (run elevated): Access is denied.\n",
              cmd);
  }
  // reset-admin words the same refusal in its own way and names the step that failed, stopping the
  // service.
  expectRun(cli({"reset-admin", "-data", data_, "-restart-service"}), 1, "",
            "reset-admin: stop the Corvane service: connect to Windows services (run as administrator): Access is "
            "denied.\n",
            "reset-admin");

  // Installed, but starting is denied: the install says so.
  ::setenv("CORVANE_SERVICE_FAULT", "start", 1);
  expectRun(cli({"install", "-data", data_, "-addr", addr_, "-no-discovery"}), 1, "",
            "corvane-server: install: Access is denied.\n", "install without the start right");
  ::unsetenv("CORVANE_SERVICE_FAULT");
  // The failed start does not undo the install: the service exists, stopped, and can be removed by
  // the uninstall below.
  EXPECT_EQ(status().state, platform::kServiceStopped);
  expectRun(cli({"uninstall"}), 0, "Service \"Corvane\" removed.\n", "", "uninstall");
}

TEST_F(ServiceTest, ExitCodesOfTheServiceRun) {
  // A server that cannot be built: service-specific exit code 1.
  fs::create_directories(data_);
  // Not valid JSON, so the server fails while it loads its accounts. The stream is a temporary and
  // closes at the end of the statement, before the service is installed.
  std::ofstream(data_ + "/auth.json") << "{not json";
  // The install still succeeds: the broken file is found later, by the service process itself, and
  // not by the command.
  ASSERT_EQ(cli({"install", "-data", data_, "-addr", addr_, "-no-discovery"}).status, 0);
  // "Stopped" alone would also fit a service that has not run yet, so the wait asks for an exit
  // code other than 0 too.
  ASSERT_TRUE(waitFor([&] {
    auto st = status();
    return st.state == platform::kServiceStopped && st.win32ExitCode != 0;
  }));
  // This code tells the reader to look in the second field, which holds the program's own code,
  // here 1.
  EXPECT_EQ(status().win32ExitCode, platform::kErrServiceSpecificError);
  EXPECT_EQ(status().serviceSpecificExitCode, 1u);
  EXPECT_NE(log().find("service start failed: auth: corrupt " + data_ + "/auth.json: "), std::string::npos) << log();
  // Without this the next start would fail on the same file and not reach the listening step.
  fs::remove(data_ + "/auth.json");

  // Serving that ends by itself (the address is taken): exit code 2.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Another test's client connection may have the same number as its local port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // Listening on the service's own port keeps the address taken. The socket stays open until the
  // exit code has been checked.
  ASSERT_EQ(::listen(fd, 1), 0);
  // The start command reports success although serving is about to fail, because the service is
  // running by then; the failure shows up in the log and the exit code.
  ASSERT_EQ(cli({"start"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return log().find("http server exited: ") != std::string::npos; })) << log();
  // Here the 2 stands in the general exit code and the service-specific one stays 0, the reverse
  // of the first case.
  ASSERT_TRUE(waitFor([&] {
    auto st = status();
    return st.state == platform::kServiceStopped && st.win32ExitCode == 2;
  }));
  EXPECT_EQ(status().serviceSpecificExitCode, 0u);
  ::close(fd);
  ASSERT_EQ(cli({"uninstall"}).status, 0);
}

TEST_F(ServiceTest, ResetAdminBesideTheService) {
  ASSERT_EQ(cli({"install", "-data", data_, "-addr", addr_, "-no-discovery"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return pings(); }));
  Reply setup = Curl("https://" + addr_ + "/api/v1/auth/setup",
                     {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                      R"({"password":"a long admin password"})"});
  ASSERT_EQ(setup.status, 200) << setup.body;
  // "admin_hash" in this file is how the test tells whether a password is stored. It is there now
  // and must be gone after a reset that worked.
  ASSERT_NE(ReadFile(data_ + "/auth.json").find("admin_hash"), std::string::npos);

  // Refused while the service runs: it would write the old password back.
  auto refused = cli({"reset-admin", "-data", data_}, " reset \n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "reset-admin: the Corvane service is running and would write the old admin password back: stop it first "
            "(corvane-server stop), run reset-admin again, then start it again (corvane-server start); or use "
            "-restart-service, which does all three\n");
  // The refusal has to come before the file is touched, so the hash is still there.
  EXPECT_NE(ReadFile(data_ + "/auth.json").find("admin_hash"), std::string::npos);

  ASSERT_EQ(cli({"stop"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return status().state == platform::kServiceStopped; }));
  // Without -confirm no prompt is printed: the expected output, compared whole, begins with the
  // result.
  auto cleared = cli({"reset-admin", "-data", data_}, " reset \n");
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out,
            "admin password cleared (0 technician access code(s) preserved)\n"
            "start the Corvane service again (corvane-server start), then open the web console on this machine "
            "and create a new admin password\n");
  EXPECT_EQ(ReadFile(data_ + "/auth.json").find("admin_hash"), std::string::npos);
  // Again: nothing left to clear.
  auto again = cli({"reset-admin", "-data", data_, "-confirm"}, " reset \n");
  // With -confirm the prompt appears, and " reset " in lower case with blanks gets past it, for
  // the run goes on to find that there is no password. Having nothing to clear is an error with
  // exit code 1.
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.out.ends_with("Type RESET to continue: "));
  EXPECT_EQ(again.err, "reset-admin: no admin password is set - the console already shows the setup screen\n");

  // -restart-service stops the running service, clears the password and starts it.
  ASSERT_EQ(cli({"start"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return pings(); }));
  // A setup that is accepted a second time also shows that the first password is gone from the
  // server's view.
  ASSERT_EQ(Curl("https://" + addr_ + "/api/v1/auth/setup",
                 {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                  R"({"password":"another admin password"})"})
                .status,
            200);
  // A new pid afterwards proves a real restart; the running state alone would also fit a service
  // that was left alone.
  uint32_t before = servicePid();
  auto restarted = cli({"reset-admin", "-data", data_, "-restart-service", "-confirm"}, "RESET\n");
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_TRUE(restarted.out.ends_with("Type RESET to continue: admin password cleared (0 technician access code(s) "
                                      "preserved)\nthe Corvane service restarted successfully\nopen the web console "
                                      "and create a new admin password\n"))
      << restarted.out;
  // Checked without waiting, because the command has to return with the service already running.
  // Answering requests may take a little longer, so that part is polled.
  EXPECT_EQ(status().state, platform::kServiceRunning);
  EXPECT_NE(servicePid(), before);
  ASSERT_TRUE(waitFor([&] { return pings(); }));
  // A ping says "secured":false while no admin password is set, so the restarted server did not
  // bring the old one back.
  EXPECT_NE(Curl("https://" + addr_ + "/api/v1/ping").body.find("\"secured\":false"), std::string::npos);
  uint32_t last = servicePid();
  ASSERT_EQ(cli({"uninstall"}).status, 0);
  EXPECT_TRUE(waitFor([&] { return ProcessGone(last); }));
}

}  // namespace
}  // namespace corvane::testing
