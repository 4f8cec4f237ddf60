#include "cmd/server/service_cmds.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/server/fake_services_test.h"
#include "internal/platform/cmdline.h"
#include "internal/version/version.h"

namespace corvane::cli {
namespace {

using testing::fakeManager;
using testing::kAccessDenied;

// Holds no double quote and no pair of percent signs, since installCorvaneService refuses such a
// program path before it connects.
const std::string kProgram = "/opt/corvane/corvane-server";

// The functions made by deps() capture this object, so it must stay in place and outlive them.
// They read the result fields when called, so a test may set those before or after deps().
struct installFixture {
  fakeManager m;
  // Stays empty as long as the enable was not called, which is how a test proves that it was
  // skipped.
  std::vector<std::string> enabled;  // data, media, version of the enable
  // Counts calls of the restore function that a successful enable hands out, including calls that
  // then report a failure.
  int restores = 0;
  core::Status enableResult = core::Ok();
  core::Status restoreResult = core::Ok();

  installDeps deps() {
    installDeps d;
    d.svc = m.env();
    d.programPath = [] { return core::Result<std::string>(kProgram); };
    d.enablePXE = [this](const std::string& data, const std::string& media,
                         const std::string& version) -> core::Result<pxeRestore> {
      // Recorded before the result is looked at, so a refused enable leaves its arguments here
      // too.
      enabled = {data, media, version};
      // A failed enable hands out no restore function, so install has nothing to put back.
      if (!enableResult) return core::Fail(enableResult.error());
      return pxeRestore([this] {
        ++restores;
        return restoreResult;
      });
    };
    return d;
  }
  // Splits the stored command line by the Windows rules, which tests the quoting of
  // buildBinaryPath by a round trip rather than by its exact text. The at() call throws when no
  // service was created, so call this after a successful install.
  std::vector<std::string> serviceArgs() {
    auto argv = platform::SplitWindowsCommandLine(m.services.at("Corvane").cfg.binaryPathName);
    EXPECT_EQ(argv.at(0), kProgram);
    return std::vector<std::string>(argv.begin() + 1, argv.end());
  }
};

std::string cwd() { return std::filesystem::current_path().string(); }

// Relative paths must become absolute at install time, because the service later starts in another
// current folder than the one the user typed them in.
TEST(Install, CommandLineOfTheService) {
  installFixture f;
  ASSERT_TRUE(installService({}, f.deps()));
  // With no flags the data, address and name defaults are still written out, while -store and
  // -no-discovery are left off.
  EXPECT_EQ(f.serviceArgs(),
            (std::vector<std::string>{"-data", cwd() + "/data", "-addr", ":8967", "-name", defaultName()}));

  installFixture g;
  // Mixes the difficult inputs: "rel/../kelm data/" loses its detour and its trailing slash and
  // becomes the current folder plus "/kelm data", and the name carries both a blank and double
  // quotes that must survive the split.
  ASSERT_TRUE(installService({"-data", "rel/../kelm data/", "-store", "/mnt/images/", "-addr", "0.0.0.0:9443",
                              "-name", "lab \"one\"", "-no-discovery"},
                             g.deps()));
  // The order is that of the installer, not of the user: -store was given second and comes out
  // after -name.
  EXPECT_EQ(g.serviceArgs(), (std::vector<std::string>{"-data", cwd() + "/kelm data", "-addr", "0.0.0.0:9443", "-name",
                                                       "lab \"one\"", "-store", "/mnt/images", "-no-discovery"}));
  EXPECT_TRUE(g.enabled.empty());
}

// The two flags depend on each other, and either one alone is refused before the manager is
// contacted, so a mistyped install leaves an existing service as it was.
TEST(Install, NetworkBootFlags) {
  {
    installFixture f;
    auto st = installService({"-pxe-media", "/media"}, f.deps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "-pxe-media requires -enable-pxe");
    EXPECT_TRUE(f.m.calls.empty());
  }
  {
    installFixture f;
    auto st = installService({"-enable-pxe"}, f.deps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "-enable-pxe requires -pxe-media with the exact extracted release bundle");
    EXPECT_TRUE(f.m.calls.empty());
  }
  {
    // Enabled with absolute paths before the manager is contacted; never on the
    // service's command line.
    installFixture f;
    ASSERT_TRUE(installService({"-enable-pxe", "-pxe-media", "bundle", "-data", "/srv/k"}, f.deps()));
    // "bundle" is resolved against the current folder, while "/srv/k" is absolute already and
    // passes unchanged.
    EXPECT_EQ(f.enabled, (std::vector<std::string>{"/srv/k", cwd() + "/bundle", std::string(version::Current())}));
    // The restore belongs to the failure path; a successful install must keep the new settings.
    EXPECT_EQ(f.restores, 0);
    // Looks for the bare letters, so the paths used in this block must not contain "pxe"
    // themselves.
    for (const auto& a : f.serviceArgs()) EXPECT_EQ(a.find("pxe"), std::string::npos) << a;
  }
  {
    installFixture f;
    // The enable's own error comes back without a prefix, and the empty call list shows that
    // install stopped there.
    f.enableResult = core::Fail(core::Error("enable PXE: no usable IPv4 network interface is available"));
    auto st = installService({"-enable-pxe", "-pxe-media", "/b"}, f.deps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "enable PXE: no usable IPv4 network interface is available");
    EXPECT_TRUE(f.m.calls.empty());
  }
}

// Network boot is enabled before the service is installed, so a later failure must undo it or the
// machine would keep settings for a service that was never set up.
TEST(Install, FailureAfterTheEnablePutsTheSettingsBack) {
  {
    installFixture f;
    // Fails after the connection succeeded and no service was found, so the error of create comes
    // through without the connect prefix.
    f.m.faults["create"] = kAccessDenied;
    auto st = installService({"-enable-pxe", "-pxe-media", "/b"}, f.deps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Access is denied.");
    EXPECT_EQ(f.restores, 1);
  }
  {
    installFixture f;
    // Both steps fail here: the message joins the install error and the restore error with a line
    // break, so neither hides the other.
    f.m.faults["connect"] = kAccessDenied;
    f.restoreResult = core::Fail(core::Error("saving config failed: disk full"));
    auto st = installService({"-enable-pxe", "-pxe-media", "/b"}, f.deps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "connect to service manager (run elevated): Access is denied.\n"
              "restore PXE config after service installation failure: saving config failed: disk full");
    // Still one, because the restore was called once and is not tried again after its failure.
    EXPECT_EQ(f.restores, 1);
  }
}

TEST(Install, TheNetworkBootEnableRefusesAFolderThatIsNoReleaseBundle) {
  installFixture f;
  installDeps d = f.deps();
  // An empty function selects the default, so the real enable runs here. It has to fail on the
  // missing folder, before it could change settings of the test machine.
  d.enablePXE = nullptr;
  auto st = installService({"-enable-pxe", "-pxe-media", "/nonexistent-corvane-bundle"}, d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "enable PXE: release bundle directory \"/nonexistent-corvane-bundle\" is unavailable");
  EXPECT_TRUE(f.m.calls.empty());
}

// Each row gets a new fixture, so a service installed by one row is not seen by the next.
TEST(ServiceControl, OutputAndStatus) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    bool installed;
    int status;
    std::string out, err;
  };
  // Installing over an existing service takes the update path but prints the same line as a first
  // install. The "start" row shows that surplus arguments are ignored, and the failing rows show
  // that standard output stays empty.
  const Case cases[] = {
      {"install", {}, false, 0, "Service \"Corvane\" installed and started.\n", ""},
      {"install", {}, true, 0, "Service \"Corvane\" installed and started.\n", ""},
      {"start", {"ignored"}, true, 0, "Service \"Corvane\" started.\n", ""},
      {"stop", {}, false, 1, "", "corvane-server: stop: service \"Corvane\" is not installed\n"},
      {"uninstall", {}, false, 1, "", "corvane-server: uninstall: service \"Corvane\" is not installed\n"},
      {"uninstall", {}, true, 0, "Service \"Corvane\" removed.\n", ""},
      {"install", {"-pxe-media", "/m"}, false, 1, "", "corvane-server: install: -pxe-media requires -enable-pxe\n"},
  };
  for (const auto& c : cases) {
    installFixture f;
    // Indexing creates the entry with default values, which is enough for open to find a service.
    if (c.installed) f.m.services["Corvane"];
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = runServiceControl(c.command, c.args, f.deps());
    std::string out = ::testing::internal::GetCapturedStdout(), err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.command;
    EXPECT_EQ(out, c.out) << c.command;
    EXPECT_EQ(err, c.err) << c.command;
  }
  // A flag that cannot be parsed ends with 2 and the flag set's usage.
  installFixture f;
  ::testing::internal::CaptureStderr();
  // A parse failure ends with 2 instead of 1, and its text carries no "corvane-server: install:"
  // prefix.
  EXPECT_EQ(runServiceControl("install", {"-bogus"}, f.deps()), 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -bogus\nUsage of install:\n")) << err;
  EXPECT_TRUE(f.m.calls.empty());
}

TEST(ResetAdmin, Confirmation) {
  struct Case {
    std::string input;
    bool yes;
  };
  // Just the first line counts: "Reset\r\nmore\n" is accepted once the carriage return is trimmed,
  // while "no\nRESET\n" is refused although a later line would match. An input that ends at once
  // counts as a refusal.
  const Case cases[] = {
      {" reset \n", true}, {"RESET", true}, {"Reset\r\nmore\n", true}, {"\treset\t\n", true},
      {"\n", false},       {"", false},     {"reset now\n", false},    {"rese\n", false},
      {"no\nRESET\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(confirmAdminPasswordReset(in, out), c.yes) << c.input;
    // The prompt is the same for each answer; the reply to a refusal is printed by runResetAdmin,
    // not here.
    EXPECT_EQ(out.str(),
              "Corvane admin password recovery\n\nThis clears only the web console admin password.\n"
              "Images, settings and technician access codes are kept.\n\nType RESET to continue: ");
  }
}

// Once the stop succeeded, the start must follow whatever the reset returned, or a failed reset
// would leave the server down.
TEST(ResetAdmin, RestartAroundTheReset) {
  struct Case {
    bool stopFails, resetFails, startFails;
    std::string calls;  // s = stop, r = reset, t = start
    std::string error;  // empty: success
    int count;
  };
  // A failed stop ends the run at "s" with the password untouched. If just the start fails, the
  // error says that the password was cleared and the count of 2 is kept; if reset and start both
  // fail, the two messages are joined by a line break and the count is 0.
  const Case cases[] = {
      {false, false, false, "srt", "", 2},
      {true, false, false, "s", "stop the Corvane service: no rights", 0},
      {false, true, false, "srt", "no admin password is set - the console already shows the setup screen", 2},
      {false, false, true, "srt",
       "admin password was cleared, but the Corvane service could not be restarted: timed out", 2},
      {false, true, true, "srt",
       "no admin password is set - the console already shows the setup screen\n"
       "restart the Corvane service: timed out",
       0},
  };
  for (const auto& c : cases) {
    std::string calls;
    auto stop = [&]() -> core::Status {
      calls += "s";
      return c.stopFails ? core::Status(core::Fail(core::Error("no rights"))) : core::Ok();
    };
    auto start = [&]() -> core::Status {
      calls += "t";
      return c.startFails ? core::Status(core::Fail(core::Error("timed out"))) : core::Ok();
    };
    auto reset = [&](const std::string& dir) -> server::resetAdminResult {
      calls += "r";
      EXPECT_EQ(dir, "/k");
      if (c.resetFails) {
        return {2, core::Fail(core::Error("no admin password is set - the console already shows the setup screen"))};
      }
      return {2, core::Ok()};
    };
    auto r = resetAdminPassword("/k", true, stop, start, reset);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.error);
    if (!c.resetFails || c.startFails) {
      EXPECT_EQ(r.techCount, c.count) << c.calls;
    }
  }
  // Without the restart only the reset runs.
  std::string calls;
  // Serves as both stop and start; a call of either would put an "x" into the recorded order.
  auto never = [&]() -> core::Status {
    calls += "x";
    return core::Ok();
  };
  // The result of the reset step is handed through, so its count of 5 arrives unchanged.
  auto r = resetAdminPassword("/k", false, never, never, [&](const std::string&) -> server::resetAdminResult {
    calls += "r";
    return {5, core::Ok()};
  });
  EXPECT_EQ(calls, "r");
  EXPECT_EQ(r.techCount, 5);
}

struct resetRun {
  int status;
  std::string out, err;
};

// Without an input the stream is at its end, so a run with -confirm would count as declined.
resetRun runReset(const std::vector<std::string>& args, fakeManager& m, const resetStep& reset,
                  const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  resetAdminDeps d;
  d.svc = m.env();
  d.reset = reset;
  int status = runResetAdmin(args, in, out, err, d);
  return {status, out.str(), err.str()};
}

TEST(ResetAdmin, Outcomes) {
  int resets = 0;
  // Captured by reference, so assigning a new value changes what the following runs get from the
  // same reset step.
  core::Status next = core::Ok();
  auto reset = [&](const std::string&) -> server::resetAdminResult {
    ++resets;
    if (!next) return {0, next};
    return {3, core::Ok()};
  };
  // Nothing holds the folder, so no server runs: the advice starts it the way it runs.
  struct {
    bool installed;
    std::string advice;
  } advice[] = {
      {false, "start corvane-server again as you started it before, then open the web console on this machine and "
              "create a new admin password\n"},
      {true, "start the Corvane service again (corvane-server start), then open the web console on this machine and "
             "create a new admin password\n"},
  };
  for (const auto& a : advice) {
    // A new manager for each round keeps the installed service of one round out of the other.
    fakeManager here;
    if (a.installed) here.services["Corvane"];
    auto ok = runReset({"-data", "/k"}, here, reset);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "admin password cleared (3 technician access code(s) preserved)\n" + a.advice);
  }
  fakeManager m;

  // The file operation's own access-denied error, and the same wrapped in a message.
  next = core::Fail(core::Error::FromErrno("open", "/k/auth.json.tmp", EACCES));
  // A bare access-denied error is replaced as a whole by the advice to use an elevated prompt.
  auto denied = runReset({"-data", "/k"}, m, reset);
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "access denied - run this from an elevated prompt on the Kelm machine\n");
  // Once wrapped, the same error is no longer recognised as the file operation's own and keeps its
  // text behind the "reset-admin: " prefix.
  next = core::Fail(core::Wrap(core::Error::FromErrno("open", "/k/auth.json", EACCES), "auth"));
  auto wrapped = runReset({"-data", "/k"}, m, reset);
  EXPECT_EQ(wrapped.status, 1);
  // Compares just the beginning, because the rest is the system's wording for EACCES.
  EXPECT_TRUE(wrapped.err.starts_with("reset-admin: auth: open /k/auth.json: ")) << wrapped.err;
  next = core::Ok();

  // Declined: nothing changes.
  resets = 0;
  // Declining is a regular outcome: status 0, a closing line after the prompt, and no call of the
  // reset step.
  auto declined = runReset({"-confirm"}, m, reset, "\n");
  EXPECT_EQ(declined.status, 0);
  EXPECT_TRUE(declined.out.ends_with("Type RESET to continue: No changes were made.\n"));
  EXPECT_EQ(resets, 0);
  auto confirmed = runReset({"-confirm", "-data", "/k"}, m, reset, " reset \n");
  EXPECT_EQ(confirmed.status, 0);
  EXPECT_EQ(resets, 1);

  // -restart-service without a service: nothing is reset.
  resets = 0;
  // The stop step comes first and finds no service, so its error ends the run before the password
  // is touched.
  auto noService = runReset({"-restart-service"}, m, reset);
  EXPECT_EQ(noService.status, 1);
  EXPECT_EQ(noService.err, "reset-admin: stop the Corvane service: service \"Corvane\" is not installed\n");
  EXPECT_EQ(resets, 0);

  // A shortened flag name is not accepted for -restart-service; it fails to parse and ends with 2.
  auto badFlag = runReset({"-restart"}, m, reset);
  EXPECT_EQ(badFlag.status, 2);
  EXPECT_TRUE(badFlag.err.starts_with("flag provided but not defined: -restart\nUsage of reset-admin:\n"));
}

// A server that still runs would write the old password back over the reset, so the command
// refuses in the two pending states as well as in the running one.
TEST(ResetAdmin, RefusedWhileTheServiceRuns) {
  int resets = 0;
  auto reset = [&](const std::string&) -> server::resetAdminResult {
    ++resets;
    return {1, core::Ok()};
  };
  for (uint32_t state : {platform::kServiceRunning, platform::kServiceStartPending, platform::kServiceStopPending}) {
    fakeManager m;
    m.services["Corvane"].st.state = state;
    // Set far above the number of queries made here, so that a pending state does not settle
    // during the run.
    m.services["Corvane"].queriesUntilStopped = m.services["Corvane"].queriesUntilRunning = 100;
    auto r = runReset({"-confirm"}, m, reset, "reset\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // refused before the question
    EXPECT_EQ(r.err,
              "reset-admin: the Corvane service is running and would write the old admin password back: stop it "
              "first (corvane-server stop), run reset-admin again, then start it again (corvane-server start); or "
              "use -restart-service, which does all three\n");
  }
  EXPECT_EQ(resets, 0);

  // With -restart-service the service is stopped, reset and started again.
  fakeManager m;
  auto& s = m.services["Corvane"];
  s.st.state = platform::kServiceRunning;
  // Lets the stop take a few queries, so the command has to wait for it rather than find the
  // service stopped at once.
  s.queriesUntilStopped = 2;
  auto r = runReset({"-restart-service"}, m, [&](const std::string&) -> server::resetAdminResult {
    // Has to be checked inside the reset step, because by the time runResetAdmin returns the
    // service is running again.
    EXPECT_EQ(s.st.state, platform::kServiceStopped);
    ++resets;
    return {4, core::Ok()};
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "admin password cleared (4 technician access code(s) preserved)\n"
            "the Corvane service restarted successfully\nopen the web console and create a new admin password\n");
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(s.st.state, platform::kServiceRunning);
}

}  // namespace
}  // namespace corvane::cli
