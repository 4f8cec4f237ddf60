/*
 * Checks how the update address is chosen, how a manifest is fetched and judged, and how the
 * checker keeps, logs and reports results. A local HTTP or HTTPS server plays the maker's
 * endpoint, and its count of manifest answers shows whether a check really went out. The fetch
 * tests call fetchUpdateInfo directly; the checker tests either call checkUpdate themselves or
 * start the background task and wait on passes(). The environment variable and the config in the
 * temporary directory are read again while a checker lives, so tests change them between steps.
 */
#include "internal/server/access/update_check.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/settings/config.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using httpd::testing::TestServer;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs during static initialization, before main, so that a proxy set in the environment cannot
// take the requests meant for the loopback servers.
const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

const core::Context kBg;

// The manifest server: /m answers with `manifest` (status `status`), /to?u=ADDR
// redirects, /hop/N redirects N times before the manifest, /slow trickles.
class ManifestServer {
 public:
  // With a null tls the server speaks plain HTTP; the redirect test runs one of each kind side by
  // side.
  explicit ManifestServer(const httpd::TLSConfig* tls = nullptr)
      : srv_([this](httpd::ResponseWriter& w, httpd::Request& r) { serve(w, r); }, {}, tls) {}
  // Body and status change under one lock, so a request cannot get the new body with the old
  // status.
  void set(std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  int requests() const { return requests_.load(); }
  std::string url(const std::string& path = "/m") const { return srv_.url(path); }

 private:
  // Runs on the server's side while the test changes the answer. Redirects and /slow return before
  // the counter, so requests() counts manifest answers alone, whatever path led to them.
  void serve(httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string& p = r.Path();
    if (p == "/to") {
      w.Header().Set("Location", r.Query("u"));
      w.WriteHeader(302);
      return;
    }
    if (p.rfind("/hop/", 0) == 0) {
      int n = std::stoi(p.substr(5));
      // /hop/0 itself still redirects, to /m, so /hop/N makes N+1 redirects: /hop/9 gives ten and
      // /hop/10 eleven.
      w.Header().Set("Location", n == 0 ? "/m" : fmt::format("/hop/{}", n - 1));
      w.WriteHeader(302);
      return;
    }
    if (p == "/slow") {
      // The headers go out at once and promise 1000 bytes, then one space follows every 50 ms,
      // about 50 seconds in all. The loop ends early once the client is gone, so a timed-out fetch
      // does not hold up the server's shutdown.
      w.Header().Set("Content-Length", "1000");
      w.WriteHeader(200);
      for (int i = 0; i < 1000; ++i) {
        if (!w.Write(" ") || !w.Flush() || r.Context().waitFor(std::chrono::milliseconds(50))) return;
      }
      return;
    }
    ++requests_;
    std::lock_guard lk(mu_);
    w.WriteHeader(status_);
    (void)w.Write(body_);
  }

  std::mutex mu_;
  std::string body_ = R"({"version":"1.0.0"})";
  int status_ = 200;
  std::atomic<int> requests_{0};
  // Declared last because its handler uses the members above: it starts after they exist and is
  // destroyed before them.
  TestServer srv_;
};

// Fixes the trusted domain so that the results don't depend on the build's setting; the time limit
// and the certificate authorities keep their defaults.
updateFetchOptions opts() { return {.trustedDomain = "example.com"}; }

TEST(UpdateCheckURL, EnvironmentReplacesOrSwitchesOff) {
  unsetenv("CORVANE_UPDATE_URL");
  EXPECT_EQ(updateCheckURL(), std::string(updateAnnouncementEndpoint()));
  EXPECT_THAT(updateCheckURL(), HasSubstr(".invalid/latest-version.json"));  // the default build points nowhere
  struct {
    const char* env;
    std::string want;
  } cases[] = {{"  ", std::string(updateAnnouncementEndpoint())},
               {"off", ""},
               {" OFF ", ""},
               {"Off", ""},
               {" http://127.0.0.1:1/v.json ", "http://127.0.0.1:1/v.json"}};
  // The value is trimmed before it is judged, so " OFF " switches checking off and two spaces
  // count as unset.
  for (const auto& c : cases) {
    setenv("CORVANE_UPDATE_URL", c.env, 1);
    EXPECT_EQ(updateCheckURL(), c.want) << c.env;
  }
  unsetenv("CORVANE_UPDATE_URL");
}

TEST(FetchUpdateInfo, ManifestsAcceptedAndRefused) {
  ManifestServer srv;
  // The JSON text is 19 bytes long, so the padding brings the body to exactly 65536. Trailing
  // spaces are valid JSON, which leaves the size as the one thing that differs from the case with
  // a byte more.
  const std::string exact = R"({"version":"2.0.0"})" + std::string(kUpdateManifestLimit - 19, ' ');
  struct {
    std::string name, body;
    int status;
    std::string version, url, error;
  } cases[] = {
      {"plain", R"({"version":" 2.1.0 ","url":" https://www.example.com/dl/kelm.msi ","x":1})", 200, "2.1.0",
       "https://www.example.com/dl/kelm.msi", ""},
      {"bom", "\xEF\xBB\xBF{\"version\":\"2.0.0\"}", 200, "2.0.0", "", ""},
      {"exactly the limit", exact, 200, "2.0.0", "", ""},
      {"one byte more", exact + " ", 200, "", "", "update manifest exceeds 65536 bytes"},
      {"two values", R"({"version":"1"} {"version":"2"})", 200, "", "", "invalid character"},
      {"no version", R"({"version":"  ","url":""})", 200, "", "", "update manifest has no version"},
      {"null", "null", 200, "", "", "update manifest has no version"},
      {"wrong type", R"({"version":2})", 200, "", "", "json: cannot unmarshal"},
      {"not json", "<html>", 200, "", "", "invalid character"},
      {"status", "gone", 500, "", "", "GET " + srv.url() + ": 500 Internal Server Error"},
      {"port 443", R"({"version":"3","url":"https://EXAMPLE.com:443/x"})", 200, "3", "https://EXAMPLE.com:443/x", ""},
  };
  // An empty error marks a manifest that must be accepted. Errors are matched by a part of their
  // text, since the JSON ones carry further detail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.set(c.body, c.status);
    auto r = fetchUpdateInfo(kBg, srv.url(), opts());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Version, c.version);
      EXPECT_EQ(r->URL, c.url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
  srv.set("x", 404);
  auto r = fetchUpdateInfo(kBg, srv.url(), opts());
  ASSERT_FALSE(r);
  // The status error must stay reachable by type as well as by message, with the address and the
  // status line kept apart.
  const auto* se = r.error().as<httpStatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->url, srv.url());
  EXPECT_EQ(se->status, "404 Not Found");

  EXPECT_EQ(fetchUpdateInfo(kBg, "  ", opts()).error().message(), "update checking is disabled by the operator");
}

TEST(FetchUpdateInfo, DownloadAddressMustBeTrusted) {
  ManifestServer srv;
  const std::string refused = "update manifest download URL must be trusted example.com https";
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/kelm.msi", true},       {"https://www.example.com/kelm.msi", true},
      {"https://Example.COM:443/a", true},          {"http://example.com/kelm.msi", false},
      {"https://evil.example.net/kelm.msi", false}, {"https://notexample.com/", false},
      {"https://dl.example.com/", false},           {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},      {"https://example.com:8443/", false},
      {"example.com/kelm.msi", false},              {"ftp://example.com/", false},
  };
  for (const auto& c : cases) {
    // The doubled braces are fmt's escape for literal ones; the single pair takes the address.
    srv.set(fmt::format(R"({{"version":"2","url":"{}"}})", c.url));
    auto r = fetchUpdateInfo(kBg, srv.url(), opts());
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    // The message is read only when there is an error; a wrongly accepted address has already
    // failed the expectation above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), refused);
    }
  }
}

TEST(FetchUpdateInfo, RedirectsDowngradeLimitAndTimeOut) {
  TempDir dir;
  auto pki = httpd::testing::MakeSignedCert(dir.path());
  ManifestServer plain;
  ManifestServer tls(&pki.tls);
  plain.set(R"({"version":"2.0.0"})");
  tls.set(R"({"version":"2.0.1"})");
  updateFetchOptions o = opts();
  // The server's certificate comes from a test authority that the system does not know, so it has
  // to be named here. The plain server is fetched with the same options.
  o.caFile = pki.caFile;

  auto ok = fetchUpdateInfo(kBg, tls.url(), o);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Version, "2.0.1");
  // https -> http is refused; http -> https and https -> https are followed.
  auto down = fetchUpdateInfo(kBg, tls.url("/to?u=" + plain.url()), o);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), HasSubstr("update manifest redirect downgraded from https"));
  EXPECT_THAT(down.error().message(), StartsWith("httpclient: GET https://127.0.0.1:"));
  // The refusal must come before the redirect is followed: the plain server has answered no
  // manifest request at this point.
  EXPECT_EQ(plain.requests(), 0);
  auto up = fetchUpdateInfo(kBg, plain.url("/to?u=" + tls.url()), o);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Version, "2.0.1");

  // Ten redirects are followed, the eleventh is refused.
  ASSERT_TRUE(fetchUpdateInfo(kBg, plain.url("/hop/9"), o));
  auto many = fetchUpdateInfo(kBg, plain.url("/hop/10"), o);
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().message(), HasSubstr("stopped after 10 redirects"));

  // The limit covers the whole exchange, the body included.
  o.timeout = std::chrono::milliseconds(400);
  // The status and headers arrive at once and about eight spaces fit into 400 ms, so a limit that
  // covered only the wait for headers would miss this.
  auto slow = fetchUpdateInfo(kBg, plain.url("/slow"), o);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), HasSubstr("time-out"));
}

// The variable belongs to the whole process, so it is cleared on both sides of each test: a value
// from the shell or from an earlier test would change what the checker does.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("CORVANE_UPDATE_URL"); }
  void TearDown() override { unsetenv("CORVANE_UPDATE_URL"); }
  std::string statusJSON(const UpdateChecker& c) { return core::json::Marshal(c.status()); }
  TempDir dir_;
};

TEST_F(UpdateCheckerTest, ANewerVersionIsLoggedOnceAndFailuresKeepTheLastSuccess) {
  ManifestServer srv;
  setenv("CORVANE_UPDATE_URL", srv.url().c_str(), 1);
  UpdateChecker c(dir_.path(), "1.2.0", {.fetch = opts()});
  // Before the first check the version, address, times and error are left out of the JSON rather
  // than written empty.
  EXPECT_EQ(statusJSON(c), R"({"current":"1.2.0","available":false,"mode":"daily","checking":false,)"
                           R"("operator_disabled":false})");
  core::log::Capture logs;
  srv.set(R"({"version":"1.3.0","url":"https://example.com/kelm-1.3.0.msi"})");
  ASSERT_TRUE(c.checkUpdate(srv.url()));
  // The same version a second time must add no line; the count below expects one for both checks.
  ASSERT_TRUE(c.checkUpdate(srv.url()));
  ServerUpdateStatus s = c.status();
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Latest, "1.3.0");
  EXPECT_EQ(s.URL, "https://example.com/kelm-1.3.0.msi");
  EXPECT_FALSE(s.LastChecked.isZero());
  // A successful check stamps both times with the same value, so equality tells that the last
  // check worked.
  EXPECT_EQ(s.LastChecked, s.LastSuccess);
  int lines = 0;
  for (const auto& l : logs.lines()) lines += l == "a newer Corvane release is published: 1.3.0 (this Kelm runs 1.2.0)";
  EXPECT_EQ(lines, 1);

  srv.set("down", 503);
  auto failed = c.checkUpdate(srv.url());
  ASSERT_FALSE(failed);
  s = c.status();
  EXPECT_EQ(s.LastError, "GET " + srv.url() + ": 503 Service Unavailable");
  EXPECT_EQ(s.Latest, "1.3.0");
  // Equality is allowed because two checks can fall within one tick of the clock.
  EXPECT_TRUE(s.LastSuccess < s.LastChecked || s.LastSuccess == s.LastChecked);
  core::Time success = s.LastSuccess;

  // An older published version: not available, not logged.
  logs.clear();
  srv.set(R"({"version":"1.1.0"})");
  ASSERT_TRUE(c.checkUpdate(srv.url()));
  s = c.status();
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.Available);
  // The earlier release's address must go with it: this manifest names none, and the old link
  // would belong to another version.
  EXPECT_EQ(s.URL, "");
  EXPECT_TRUE(success < s.LastSuccess || success == s.LastSuccess);
  EXPECT_FALSE(logs.contains("newer"));

  // A development build counts every release as newer than itself.
  UpdateChecker dev(dir_.path(), "1.0.0-dev", {.fetch = opts()});
  srv.set(R"({"version":"1.0.0"})");
  ASSERT_TRUE(dev.checkUpdate(srv.url()));
  EXPECT_TRUE(dev.status().Available);
}

// One checker sees each saved value, so status() reads the mode from the config on every call. Any
// spelling but the exact word means daily, hence the trimming and lower-casing in
// handleUpdateConfig before it saves.
TEST_F(UpdateCheckerTest, ModeIsManualOnlyWhenSavedExactlySo) {
  UpdateChecker c(dir_.path(), "1.0.0");
  for (const char* saved : {"manual", "Manual", " manual", "daily", ""}) {
    ASSERT_TRUE(updateConfig(dir_.path(), [&](persistedConfig& p) { p.server_update_mode = saved; }));
    EXPECT_EQ(c.status().Mode, std::string(saved) == "manual" ? "manual" : "daily") << saved;
  }
}

// With an hour between passes, everything after the first one comes from a wake, so the exact pass
// counts are stable. The request count is read after the pass count has risen, which needs a pass
// to be counted when its work is done.
TEST_F(UpdateCheckerTest, TheTaskChecksAfterItsFirstWaitAndOnAWakeInDailyModeOnly) {
  ManifestServer srv;
  setenv("CORVANE_UPDATE_URL", srv.url().c_str(), 1);
  UpdateChecker c(dir_.path(), "1.0.0",
                  {.firstPass = std::chrono::milliseconds(20), .interval = std::chrono::hours(1), .fetch = opts()});
  c.start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return c.passes() == 1; }));
  EXPECT_EQ(srv.requests(), 1);
  c.wake();
  ASSERT_TRUE(testsupport::WaitFor([&] { return c.passes() == 2; }));
  EXPECT_EQ(srv.requests(), 2);

  ASSERT_TRUE(updateConfig(dir_.path(), [&](persistedConfig& p) { p.server_update_mode = "manual"; }));
  c.wake();
  ASSERT_TRUE(testsupport::WaitFor([&] { return c.passes() == 3; }));
  EXPECT_EQ(srv.requests(), 2);  // a manual pass checks nothing
  // A manual check still runs.
  ASSERT_TRUE(c.checkUpdate(updateCheckURL()));
  EXPECT_EQ(srv.requests(), 3);

  // A failed automatic check is logged and the task goes on.
  ASSERT_TRUE(updateConfig(dir_.path(), [&](persistedConfig& p) { p.server_update_mode = "daily"; }));
  srv.set("x", 500);
  core::log::Capture logs;
  c.wake();
  ASSERT_TRUE(testsupport::WaitFor([&] { return c.passes() == 4; }));
  EXPECT_TRUE(logs.contains("update check skipped (GET " + srv.url() + ": 500 Internal Server Error)"));
  // Locals are destroyed in reverse order, so the log capture would go before the checker; the
  // task is stopped while both still exist.
  c.stop();
}

// The build's placeholder address is never looked up: no task starts, a check is
// refused before any lookup, and the status says it is not set up.
TEST_F(UpdateCheckerTest, ABuildWithoutTheMakersAddressNeverChecks) {
  // SetUp cleared the variable, so this tests the address built in; a build with a real one has
  // nothing to show here.
  if (!updateCheckNotSetUp(updateCheckURL())) GTEST_SKIP() << "this build names the maker's update address";
  EXPECT_FALSE(updateCheckNotSetUp(""));
  EXPECT_FALSE(updateCheckNotSetUp("https://updates.example/latest-version.json"));
  core::log::Capture logs;
  UpdateChecker c(dir_.path(), "1.0.0", {.firstPass = std::chrono::milliseconds(1)});
  c.start();
  EXPECT_TRUE(logs.contains("update checking is not set up in this build (it names no update address)"));
  auto st = c.checkUpdate(updateCheckURL());
  ASSERT_FALSE(st);
  // The error kind tells a refusal of the name itself from a failed lookup or connection.
  EXPECT_TRUE(st.error().is(httpclient::ErrReservedName)) << st.error().message();
  ServerUpdateStatus s = c.status();
  EXPECT_TRUE(s.NotSetUp);
  EXPECT_FALSE(s.OperatorDisabled);
  core::json::Writer w;
  ToJSON(w, s);
  // The closing brace in the text shows that not_set_up is the last field. It appears only when
  // true, as the JSON in the earlier test shows.
  EXPECT_THAT(w.take(), HasSubstr(R"("operator_disabled":false,"not_set_up":true})"));
  c.stop();
}

// The first pass would be due after 1 ms, yet neither that wait nor the wake may lead to one once
// the task has ended.
TEST_F(UpdateCheckerTest, SwitchedOffTheTaskEndsAtOnce) {
  setenv("CORVANE_UPDATE_URL", " OFF ", 1);
  core::log::Capture logs;
  UpdateChecker c(dir_.path(), "1.0.0", {.firstPass = std::chrono::milliseconds(1)});
  c.start();
  EXPECT_TRUE(logs.contains("update checking disabled (CORVANE_UPDATE_URL=off)"));
  c.wake();
  EXPECT_EQ(c.passes(), 0);
  EXPECT_TRUE(c.status().OperatorDisabled);
}

}  // namespace
}  // namespace corvane::server
