#include "internal/server/servicing/dism.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "internal/server/servicing/dism_testutil.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DismBuilds, FamiliesVersionsAndHelpOutput) {
  struct Case {
    int64_t build, family;
  } families[] = {{19041, 19041}, {19045, 19041}, {19042, 19041}, {22000, 22000}, {22621, 22621},
                  {22631, 22621}, {26100, 26100}, {26200, 26100}, {26300, 26100}, {27000, 27000}};
  // Covers base builds, later builds that map to them, and 27000, which is in no list and must
  // come back unchanged.
  for (auto c : families) EXPECT_EQ(dismBuildFamily(c.build), c.family) << c.build;

  // Surrounding blanks are ignored and a fourth field is optional, while a missing or non-numeric
  // third field gives 0.
  struct VCase {
    const char* version;
    int64_t build;
  } versions[] = {{"10.0.22631.2861", 22631}, {" 10.0.19045 ", 19045}, {"10.0", 0}, {"", 0}, {"10.0.x.1", 0},
                  {"10.0.26100", 26100}};
  for (auto c : versions) EXPECT_EQ(imageBuildNumber(c.version), c.build) << c.version;

  EXPECT_EQ(parseDismBuild("\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.22621.2792\r\n"), 22621);
  // Neither the capital letter nor the space after the colon is required.
  EXPECT_EQ(parseDismBuild("version:10.0.26100.1"), 26100);
  EXPECT_EQ(parseDismBuild("Image Version: 10.0.19041.1 and Version: 10.0.22621.1"), 19041);  // first match
  // Help output needs all four numbers, unlike an image version, where three are enough.
  EXPECT_EQ(parseDismBuild("Version: 10.0.22621"), 0);
  EXPECT_EQ(parseDismBuild(""), 0);
}

TEST(DismBuilds, UpLevelErrorText) {
  EXPECT_EQ(makeUpLevelServicingError(26100, 22621).message(),
            "this image is Windows build 26100, which needs DISM build 26100 or newer to service, but the newest "
            "DISM on this Kelm is build 22621. Install the Windows ADK for Windows 11, version 24H2 or newer on the "
            "Kelm (only its Deployment Tools feature is needed) and try again - no restart needed - or run the Kelm "
            "on a Windows host of that release or newer.");
  // 27000 has no release name, so the advice falls back to the general wording about the image's
  // release.
  auto e = makeUpLevelServicingError(27000, 26100);
  EXPECT_THAT(e.message(), HasSubstr("needs DISM build 27000 or newer"));
  EXPECT_THAT(e.message(), HasSubstr("Install the Windows ADK for this image's Windows release or newer on"));
  // Asserted first because the next two lines dereference the payload.
  ASSERT_NE(e.as<upLevelServicingError>(), nullptr);
  EXPECT_EQ(e.as<upLevelServicingError>()->imageBuild, 27000);
  EXPECT_EQ(e.as<upLevelServicingError>()->dismBuild, 26100);
  // The family goes in the "needs" number, the build itself stays in the first.
  EXPECT_THAT(makeUpLevelServicingError(26200, 22631).message(),
              StartsWith("this image is Windows build 26200, which needs DISM build 26100 or newer to service, but "
                         "the newest DISM on this Kelm is build 22631."));
}

// Lines are passed already trimmed, as the callers do. "== 5 =" is noise by its characters alone,
// without a known prefix.
TEST(DismOutput, NoiseLines) {
  for (const char* noise : {"[==========================100.0%==========================]", "Processing 1 of 2",
                            "Deployment Image Servicing and Management tool", "Version: 10.0.22621.1",
                            "Image Version: 10.0.22631.1", "", "100.0%", "== 5 ="}) {
    EXPECT_TRUE(isDismNoiseLine(noise)) << noise;
  }
  // Prefixes are matched with case, so "processing" is kept, and the comma in "1,2" is not a noise
  // character.
  for (const char* info : {"Error: 87", "The operation completed successfully.", "processing lower case", "1,2"}) {
    EXPECT_FALSE(isDismNoiseLine(info)) << info;
  }
}

TEST(DismOutput, Condense) {
  EXPECT_EQ(condenseDismOutput("A\nA\nB"), "A\nB\n(1 progress/duplicate line(s) omitted)");
  // The newline at the end leaves an empty last line, which is counted too: one repeat plus one
  // blank makes 2.
  EXPECT_EQ(condenseDismOutput("A\nA\nB\n"), "A\nB\n(2 progress/duplicate line(s) omitted)");
  // The lone carriage return separates the progress bar from "B". The bar and the blank last line
  // are the 2 omitted.
  EXPECT_EQ(condenseDismOutput("  A \r\n[===10%===]\rB\r\n"), "A\nB\n(2 progress/duplicate line(s) omitted)");
  // Repeats that are not adjacent stay, and with nothing omitted there is no count line.
  EXPECT_EQ(condenseDismOutput("A\nB\nA"), "A\nB\nA");

  std::string big;
  // The total is 33000 bytes, about twice the limit, so the start must be cut off.
  for (int i = 0; i < 3000; ++i) big += fmt::format("line {:05}\n", i);  // 11 bytes each
  std::string c = condenseDismOutput(big);
  EXPECT_THAT(c, StartsWith("...(truncated, showing the last 16KB)...\n"));
  // The count is still there because it is appended before cutting; its 1 is the blank after the
  // last newline.
  EXPECT_THAT(c, testing::EndsWith("line 02999\n(1 progress/duplicate line(s) omitted)"));
  // The limit covers the kept tail only, with the marker line on top. The final trim takes
  // nothing, since the text starts with a dot and ends with a bracket.
  EXPECT_EQ(c.size(), std::string("...(truncated, showing the last 16KB)...\n").size() + 16384);
}

// The rows cover an explanation after blanks, a log file pointer in its place, a second error line
// that is skipped, a bare carriage return as line end, an error line with nothing after it, and
// the fallback to the run's own error.
TEST(DismOutput, FirstError) {
  core::Error err("exit status 87");
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"Processing 1 of 1\r\nError: 87\r\n\r\nThe parameter is incorrect.\r\n", "Error: 87 - The parameter is incorrect."},
      {"Error: 2\r\n\r\nThe DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\r\n", "Error: 2"},
      {"  Error: 5  \n[==50.0%==]\nError code 0x5\nAccess is denied.\n", "Error: 5 - Access is denied."},
      {"The operation failed with Error code 0x800f081f\rThe source files could not be found.",
       "The operation failed with Error code 0x800f081f - The source files could not be found."},
      {"Error: 1168\r\n", "Error: 1168"},
      {"error: 87 lower case is no error line\nnothing\n", "exit status 87"},
      {"", "exit status 87"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstError(c.output, err), c.want) << c.output;
}

TEST(DismOutput, PercentWriter) {
  std::vector<double> seen;
  dismPercentWriter w([&](double p) { seen.push_back(p); });
  // One piece with two figures reports only the later one, so 10.0 is never seen.
  w.Write("\r[=====      10.0%       ]\r[=======     25.5%      ]");
  EXPECT_EQ(seen, std::vector<double>{25.5});
  // Matches as a number but exceeds 100, so the callback is not called.
  w.Write("[ 150% ]");
  w.Write("no percentage here");
  EXPECT_EQ(seen, std::vector<double>{25.5});
  w.Write("7% then 1000% then 99.9%");  // "1000%" reads as "000%"
  EXPECT_EQ(seen, (std::vector<double>{25.5, 99.9}));
  w.Write("100%");
  EXPECT_EQ(seen.back(), 100);
  // An empty callback is allowed, and Write must return before using it.
  dismPercentWriter none({});
  none.Write("50%");  // no callback: nothing happens
}

// Gives each test its own temporary folder and a machine description made of plain fields. The
// hooks from host() read those fields at call time, so changes made after the tool is built take
// effect.
class DismChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::MakeTempDir(fs::temp_directory_path().string(), "dism-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The hooks capture the fixture itself, so a tool built from them must not outlive it. The probe
  // timeout is left at 0, which the constructor turns into the default.
  DismHost host() {
    return DismHost{.kitsRoot10 = [this]() -> core::Result<std::string> {
                      // An empty kits_ plays the part of a missing registry value, the case for
                      // tests that do not set it.
                      if (kits_.empty()) return core::Fail(core::Error("registry: no such value"));
                      return kits_;
                    },
                    .getenv = [this](const std::string& k) -> std::optional<std::string> {
                      auto it = env_.find(k);
                      if (it == env_.end()) return std::nullopt;
                      return it->second;
                    },
                    .now = [this] { return now_; }};
  }

  std::string dir_;
  std::string kits_;
  std::map<std::string, std::string> env_;
  // The clock stands still unless a test moves it. It must not start at the zero time, which
  // DismTool takes to mean that no probe has happened yet.
  core::Time now_ = core::Time::FromUnix(1'800'000'000);
};

TEST_F(DismChoice, NewerAdkCopyWinsAndIsLoggedOnce) {
  env_["SystemRoot"] = dir_ + "/Windows";
  installFakeDism(dir_ + "/Windows/System32", "10.0.19041.3636");
  env_["ProgramFiles(x86)"] = dir_ + "/Program Files (x86)";
  std::string adk = installFakeAdk(dir_ + "/Program Files (x86)", "10.0.22621.2792");

  DismTool tool(host());
  // Listing candidates neither probes nor logs, so the capture on the next line still sees the
  // first choice being made.
  EXPECT_EQ(tool.adkDismCandidates(), std::vector<std::string>{adk});
  core::log::Capture logs;
  EXPECT_EQ(tool.resolvedDismBuild(), 22621);
  EXPECT_EQ(tool.dismExe(), adk);
  // The whole list is compared, so asking for build and path in turn must log once, not twice.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"servicing: using newer ADK DISM \"" + adk +
                                                   "\" (build 22621) instead of the inbox DISM (build 19041)"});
  logs.clear();
  // Zero age forces a real probe. It finds the same copy, and an unchanged path must not be logged
  // again.
  EXPECT_EQ(tool.reresolveDISM(std::chrono::nanoseconds(0)), 22621);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DismChoice, TieKeepsInboxAndRootsAreOrderedAndDeduplicated) {
  env_["SystemRoot"] = dir_ + "/Windows";
  installFakeDism(dir_ + "/Windows/System32", "10.0.22621.1");
  // The registry root and ProgramFiles name the same folder; ProgramFiles(x86) has none.
  kits_ = dir_ + "/PF/Windows Kits/10/";
  env_["ProgramFiles"] = dir_ + "/PF";
  env_["ProgramFiles(x86)"] = dir_ + "/PF86";
  std::string adk = installFakeAdk(dir_ + "/PF", "10.0.22621.2792");

  DismTool tool(host());
  auto cands = tool.adkDismCandidates();
  // Three roots shrink to one candidate: the trailing slash of the registry root is stripped,
  // making it equal to the ProgramFiles one, and PF86 holds no ADK.
  ASSERT_EQ(cands.size(), 1u);
  // Normalised on both sides so that only the location matters, not how the separators were
  // written.
  EXPECT_EQ(fs::path(cands[0]).lexically_normal(), fs::path(adk).lexically_normal());
  core::log::Capture logs;
  // Both copies are build 22621, and an ADK copy must be strictly newer to replace the inbox one.
  EXPECT_EQ(tool.dismExe(), "dism.exe");
  EXPECT_EQ(tool.resolvedDismBuild(), 22621);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DismChoice, NoDismAnywhereAllowsEveryImageAndRunsFailToStart) {
  env_["PATH"] = dir_;  // not consulted by the choice; the process's own PATH holds no dism.exe
  DismTool tool(host());
  EXPECT_EQ(tool.resolvedDismBuild(), 0);
  EXPECT_EQ(tool.dismExe(), "dism.exe");
  // Build 0 means unknown, and an unknown DISM does not refuse an image; the failure appears when
  // the run is attempted.
  EXPECT_TRUE(tool.dismCanServiceImage("10.0.26100.1"));
  core::log::Capture logs;
  auto r = tool.runDism({"/Get-WimInfo", "/WimFile:x.wim", "/Index:1"});
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().message(), HasSubstr("dism.exe"));
  ASSERT_FALSE(logs.lines().empty());
  // A program that could not be started is logged in the same form as one that ran and failed.
  EXPECT_THAT(logs.lines()[0], StartsWith("dism /Get-WimInfo /WimFile:x.wim /Index:1 FAILED: "));
}

TEST_F(DismChoice, ServiceabilityAndTheThirtySecondReprobe) {
  env_["SystemRoot"] = dir_ + "/Windows";
  installFakeDism(dir_ + "/Windows/System32", "10.0.19041.1");
  env_["ProgramFiles"] = dir_ + "/PF";
  DismTool tool(host());

  struct Case {
    const char* version;
    bool ok;
  } cases[] = {{"10.0.19045.3803", true}, {"", true}, {"10.0", true}, {"10.0.19041.1", true}};
  // 19045 passes because it shares family 19041 with the inbox DISM. The empty and the two-field
  // version have no build to compare and pass as well.
  for (auto c : cases) EXPECT_EQ(bool(tool.dismCanServiceImage(c.version)), c.ok) << c.version;

  // 22000 is a family above 19041. The clock has not moved since the first probe, so the refusal
  // comes from the cached build.
  auto refused = tool.dismCanServiceImage("10.0.22000.1");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().as<upLevelServicingError>(), nullptr);
  EXPECT_EQ(refused.error().as<upLevelServicingError>()->dismBuild, 19041);
  EXPECT_THAT(refused.error().message(), HasSubstr("the Windows ADK for Windows 11, version 21H2 or newer"));

  // An ADK installed now is not seen by a retry within 30 s of the last probe ...
  installFakeAdk(dir_ + "/PF", "10.0.22621.2792");
  now_ = now_ + std::chrono::seconds(29);
  // 29 s is below the 30 s limit, so the new ADK stays unseen and the cached 19041 is used.
  EXPECT_FALSE(tool.dismCanServiceImage("10.0.22631.2861"));
  // ... but is found once that probe is 30 s old, without a restart.
  now_ = now_ + std::chrono::seconds(30);
  // The clock now stands 59 s after the first probe, so the check probes again. It finds 22621,
  // the family of image build 22631.
  EXPECT_TRUE(tool.dismCanServiceImage("10.0.22631.2861"));
  EXPECT_EQ(tool.resolvedDismBuild(), 22621);

  auto newer = tool.dismCanServiceImage("10.0.26100.1");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().as<upLevelServicingError>()->imageBuild, 26100);
  // The refusal must name the build from the latest probe, not the 19041 of the first one.
  EXPECT_EQ(newer.error().as<upLevelServicingError>()->dismBuild, 22621);
}

TEST_F(DismChoice, RunWithProgressAndFailure) {
  env_["SystemRoot"] = fakeSystemRoot();
  DismTool tool(host());
  std::string wim = makeTestWim(dir_, "one.wim", {});
  std::vector<double> seen;
  // An export makes the fake print progress, which the writer passes on while the run is still
  // going.
  auto r = tool.runDismProgress(core::Context(), [&](double p) { seen.push_back(p); },
                                {"/Export-Image", "/SourceImageFile:" + wim, "/SourceIndex:1",
                                 "/DestinationImageFile:" + dir_ + "/out.wim"});
  ASSERT_TRUE(r.status) << r.output;
  EXPECT_THAT(r.output, HasSubstr("The operation completed successfully.\r\n"));
  EXPECT_TRUE(fs::exists(dir_ + "/out.wim"));
  // The exact number depends on how the output arrives in pieces, since each piece reports one
  // figure at most. Hence a lower bound, rising order and a final 100.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);

  // Without a callback the output is the same.
  auto plain = tool.runDismProgress(core::Context(), {}, {"/Get-WimInfo", "/WimFile:" + wim, "/Index:1"});
  EXPECT_TRUE(plain.status);
  EXPECT_THAT(plain.output, HasSubstr("Index : 1\r\n"));

  // The fake DISM inherits this variable and fails with that code. It is removed right after the
  // run, before any assertion can leave the test and let it affect others.
  setenv("CORVANE_FAKE_DISM_FAIL", "87", 1);
  core::log::Capture logs;
  auto failed = tool.runDism({"/Get-WimInfo", "/WimFile:" + wim, "/Index:1"});
  unsetenv("CORVANE_FAKE_DISM_FAIL");
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "exit status 87");
  EXPECT_THAT(failed.output, HasSubstr("Error: 87\r\n"));  // returned whole, not condensed
  EXPECT_EQ(firstError(failed.output, failed.status.error()), "Error: 87 - The parameter is incorrect.");
  // One failed run gives one entry, with its whole condensed output inside it.
  ASSERT_EQ(logs.lines().size(), 1u);
  // The log holds the condensed text, with the banner and blank lines only counted, while the
  // caller above received the output in full.
  EXPECT_EQ(logs.lines()[0], "dism /Get-WimInfo /WimFile:" + wim +
                                 " /Index:1 FAILED: exit status 87\nError: 87\nThe parameter is incorrect.\n"
                                 "The DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\n"
                                 "(8 progress/duplicate line(s) omitted)");
}

TEST_F(DismChoice, CancelledRunReportsTheCancellation) {
  env_["SystemRoot"] = fakeSystemRoot();
  DismTool tool(host());
  std::string wim = makeTestWim(dir_, "one.wim", {});
  auto [ctx, cancel] = core::Context::WithCancel(core::Context());
  core::log::Capture logs;
  // Cancelling from the progress callback ensures that DISM has started and printed something by
  // then. The handle is copied into the lambda under a name of its own.
  auto r = tool.runDismProgress(ctx, [&, c = cancel](double) { c(); },
                                {"/Export-Image", "/SourceImageFile:" + wim, "/SourceIndex:1",
                                 "/DestinationImageFile:" + dir_ + "/out.wim"});
  ASSERT_FALSE(r.status);
  // The context's error must win over the exit status of the stopped process, so callers can tell
  // a cancellation from a failure.
  EXPECT_TRUE(r.status.error().is(core::ErrCanceled));
  // What was printed before the stop is still returned.
  EXPECT_THAT(r.output, HasSubstr("Exporting image"));
  EXPECT_FALSE(fs::exists(dir_ + "/out.wim"));
  EXPECT_TRUE(logs.contains("FAILED: context canceled"));
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

// A DISM whose "/?" never returns must not hold the choice (and every servicing
// run waiting on it) for ever: the probe gives up and counts it as build 0.
TEST(DismProbe, HungHelpRunIsCutOffAndCountsAsBuildZero) {
  DismStandin standin;
  standin.scenario(R"({"rules": [{"op": "help", "hang": true}]})");
  // Only the timeout is set; the other hooks stay empty and fall back to the process's real
  // environment, registry and clock.
  DismHost host;
  host.probeTimeout = std::chrono::seconds(5);  // room for the stand-in to start on a loaded machine
  DismTool tool(host);
  EXPECT_EQ(tool.resolvedDismBuild(), 0);
  // Build 0 passes the check at once, without the second probe that a refusal would cause.
  EXPECT_TRUE(tool.dismCanServiceImage("10.0.26100.1"));
  // A probe that timed out still counts as done. Were it not remembered, each later question would
  // wait out the timeout again.
  EXPECT_EQ(standin.calls("/?").size(), 1u);
}

}  // namespace
}  // namespace corvane::server
