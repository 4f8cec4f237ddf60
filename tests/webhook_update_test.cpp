// Outgoing webhooks and the check for newer versions against the real server,
// with curl: a python3 receiver checks the signature with openssl, and python3's
// http.server serves the latest-version manifest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ChildProgram;
using testsupport::ReadFile;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// A python3 program that prints a line holding its port once it listens; the port.
int portOf(ChildProgram& p, const std::string& before) {
  int port = 0;
  // The output file is read afresh on each try. Text that is not there yet, or is not yet followed
  // by a number, counts as not ready.
  bool up = testsupport::WaitFor([&] {
    std::string out = p.out();
    size_t at = out.find(before);
    if (at == std::string::npos) return false;
    // atoi stops at the first character that is not a digit, so text after the port on the same
    // line does no harm.
    port = std::atoi(out.c_str() + at + before.size());
    return port > 0;
  });
  EXPECT_TRUE(up) << p.err();
  return port;
}

class SystemWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = TempDir("corvane-hooks-");
    // Only the data folder is prepared here. Each test calls start() itself, because some must
    // first learn a port that goes into the server's environment.
    testsupport::SeedAdminPassword(work_ + "/data", "correct horse battery");
  }
  void TearDown() override {
    // The server object goes before the folder that holds its data.
    s_.reset();
    fs::remove_all(work_);
  }
  void start(std::map<std::string, std::string> env = {}) {
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data", std::move(env));
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    // The login stores its session cookie in jar_, which every later admin() call sends. A failed
    // ASSERT here leaves only start(), not the test that called it.
    Reply r = admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    // curl reads the cookies from the jar before the request and writes them back after it, so one
    // file carries the session across separate curl processes.
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }

  // Null until start() has run, so admin() may not be called before it.
  std::unique_ptr<ServerProcess> s_;
  std::string work_, jar_;
};

// Follows one event from the API to the receiver, checks its text and signature, then looks for
// the secret and the URL's token where they must not appear.
TEST_F(SystemWithServer, StoredEventsArePostedSignedAndTheTokenStaysOutOfTheLog) {
  start();
  const std::string hooks = work_ + "/received";
  fs::create_directories(hooks);
  ChildProgram receiver({"python3", testsupport::SourceDir() + "/internal/server/activity/testdata/webhook_receiver.py",
                         hooks, "200"});
  int port = portOf(receiver, "ready ");
  ASSERT_GT(port, 0);
  // The last path segment plays the token; the log may show this address only up to the port.
  const std::string url = fmt::format("http://127.0.0.1:{}/services/T01/B02/SeCrEtToKeN", port);

  Reply saved = admin("POST", "/api/v1/webhook",
                      {"--data", R"({"enabled":true,"url":")" + url + R"(","format":"slack","regenerate_secret":true})"});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Taken from this reply because the later GET of the settings is expected not to contain it.
  const std::string secret = str(ParseBody(saved.body), "secret");
  ASSERT_EQ(secret.size(), 64u);

  Reply t = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
  ASSERT_EQ(t.status, 201) << t.body;
  // The event is sent with the technician's code as bearer token, not with the admin's cookies;
  // that is how "by Anna" gets into the message.
  Reply ev = Curl(s_->url("/api/v1/events"),
                  {"-X", "POST", "-H", "Authorization: Bearer " + str(ParseBody(t.body), "code"), "--data-binary",
                   R"({"type":"deploy","result":"success","hostname":"PC7","image_name":"Win11","duration_s":725})"});
  ASSERT_EQ(ev.status, 201) << ev.body;

  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(hooks + "/1.body"); }));
  // 725 seconds are 12 * 60 + 5, shown as 12m05s. The whole body is compared, as the signature
  // covers every byte of it.
  EXPECT_EQ(ReadFile(hooks + "/1.body"), R"({"text":"Deploy succeeded - Win11 on PC7 by Anna [12m05s]"})");
  // openssl computes the HMAC independently over the bytes as they were received.
  auto dgst = RunTool({"openssl", "dgst", "-sha256", "-hmac", secret, hooks + "/1.body"});
  ASSERT_EQ(dgst.status, 0) << dgst.err;
  std::string mac(core::TrimSpace(dgst.out));
  // The digest is the last word of openssl's line. The line is trimmed first so that no newline
  // stays attached; the check below adds its own, which proves that the header ends right after
  // the digest.
  mac = mac.substr(mac.rfind(' ') + 1);
  EXPECT_THAT(ReadFile(hooks + "/1.headers"), HasSubstr("X-Corvane-Signature: sha256=" + mac + "\n"));

  // The receiver can have the body before the server has seen its answer and listed the delivery,
  // so this waits for the entry to appear.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ParseBody(admin("GET", "/api/v1/webhook").body).as_object().contains("recent"); }));
  Reply status = admin("GET", "/api/v1/webhook");
  EXPECT_THAT(status.body, HasSubstr(R"("recent":[{"time":)"));
  EXPECT_THAT(status.body, HasSubstr(R"("event_type":"deploy","status_code":200}])"));
  EXPECT_THAT(status.body, Not(HasSubstr(secret)));

  // A test send to an address that is not there fails, and says so without the token.
  Reply test = admin("POST", "/api/v1/webhook/test",
                     {"--data", fmt::format(R"({{"url":"http://127.0.0.1:{}/x/SeCrEtToKeN"}})", testsupport::FreePort())});
  // The request itself succeeds although the delivery does not; the outcome is in the body.
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_THAT(test.body, HasSubstr(R"("delivered":false)"));

  // Read after the test send, so the checks below cover both addresses that held the token.
  std::string log = s_->log();
  EXPECT_THAT(log, HasSubstr(fmt::format("webhook config updated: enabled=true url=\"http://127.0.0.1:{} (path redacted)\"", port)));
  EXPECT_THAT(log, HasSubstr("webhook test send to http://127.0.0.1:"));
  EXPECT_THAT(log, Not(HasSubstr("SeCrEtToKeN")));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// A receiver that answers after 8 s (beyond the 5 s an attempt may take), a burst
// of 300 events, then the address fixed: the next event goes out at once instead
// of behind the deliveries for the old address, and the full queue fills the log
// with at most one line a second.
TEST_F(SystemWithServer, AFixedAddressGetsTheNextEventAtOnceAfterABurstForASlowOne) {
  start();
  const std::string receiver = testsupport::SourceDir() + "/internal/server/activity/testdata/webhook_receiver.py";
  const std::string slowDir = work_ + "/slow", fastDir = work_ + "/fast";
  fs::create_directories(slowDir);
  fs::create_directories(fastDir);
  // Programs are started without a shell, so env sets the variable for this receiver alone.
  ChildProgram slow({"env", "WEBHOOK_RECEIVER_DELAY=8", "python3", receiver, slowDir, "200"});
  ChildProgram fast({"python3", receiver, fastDir, "200"});
  const int slowPort = portOf(slow, "ready "), fastPort = portOf(fast, "ready ");
  ASSERT_GT(slowPort, 0);
  ASSERT_GT(fastPort, 0);
  auto save = [&](int port) {
    Reply r = admin("POST", "/api/v1/webhook",
                    {"--data", fmt::format(R"({{"enabled":true,"url":"http://127.0.0.1:{}/hook"}})", port)});
    ASSERT_EQ(r.status, 200) << r.body;
  };
  save(slowPort);
  Reply t = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Burst"})"});
  ASSERT_EQ(t.status, 201) << t.body;
  const std::string code = str(ParseBody(t.body), "code");

  // 300 events over one connection: curl posts the same body to every address given.
  std::vector<std::string> burst = {"curl", "-k", "-sS", "-w", "\nstatus=%{http_code}\n", "-H",
                                    "Authorization: Bearer " + code, "--data-binary",
                                    R"({"type":"deploy","result":"success","hostname":"BURST"})"};
  // One curl process for all 300 keeps the burst much faster than a new process and connection for
  // each event would.
  for (int i = 0; i < 300; ++i) burst.push_back(s_->url("/api/v1/events"));
  auto posted = RunTool(burst);
  ASSERT_EQ(posted.status, 0) << posted.err;
  size_t accepted = 0;
  // curl's exit status does not tell whether the server accepted an event, so the status lines
  // that -w prints after each transfer are counted.
  for (size_t at = posted.out.find("status=201"); at != std::string::npos; at = posted.out.find("status=201", at + 1)) {
    ++accepted;
  }
  ASSERT_EQ(accepted, 300u);
  // Four deliveries are waiting for the slow receiver's answers.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(slowDir + "/4.body"); }));

  // Changed only once four deliveries are known to be under way, so that which of them still
  // belong to the old address does not depend on timing.
  save(fastPort);
  // Four deliveries at a time through 256 waiting ones of 18 s would take 256 / 4 * 18 = 1152 s,
  // far beyond WaitFor's default limit of 30 s, so an event stuck behind them fails the test.
  auto t0 = std::chrono::steady_clock::now();
  Reply ev = Curl(s_->url("/api/v1/events"), {"-X", "POST", "-H", "Authorization: Bearer " + code, "--data-binary",
                                              R"({"type":"deploy","result":"success","hostname":"AFTER"})"});
  ASSERT_EQ(ev.status, 201) << ev.body;
  // Behind 256 waiting deliveries of up to 18 s each, it would come after 19 minutes.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(fastDir + "/1.body"); }));
  std::printf("the event after the fix arrived after %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // The first body at the new address is the new event, so no waiting BURST event was sent there
  // ahead of it.
  EXPECT_THAT(ReadFile(fastDir + "/1.body"), HasSubstr(R"("hostname":"AFTER")"));
  // Only the four that were running ever reached the slow receiver (up to two attempts each).
  EXPECT_FALSE(fs::exists(slowDir + "/9.body"));

  // One line a second at most for the 40 events the full queue refused, the later
  // ones with a count.
  std::vector<std::string> lines, stamps;
  // Collects the matching lines anew from the whole log on each try, and is satisfied when the
  // latest of them carries a count of further refusals.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    lines.clear();
    std::string log = s_->log();
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find("too many deliveries waiting") != std::string::npos) lines.push_back(line);
      // Text after the last newline is still examined, then the scan ends.
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return !lines.empty() && lines.back().find(" more ") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines.front(), HasSubstr("webhook: too many deliveries waiting; deploy event not delivered"));
  for (const auto& l : lines) stamps.push_back(l.substr(0, 19));  // "2006/01/02 15:04:05"
  // Sorting puts equal stamps side by side, so finding no equal neighbours means that no two lines
  // share a second.
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end()) << ::testing::PrintToString(lines);
  EXPECT_THAT(s_->log(), HasSubstr("webhook: settings changed; "));
}

TEST_F(SystemWithServer, VersionCheckAgainstAManifestOnLoopback) {
  const std::string site = work_ + "/site";
  // The manifest begins with a UTF-8 byte order mark, which the check has to accept.
  WriteFile(site + "/latest-version.json", "\xEF\xBB\xBF{\"version\":\"99.0.0\",\"url\":\"\"}\n");
  // Port 0 lets the system choose, and -u turns off Python's output buffering; otherwise the line
  // with the port could stay in the buffer while portOf waits for it.
  ChildProgram http({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site, "0"});
  int port = portOf(http, " port ");
  ASSERT_GT(port, 0);
  // The manifest server has to run first, because its port is part of the address the server is
  // started with.
  start({{"CORVANE_UPDATE_URL", fmt::format("http://127.0.0.1:{}/latest-version.json", port)}});

  Reply check = admin("POST", "/api/v1/serverupdate/check");
  ASSERT_EQ(check.status, 200) << check.body;
  bj::value v = ParseBody(check.body);
  EXPECT_EQ(str(v, "latest"), "99.0.0");
  EXPECT_TRUE(v.at("available").as_bool());
  // A second check finds the same version again; the log must still announce it just once, which
  // the search from first + 1 confirms.
  ASSERT_EQ(admin("POST", "/api/v1/serverupdate/check").status, 200);
  std::string log = s_->log();
  size_t first = log.find("a newer Corvane release is published: 99.0.0 (this Kelm runs ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("a newer Corvane release is published", first + 1), std::string::npos);

  // With the manifest gone, the file server answers 404. The check reports that as 502, with the
  // upstream address and reason in its error.
  fs::remove(site + "/latest-version.json");
  Reply failed = admin("POST", "/api/v1/serverupdate/check");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(str(ParseBody(failed.body), "error"),
            fmt::format("update check failed: GET http://127.0.0.1:{}/latest-version.json: 404 File not found", port));
}

TEST_F(SystemWithServer, VersionCheckSwitchedOff) {
  // Written with a capital to show that case does not matter; the messages below still say "off".
  start({{"CORVANE_UPDATE_URL", "Off"}});
  // Looked for without waiting, so the line has to be in the log by the time start() has logged
  // in.
  EXPECT_THAT(s_->log(), HasSubstr("update checking disabled (CORVANE_UPDATE_URL=off)"));
  Reply check = admin("POST", "/api/v1/serverupdate/check");
  EXPECT_EQ(check.status, 409);
  EXPECT_EQ(str(ParseBody(check.body), "error"), "update checking is disabled by CORVANE_UPDATE_URL=off");
  // Reading the state still works when checking is off, and tells that the setting is the cause.
  EXPECT_THAT(admin("GET", "/api/v1/serverupdate").body, HasSubstr(R"("operator_disabled":true)"));
}

}  // namespace
}  // namespace corvane::testing
