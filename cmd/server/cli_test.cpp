/*
 * Pins down what the command line does and what the administrator's texts say about it. The flag
 * and port tests run tables through the parsing functions, and the Main tests call the whole
 * dispatch with arguments that end before a server starts, comparing the captured standard error
 * word for word. The Readme tests take defaults and help from the program itself and look for them
 * in the documents, so they need CORVANE_SOURCE_DIR. Some tests change environment variables,
 * which the whole process shares.
 */
#include "cmd/server/cli.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/server/flags.h"
#include "cmd/server/service_cmds.h"
#include "cmd/server/service_control.h"
#include "internal/discover/discover.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/version/version.h"

namespace corvane::cli {
namespace {

TEST(RunFlags, FormsOfFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string data, store, addr, name;
    bool noDiscovery;
  };
  // One or two dashes mean the same, and a value follows "=" or is the next argument; a boolean
  // takes its value by "=" alone. Parsing stops at the first plain word or at "--": after "HELP"
  // the -data is left unread and the default "data" stays.
  const Case cases[] = {
      {{}, "data", "", ":8967", defaultName(), false},
      {{"-data", "/srv/k", "--store=/mnt/s", "-addr=0.0.0.0:9443", "--name", "lab", "-no-discovery"},
       "/srv/k", "/mnt/s", "0.0.0.0:9443", "lab", true},
      {{"-no-discovery=false", "-data=x"}, "x", "", ":8967", defaultName(), false},
      {{"--no-discovery=1", "HELP", "-data", "ignored"}, "data", "", ":8967", defaultName(), true},
      {{"-data", "a", "--", "-data", "b"}, "a", "", ":8967", defaultName(), false},
  };
  for (const auto& c : cases) {
    auto p = parseRunFlags("run", c.args);
    // -1 means that the program would go on to run; the output, shown on failure, holds the
    // parser's error.
    EXPECT_EQ(p.exitStatus, -1) << p.output;
    EXPECT_EQ(p.opts.cfg.DataDir, c.data);
    EXPECT_EQ(p.opts.cfg.StoreDir, c.store);
    EXPECT_EQ(p.opts.addr, c.addr);
    EXPECT_EQ(p.opts.cfg.Name, c.name);
    EXPECT_EQ(p.opts.noDiscovery, c.noDiscovery);
    EXPECT_EQ(p.opts.cfg.Version, version::Current());
  }
}

TEST(RunFlags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  // The error names the flag with one dash and without its value, so "--bogus=1" is reported as
  // -bogus. Help counts even after valid flags, as in the last case.
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"-data"}, 2, "flag needs an argument: -data"},
      {{"-no-discovery=maybe"}, 2, "invalid boolean value \"maybe\" for -no-discovery: parse error"},
      {{"---data"}, 2, "bad flag syntax: ---data"},
      {{"-help"}, 0, "Usage of run:"},
      {{"-data", "d", "-h"}, 0, "Usage of run:"},
  };
  for (const auto& c : cases) {
    auto p = parseRunFlags("run", c.args);
    EXPECT_EQ(p.exitStatus, c.status) << c.args[0];
    // The first line is the error for status 2 and the usage heading for status 0; the flag list
    // has to follow in both.
    EXPECT_EQ(p.output.substr(0, p.output.find('\n')), c.firstLine);
    EXPECT_NE(p.output.find("  -addr string\n    \tHTTPS listen address for the API and web console (default \":8967\")\n"),
              std::string::npos);
    // A boolean that is off by default shows neither a type nor a default.
    EXPECT_NE(p.output.find("  -no-discovery\n    \tdisable the UDP LAN discovery responder\n"), std::string::npos);
  }
}

TEST(ApiPort, Table) {
  struct Case {
    std::string addr;
    int port;
  };
  // ":https" gives 8967 because this function does not look up service names; listenPort does. An
  // IPv6 address needs brackets for its port to be read, and an explicit port 0 stays 0.
  const Case cases[] = {{":8967", 8967}, {"0.0.0.0:9443", 9443}, {":https", 8967}, {"kelm.local", 8967},
                        {"[::1]:8443", 8443}, {"::1", 8967}, {"127.0.0.1:0", 0}};
  for (const auto& c : cases) EXPECT_EQ(apiPort(c.addr), c.port) << c.addr;
}

TEST(DataLockWait, FromTheEnvironment) {
  using std::chrono::seconds;
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::chrono::milliseconds> wait;
  };
  // "0" is a wait of zero length, which differs from no wait being named. 3600 and 3601 stand on
  // the two sides of the limit, and signs, units, spaces and fractions make the value count as
  // unset.
  const Case cases[] = {{nullptr, std::nullopt}, {"", std::nullopt},     {"0", seconds(0)},
                        {"5", seconds(5)},       {"3600", seconds(3600)}, {"3601", std::nullopt},
                        {"-1", std::nullopt},    {"2s", std::nullopt},    {" 2", std::nullopt},
                        {"1.5", std::nullopt}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("CORVANE_DATA_LOCK_WAIT", c.value, 1);
    } else {
      ::unsetenv("CORVANE_DATA_LOCK_WAIT");
    }
    EXPECT_EQ(dataLockWaitFromEnv(), c.wait) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CORVANE_DATA_LOCK_WAIT");
}

TEST(Main, InstallOnlyFlagsRefused) {
  testing::internal::CaptureStderr();
  // The media path alone is enough for the refusal, without -enable-pxe.
  EXPECT_EQ(Main({"-pxe-media", "/x"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "corvane-server: -enable-pxe and -pxe-media are only valid with the install command\n");
  // Reading the captured text ended the first capture, so the second call needs its own.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"help"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kUsage) + "\n");
}

// Where there is no service manager, the service commands say so in words an
// administrator can act on, not as a refusal to elevate.
TEST(Main, ServiceCommandsWithoutAServiceManager) {
  const char* had = std::getenv("CORVANE_SERVICE_DIR");
  // Copied before unsetenv, which may invalidate the pointer that getenv returned; after that
  // `had` is just tested for null.
  std::string kept = had ? had : "";
  ::unsetenv("CORVANE_SERVICE_DIR");
  for (const char* cmd : {"stop", "start"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Main({cmd}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("corvane-server: ") + cmd +
                  ": this machine has no Windows service manager, so the Corvane service cannot be installed, started "
                  "or stopped here: run corvane-server in a terminal and stop it with Ctrl+C (tests set "
                  "CORVANE_SERVICE_DIR to a folder that stands in for the manager)\n");
  }
  // Put back for later tests in this process; a variable that was unset stays unset.
  if (had) ::setenv("CORVANE_SERVICE_DIR", kept.c_str(), 1);
}

// The administrator's first steps in README.md name the program's real flags,
// defaults and files.
TEST(Readme, FirstStepsMatchTheProgram) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/README.md");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string head = "## First steps for an administrator\n";
  auto at = readme.find(head);
  ASSERT_NE(at, std::string::npos) << "README.md has no first steps for an administrator";
  // The section ends before the next second-level heading. If none follows, find returns npos and
  // the huge count makes substr run to the end of the file.
  const std::string steps = readme.substr(at, readme.find("\n## ", at + head.size()) - at);

  // No arguments give the defaults, which the claims below are built from.
  auto run = parseRunFlags("run", {});
  auto help = parseRunFlags("run", {"-h"}).output;
  std::ostringstream out, err;
  std::istringstream none;
  // Asking for help returns 0 before anything is reset; its text is read from the error stream,
  // and the input is empty.
  ASSERT_EQ(runResetAdmin({"-h"}, none, out, err), 0);
  const std::string resetHelp = err.str();
  // What follows the last colon: ":8967" becomes "8967".
  const std::string port = run.opts.addr.substr(run.opts.addr.rfind(':') + 1);
  // Most values are put in from the program, so changing a default such as the port fails here
  // until README.md says the same.
  const std::vector<std::string> claims = {
      "`https://localhost:" + port + "/`",
      "(`-addr` is `" + run.opts.addr + "`)",
      "UDP " + std::to_string(discover::DefaultPort) + ", on every IPv4 address",
      "`-no-discovery`",
      "**The data folder** is `" + run.opts.cfg.DataDir + "`",
      "`-data <dir>`",
      "`" + std::string(tlsutil::CertFileName) + "` in the data folder",
      "corvane-server reset-admin -data",
      "`corvane-server stop` and `corvane-server start`",
      "`-restart-service`",
      "-confirm",
      "`dism.exe`",
      "`net.exe` and `icacls.exe`"};
  for (const std::string& claim : claims) {
    // EXPECT rather than ASSERT, so that one run reports all missing claims.
    EXPECT_NE(steps.find(claim), std::string::npos) << claim;
  }
  // A flag with a value is followed by a space and a boolean by a line end; asking for one of them
  // keeps a longer name such as "-database" from passing for "-data".
  auto lists = [](const std::string& usage, const std::string& flag) {
    return usage.find("  " + flag + " ") != std::string::npos || usage.find("  " + flag + "\n") != std::string::npos;
  };
  for (const char* flag : {"-addr", "-data", "-no-discovery"}) EXPECT_TRUE(lists(help, flag)) << flag << " in\n" << help;
  for (const char* flag : {"-data", "-restart-service", "-confirm"}) {
    EXPECT_TRUE(lists(resetHelp, flag)) << flag << " in\n" << resetHelp;
  }
  EXPECT_NE(std::string(kUsage).find("corvane-server start|stop"), std::string::npos);
}

// The Windows administrator's text of the release zip names the program's real
// commands, flags, service and ports.
TEST(Readme, WindowsTextMatchesTheProgram) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/scripts/README-Windows.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty text, so this ends the test with one failure
  // instead of one for each claim.
  ASSERT_FALSE(text.empty());
  auto run = parseRunFlags("run", {});
  auto help = parseRunFlags("run", {"-h"}).output;
  const std::string port = run.opts.addr.substr(run.opts.addr.rfind(':') + 1);
  // The space after each firewall port closes the number: without it "localport=8967" would also
  // be found in "localport=89670".
  for (const std::string& claim : std::vector<std::string>{
           "https://localhost:" + port + "/", "(default " + run.opts.addr + ")",
           "protocol=TCP localport=" + port + " ", "protocol=UDP localport=" + std::to_string(discover::DefaultPort) + " ",
           "the service \"" + std::string(kServiceName) + "\"", "Without -data it is the folder \"" +
           run.opts.cfg.DataDir + "\"", "corvane-server.exe install -data", "corvane-server.exe uninstall",
           "corvane-server.exe stop", "corvane-server.exe start", "reset-admin -data", "-restart-service",
           "Kelm stopped", "corvane.log"}) {
    EXPECT_NE(text.find(claim), std::string::npos) << claim;
  }
  // Every run flag it names is one the program has.
  for (const char* flag : {"-data", "-store", "-addr", "-name", "-no-discovery"}) {
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
    // The two leading spaces match how the help starts a flag's line, so a flag mentioned inside a
    // description, after a single space, does not count.
    EXPECT_NE(help.find("  " + std::string(flag)), std::string::npos) << flag << " in\n" << help;
  }
}

}  // namespace
}  // namespace corvane::cli
