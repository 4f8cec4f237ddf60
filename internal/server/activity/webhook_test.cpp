/*
 * Checks the webhook code at two levels: the pure helpers for format, headline, body, address and
 * secret against fixed tables, and the Webhooks class against live receivers on loopback. A
 * python3 child leaves each post in numbered files, so that openssl can sign the same bytes again;
 * in-process servers hold, stall or count posts where a test depends on timing. Dispatch tests
 * first write config.json into a temporary directory, then construct Webhooks on it and wait for a
 * receiver to report posts in flight before they count what is queued, refused or dropped.
 */
#include "internal/server/activity/webhook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/settings/config.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using protocol::Event;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

const core::Context kBg;

// Fills every part the headline and the Teams facts draw on. The message holds <, > and & so that
// the bodies show their JSON escapes, and 725 seconds is 12 * 60 + 5, which reads 12m05s.
Event deployEvent() {
  return Event{.ID = "0123456789abcdef",
               .Time = core::Time::Parse("2026-03-04T05:06:07Z").value(),
               .Type = "deploy",
               .Result = "success",
               .Technician = "alice",
               .Serial = "S1",
               .Model = "M1",
               .Hostname = "PC1",
               .ImageName = "Win11",
               .Profile = "Office",
               .DurationS = 725,
               .Message = "done <ok> & well"};
}

TEST(WebhookFormat, NamesAreNormalised) {
  // "msteams" gives raw because the name must match as a whole, not merely contain a known one.
  // Tabs and newlines are trimmed like spaces.
  struct {
    const char* in;
    const char* want;
  } cases[] = {{" Teams ", "teams"}, {"SLACK", "slack"}, {"discord", "discord"}, {"raw", "raw"},
               {"", "raw"},          {"msteams", "raw"}, {"\tDiscord\n", "discord"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeWebhookFormat(c.in), c.want) << c.in;
}

TEST(WebhookFormat, Durations) {
  // The values sit on both sides of each change of unit. From an hour up the seconds are dropped:
  // 3725 is 1 h 2 min 5 s and reads 1h02m. Hours never roll over into days, so 90061 is 25h01m.
  struct {
    int64_t s;
    const char* want;
  } cases[] = {{1, "1s"},         {42, "42s"},        {59, "59s"},       {60, "1m00s"},
               {725, "12m05s"},   {3599, "59m59s"},   {3600, "1h00m"},   {3725, "1h02m"},
               {90061, "25h01m"}};
  for (const auto& c : cases) EXPECT_EQ(fmtWebhookDuration(c.s), c.want) << c.s;
}

TEST(WebhookFormat, Headlines) {
  Event test{.Type = "deploy", .Result = "success", .Technician = "admin", .Serial = "TEST-SERIAL",
             .Model = "Corvane Test", .Hostname = "corvane-test", .ImageName = "test event", .DurationS = 42};
  // Each row leaves out other fields. Without a hostname the serial names the machine, and without
  // both the model does, then with no parentheses. A result other than success or failure reads
  // "finished", a negative duration adds no bracket, and the first letter is raised even when it
  // is not ASCII.
  struct {
    Event e;
    const char* want;
  } cases[] = {
      {deployEvent(), "Deploy succeeded - Win11 on PC1 (M1) by alice [12m05s]"},
      {Event{.Type = "capture", .Result = "failure", .Serial = "S1"}, "Capture failed - on S1"},
      {Event{.Type = "capture", .Result = "FAILURE", .Serial = "S1", .Model = "M2"}, "Capture failed - on S1 (M2)"},
      {Event{.Result = "cancelled", .Model = "M3", .DurationS = -5}, "Event finished - on M3"},
      {Event{.Type = "ébauche"}, "Ébauche finished"},
      {test, "Deploy succeeded - test event on corvane-test (Corvane Test) by admin [42s]"},
  };
  for (const auto& c : cases) EXPECT_EQ(webhookEventHeadline(c.e), c.want);
}

TEST(WebhookFormat, GoldenBodies) {
  Event e = deployEvent();
  const std::string headline = "Deploy succeeded - Win11 on PC1 (M1) by alice [12m05s]";
  EXPECT_EQ(formatWebhookBody("raw", e).value(), core::json::Marshal(e));
  EXPECT_EQ(formatWebhookBody("slack", e).value(),
            "{\"text\":\"" + headline + "\\ndone \\u003cok\\u003e \\u0026 well\"}");
  // The name is given untrimmed and capitalised, so the function has to normalise it itself.
  EXPECT_EQ(formatWebhookBody(" Discord", e).value(),
            "{\"content\":\"" + headline + "\\ndone \\u003cok\\u003e \\u0026 well\"}");
  // Keys come out in sorted order and without spaces. The Machine fact joins hostname and serial
  // with a space, and the theme colour depends on the result.
  EXPECT_EQ(formatWebhookBody("teams", e).value(),
            R"({"@context":"https://schema.org/extensions","@type":"MessageCard","sections":[{"facts":[)"
            R"({"name":"Image","value":"Win11"},{"name":"Machine","value":"PC1 S1"},{"name":"Model","value":"M1"},)"
            R"({"name":"Technician","value":"alice"},{"name":"Profile","value":"Office"},)"
            R"({"name":"Duration","value":"12m05s"},{"name":"Details","value":"done \u003cok\u003e \u0026 well"}]}],)"
            R"("summary":")" + headline + R"(","themeColor":"2EA043","title":")" + headline + R"("})");

  // Nothing but a type and a result: no facts, no message line.
  Event bare{.Type = "capture", .Result = "FAILURE"};
  // With nothing to list, facts must still be an empty array, neither null nor left out. The
  // upper-case result also selects the failure colour.
  EXPECT_EQ(formatWebhookBody("teams", bare).value(),
            R"({"@context":"https://schema.org/extensions","@type":"MessageCard","sections":[{"facts":[]}],)"
            R"("summary":"Capture failed","themeColor":"D13438","title":"Capture failed"})");
  EXPECT_EQ(formatWebhookBody("slack", bare).value(), R"({"text":"Capture failed"})");
  // With no hostname the serial stands alone, without the joining space in front.
  Event serialOnly{.Type = "deploy", .Serial = "S9"};
  EXPECT_THAT(formatWebhookBody("teams", serialOnly).value(), HasSubstr(R"({"name":"Machine","value":"S9"})"));
}

TEST(WebhookURL, LogFormKeepsSchemeAndHostOnly) {
  // A query straight after the host counts as something redacted, while a lone "/" does not. User
  // and password vanish without a marker, and scheme and host come out in lower case.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"https://hooks.slack.com/services/T000/B000/XXXXSECRET", "https://hooks.slack.com (path redacted)"},
      {"https://discord.com/api/webhooks/1/tok", "https://discord.com (path redacted)"},
      {"http://h.example:8080/x?token=abc#f", "http://h.example:8080 (path redacted)"},
      {"https://h.example?token=abc", "https://h.example (path redacted)"},
      {"https://h.example/", "https://h.example"},
      {"HTTPS://user:pw@H.example:8443", "https://h.example:8443"},
      {"not a url /secret", "(address not shown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactWebhookURL(c.in), c.want) << c.in;
}

// The console shows the whole address, with each part that may carry a token masked.
TEST(WebhookURL, ConsoleFormMasksWhatMayBeASecret) {
  // A segment stays readable only when it is made of lower-case letters: "tok" stays, while
  // "tok-en" is masked for its hyphen and "webhookb2" for its digit. A query name without a value,
  // such as debug, is kept, and the fragment is dropped.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://hooks.slack.com/services/T000/B000/XXXXSECRET", "https://hooks.slack.com/services/***/***/***"},
      {"https://discord.com/api/webhooks/1234567/tok", "https://discord.com/api/webhooks/***/tok"},
      {"https://x.webhook.office.com/webhookb2/1f0e-aa@77c1/IncomingWebhook/9a8b/77c1",
       "https://x.webhook.office.com/***/***/***/***/***"},
      {"http://h.example:8080/hooks/corvane/?token=abc&debug#f", "http://h.example:8080/hooks/corvane/?token=***&debug"},
      {"HTTPS://user:pw@H.example:8443/in", "https://***@h.example:8443/in"},
      {"https://h.example/", "https://h.example"},
      {"https://h.example/hook/tok-en", "https://h.example/hook/***"},
      {"not a url /secret", "(address not shown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskWebhookURL(c.in), c.want) << c.in;
}

TEST(WebhookSecret, MadeSavedReplacedWholeAndLoaded) {
  TempDir dir;
  EXPECT_EQ(loadWebhookSecret(dir.path()), "");
  std::string a = newWebhookSecret().value();
  EXPECT_TRUE(core::IsLowerHex(a, 64)) << a;
  // Two calls must differ, which a constant or a fixed seed would not manage.
  EXPECT_NE(a, newWebhookSecret().value());

  const std::string path = dir.join("webhook_secret");
  testsupport::WriteFile(path, "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // This descriptor stays bound to the old file, whatever later takes over the name. It is opened
  // before the save so that the test can tell a replacement from a rewrite in place.
  int oldFd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);
  ASSERT_TRUE(saveWebhookSecret(dir.path(), a));
  EXPECT_EQ(testsupport::ReadFile(path), a + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The old file was set to 0644 above, so 0600 shows that the mode comes from the new file and is
  // not inherited from the one it replaces.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The old file was not truncated under a reader: it was replaced by a rename.
  char buf[16] = {};
  EXPECT_EQ(::pread(oldFd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "old\n");
  ::close(oldFd);
  EXPECT_EQ(loadWebhookSecret(dir.path()), a);

  // Only the ends are trimmed, including a carriage return from a hand-edited file; the space
  // inside belongs to the secret.
  testsupport::WriteFile(path, "  hand-made secret \r\n");
  EXPECT_EQ(loadWebhookSecret(dir.path()), "hand-made secret");
}

// --- deliveries against receivers on loopback --------------------------------------

// The python3 receiver of testdata, over HTTP or HTTPS.
class PyReceiver {
 public:
  // Starts the script with its output directory and the statuses to answer, then blocks until it
  // has printed a whole line. Throws when that line does not come, since a constructor cannot use
  // the fatal test assertions.
  PyReceiver(const std::string& statuses, const std::string& cert = "", const std::string& key = "") {
    std::vector<std::string> argv{"python3",
                                  testsupport::SourceDir() + "/internal/server/activity/testdata/webhook_receiver.py",
                                  dir_.path(), statuses};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    child_ = std::make_unique<testsupport::ChildProgram>(argv);
    bool ready = testsupport::WaitFor([&] { return child_->out().find('\n') != std::string::npos; });
    if (!ready) throw std::runtime_error("receiver did not start: " + child_->err());
    // The port follows a prefix of six characters, and stoi stops at the newline. Waiting for that
    // newline first keeps a half-written number from being parsed.
    port_ = std::stoi(child_->out().substr(6));
    scheme_ = cert.empty() ? "http" : "https";
  }
  std::string url(const std::string& path) const { return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path); }
  // Posts are numbered from 1 in order of arrival, so has(n) also answers whether at least n posts
  // came.
  bool has(int n) const { return core::PathExists(dir_.join(std::to_string(n) + ".body")); }
  std::string body(int n) const { return testsupport::ReadFile(dir_.join(std::to_string(n) + ".body")); }
  std::string bodyPath(int n) const { return dir_.join(std::to_string(n) + ".body"); }
  // Compares names without regard to case, as HTTP requires, and returns the value with its own
  // case kept. A missing header and an empty one both give "".
  std::string header(int n, const std::string& name) const {
    std::string all = testsupport::ReadFile(dir_.join(std::to_string(n) + ".headers"));
    std::string key = core::AsciiLower(name) + ": ";
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      // rfind from position 0 can match only at the start of the line, so a name that turns up
      // inside another header's value is not taken for it.
      if (core::AsciiLower(line).rfind(key, 0) == 0) return line.substr(key.size());
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return "";
  }
  double time(int n) const { return std::stod(testsupport::ReadFile(dir_.join(std::to_string(n) + ".time"))); }

 private:
  TempDir dir_;
  std::unique_ptr<testsupport::ChildProgram> child_;
  int port_ = 0;
  std::string scheme_;
};

// What `openssl dgst -sha256 -hmac` gives for the file.
std::string opensslHMAC(const std::string& key, const std::string& file) {
  auto r = testsupport::RunTool({"openssl", "dgst", "-sha256", "-hmac", key, file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out(core::TrimSpace(r.out));
  // The digest is the last word of the output, after the file name. Were there no space at all,
  // npos + 1 would wrap to 0 and the whole text would be returned.
  return out.substr(out.rfind(' ') + 1);
}

TEST(WebhookDelivery, SignedPostsOverHttpAndHttpsMatchOpenssl) {
  TempDir dir;
  auto pki = httpd::testing::MakeSignedCert(dir.path());
  PyReceiver plain("200");
  PyReceiver tls("201", pki.certFile, pki.keyFile);
  // The test certificate is signed by an authority made for this test, so the HTTPS deliveries can
  // succeed only through caFile.
  Webhooks hooks(dir.path(), {.caFile = pki.caFile});
  const std::string secret = newWebhookSecret().value();
  for (auto* rcv : {&plain, &tls}) {
    for (const char* format : {"raw", "teams"}) {
      SCOPED_TRACE(rcv->url("/") + format);
      webhookResult r = hooks.deliver(kBg, rcv->url("/hook"), secret, format, false, deployEvent());
      EXPECT_TRUE(r.delivered) << r.error;
      EXPECT_EQ(r.error, "");
      // Each receiver counts its own posts, and raw comes before teams in the loop. Reordering the
      // formats would break this mapping.
      int n = std::string(format) == "raw" ? 1 : 2;
      EXPECT_EQ(r.responseBody, fmt::format("reply {}", n));
      ASSERT_TRUE(rcv->has(n));
      EXPECT_EQ(rcv->body(n), formatWebhookBody(format, deployEvent()).value());
      // The expected value is computed by openssl over the bytes that arrived, so the signing code
      // is not checked against itself and a change to the body in transit would show.
      EXPECT_EQ(rcv->header(n, "X-Corvane-Signature"), "sha256=" + opensslHMAC(secret, rcv->bodyPath(n)));
      EXPECT_EQ(rcv->header(n, "Content-Type"), "application/json");
      EXPECT_EQ(rcv->header(n, "User-Agent"), "Corvane-Webhook/1");
    }
  }
  EXPECT_EQ(plain.body(1).find('\n'), std::string::npos);  // no trailing newline
  EXPECT_TRUE(hooks.recent().empty());                      // not recorded

  // Without a secret the posts go unsigned.
  PyReceiver unsigned_("204");
  webhookResult r = hooks.deliver(kBg, unsigned_.url("/"), "", "slack", true, deployEvent());
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.statusCode, 204);
  EXPECT_EQ(unsigned_.header(1, "X-Corvane-Signature"), "");
  ASSERT_EQ(hooks.recent().size(), 1u);
  // A successful delivery leaves the error key out of the JSON altogether, rather than sending it
  // empty.
  EXPECT_EQ(core::json::Marshal(hooks.recent()[0]).find("error"), std::string::npos);
}

TEST(WebhookDelivery, ThreeAttemptsOneAndTwoSecondsApart) {
  TempDir dir;
  PyReceiver rcv("500");
  Webhooks hooks(dir.path());
  core::log::Capture logs;
  // Uses the default waits of one and two seconds, so this test takes at least three seconds. The
  // path looks like a chat token to show that it reaches neither the error text nor the log.
  webhookResult r = hooks.deliver(kBg, rcv.url("/services/T000/B000/XXXXSECRET"), "", "raw", true, deployEvent());
  EXPECT_FALSE(r.delivered);
  EXPECT_EQ(r.statusCode, 500);
  const std::string answered =
      rcv.url("/services/***/***/***") + " answered HTTP 500 Internal Server Error, not a 2xx success";
  EXPECT_EQ(r.error, answered);
  EXPECT_EQ(r.responseBody, "reply 3");
  ASSERT_TRUE(rcv.has(3));
  EXPECT_FALSE(rcv.has(4));
  double gap1 = rcv.time(2) - rcv.time(1), gap2 = rcv.time(3) - rcv.time(2);
  std::printf("gaps between attempts: %.3f s, %.3f s\n", gap1, gap2);
  // Only lower bounds are checked, with 10 ms of slack for the receiver's clock readings; a loaded
  // machine may stretch the gaps freely.
  EXPECT_GE(gap1, 0.99);
  EXPECT_GE(gap2, 1.99);
  auto recent = hooks.recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].EventType, "deploy");
  EXPECT_EQ(recent[0].StatusCode, 500);
  EXPECT_EQ(recent[0].Error, answered);
  EXPECT_TRUE(logs.contains("webhook: delivery failed for deploy event: " + answered));
  for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr("SECRET")));
}

TEST(WebhookDelivery, StatusOfAnEarlierReplyStaysWithALaterTransportError) {
  TempDir dir;
  std::atomic<int> calls{0};
  httpd::testing::TestServer srv([&](httpd::ResponseWriter& w, httpd::Request& r) {
    // Atomic because the handler runs on the server's threads while the test reads the count. The
    // first call answers 500, and the later ones outlast the 300 ms limit of an attempt.
    if (++calls == 1) {
      w.WriteHeader(500);
      (void)w.Write("busy");
      return;
    }
    r.Context().waitFor(std::chrono::seconds(20));  // past the attempt's time-out
  });
  Webhooks hooks(dir.path(), {.attemptTimeout = std::chrono::milliseconds(300),
                              .firstWait = std::chrono::milliseconds(1),
                              .secondWait = std::chrono::milliseconds(1)});
  core::log::Capture logs;
  webhookResult r = hooks.deliver(kBg, srv.url("/hook/tok-en"), "", "raw", true, deployEvent());
  EXPECT_FALSE(r.delivered);
  EXPECT_EQ(calls.load(), 3);
  // Status and body come from the only reply received, the first attempt's, while the error
  // describes the third attempt, which timed out. The two parts of the result may therefore speak
  // of different attempts.
  EXPECT_EQ(r.statusCode, 500);
  EXPECT_EQ(r.responseBody, "busy");
  EXPECT_EQ(r.error, fmt::format("could not deliver to http://127.0.0.1:{}/hook/***: 127.0.0.1 did not answer in "
                                 "time - check this server's internet access and try again later",
                                 srv.port()));
  EXPECT_THAT(r.error, Not(HasSubstr("tok-en")));
  ASSERT_EQ(hooks.recent().size(), 1u);
  EXPECT_EQ(hooks.recent()[0].StatusCode, 500);
  EXPECT_EQ(hooks.recent()[0].Error, r.error);
  for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr("tok-en")));
}

TEST(WebhookDelivery, AnAddressThatCannotBeParsedFailsAtOnce) {
  TempDir dir;
  // Were a second attempt made, the test would wait an hour.
  Webhooks hooks(dir.path(), {.firstWait = std::chrono::hours(1)});
  // A missing host, a space in the host, and an IPv6 bracket that is never closed. Another attempt
  // could not mend any of these, so they must fail without a wait.
  for (const char* url : {"http://", "https://exa mple.com/secret-path", "http://[::1/x"}) {
    webhookResult r = hooks.deliver(kBg, url, "", "raw", true, deployEvent());
    EXPECT_FALSE(r.delivered);
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_THAT(r.error, ::testing::StartsWith("could not deliver to ")) << url;
    EXPECT_THAT(r.error, Not(HasSubstr("httpclient"))) << url;
    EXPECT_THAT(r.error, Not(HasSubstr("secret-path")));
  }
  // A failure before any connection is still an outcome, so each of the three addresses leaves an
  // entry.
  EXPECT_EQ(hooks.recent().size(), 3u);
}

TEST(WebhookDelivery, RecentListKeepsTheLastTwentyOldestFirst) {
  TempDir dir;
  Webhooks hooks(dir.path());
  // Records t0 to t24 with matching times and codes. Twenty are kept, so t0 to t4 fall out and t5
  // leads, at 1005 seconds after the epoch, which is 00:16:45.
  for (int i = 0; i < 25; ++i) hooks.recordDelivery(core::Time::FromUnix(1000 + i), fmt::format("t{}", i), i, "");
  auto recent = hooks.recent();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().EventType, "t5");
  EXPECT_EQ(recent.back().EventType, "t24");
  EXPECT_EQ(core::json::Marshal(recent.front()), R"({"time":"1970-01-01T00:16:45Z","event_type":"t5","status_code":5})");
}

// A receiver that holds every post until released.
class HoldingReceiver {
 public:
  HoldingReceiver()
      : srv_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          {
            std::unique_lock lk(mu_);
            ++inFlight_;
            ++posts_;
            maxInFlight_ = std::max(maxInFlight_, inFlight_);
            // Waiting gives up mu_, so further posts can enter and be counted while earlier ones
            // are held. Since the counters rise before the wait, inFlight() == 2 means that both
            // posts have really arrived.
            cv_.wait(lk, [&] { return released_; });
            --inFlight_;
          }
          (void)r.ReadBody(1 << 20);
          w.WriteHeader(200);
        }) {}
  // Lets held handlers go before the server member is torn down, so that none is left blocked on
  // the condition variable. A release is final: released_ is never set back, and later posts pass
  // straight through.
  ~HoldingReceiver() { release(); }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int inFlight() {
    std::lock_guard lk(mu_);
    return inFlight_;
  }
  int maxInFlight() {
    std::lock_guard lk(mu_);
    return maxInFlight_;
  }
  int posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }
  std::string url() const { return srv_.url("/hook"); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0, maxInFlight_ = 0, posts_ = 0;
  bool released_ = false;
  // Declared last, so it is built after the mutex, condition variable and counters its handler
  // uses, and destroyed before them. Keep it last.
  httpd::testing::TestServer srv_;
};

// Only writes the settings; a running Webhooks is not told, so a test that wants waiting
// deliveries dropped at once must call settingsChanged itself. A failed assertion here leaves this
// helper, not the calling test.
void enable(const std::string& dataDir, const std::string& url, const std::string& format = "") {
  ASSERT_TRUE(updateConfig(dataDir, [&](persistedConfig& c) {
    c.webhook_enabled = true;
    c.webhook_url = url;
    c.webhook_format = format;
  }));
}

TEST(WebhookDispatch, OnlyWhenEnabledWithAnAddress) {
  TempDir dir;
  PyReceiver rcv("200");
  Webhooks hooks(dir.path());
  hooks.dispatch(deployEvent());  // no settings
  ASSERT_TRUE(updateConfig(dir.path(), [&](persistedConfig& c) { c.webhook_url = rcv.url("/"); }));
  hooks.dispatch(deployEvent());  // not enabled
  ASSERT_TRUE(updateConfig(dir.path(), [&](persistedConfig& c) {
    c.webhook_enabled = true;
    c.webhook_url = "";
  }));
  hooks.dispatch(deployEvent());  // no address
  // None of the three calls may queue anything, and because dispatch decides before it returns,
  // this can be checked without waiting.
  EXPECT_EQ(hooks.pending(), 0u);

  enable(dir.path(), rcv.url("/"), "Slack");
  // The secret and the settings are saved after hooks was built and are still used, since dispatch
  // reads them for each event.
  ASSERT_TRUE(saveWebhookSecret(dir.path(), "k"));
  hooks.dispatch(deployEvent());
  ASSERT_TRUE(testsupport::WaitFor([&] { return hooks.recent().size() == 1; }));
  // The single post must be the one from the last dispatch; a late delivery from the earlier calls
  // would have taken number 1 or 2.
  EXPECT_FALSE(rcv.has(2));
  EXPECT_EQ(rcv.body(1), formatWebhookBody("slack", deployEvent()).value());
  EXPECT_EQ(rcv.header(1, "X-Corvane-Signature"), "sha256=" + opensslHMAC("k", rcv.bodyPath(1)));
  EXPECT_EQ(hooks.recent()[0].StatusCode, 200);
}

TEST(WebhookDispatch, ABurstIsBoundedByTheWorkersAndTheQueue) {
  TempDir dir;
  HoldingReceiver rcv;
  enable(dir.path(), rcv.url());
  Webhooks hooks(dir.path(), {.workers = 2, .queueLimit = 3});
  const size_t threadsBefore = httpd::testing::ThreadCount();
  hooks.dispatch(deployEvent());
  hooks.dispatch(deployEvent());
  // Both workers must be busy before the burst, or some of its events would go straight to a
  // worker and the number refused would vary.
  ASSERT_TRUE(testsupport::WaitFor([&] { return rcv.inFlight() == 2; }));
  core::log::Capture logs;
  // Of these eight, three fill the queue and five are refused. Refusals enter the recent list at
  // once, before any delivery has finished.
  for (int i = 0; i < 8; ++i) hooks.dispatch(deployEvent());
  EXPECT_EQ(hooks.pending(), 5u);  // two posting, three waiting
  auto recent = hooks.recent();
  ASSERT_EQ(recent.size(), 5u);
  for (const auto& d : recent) EXPECT_EQ(d.Error, "not delivered: too many deliveries waiting");
  EXPECT_TRUE(logs.contains("webhook: too many deliveries waiting; deploy event not delivered"));
  // Two workers; the receiver's own connection threads come on top.
  EXPECT_LE(httpd::testing::ThreadCount(), threadsBefore + 2 + 4);

  rcv.release();
  // Ten outcomes: the five refusals, plus the two posts held and the three that waited, all of
  // which succeed after the release.
  ASSERT_TRUE(testsupport::WaitFor([&] { return hooks.pending() == 0 && hooks.recent().size() == 10; }));
  EXPECT_EQ(rcv.posts(), 5);
  EXPECT_EQ(rcv.maxInFlight(), 2);
}

// A receiver on loopback that answers every post at once and keeps the bodies.
class FastReceiver {
 public:
  FastReceiver()
      : srv_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          auto b = r.ReadBody(1 << 20);
          {
            std::lock_guard lk(mu_);
            // A body that could not be read is kept as an empty string, so the number of entries
            // still equals the number of posts.
            bodies_.push_back(b ? *b : "");
          }
          w.WriteHeader(200);
        }) {}
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::string url() const { return srv_.url("/fast"); }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  // Last for the same reason as in HoldingReceiver: the handler uses the mutex and the list above
  // it.
  httpd::testing::TestServer srv_;
};

TEST(WebhookDispatch, ASettingsChangeDropsTheDeliveriesOfTheOldSettings) {
  TempDir dir;
  HoldingReceiver slow;
  FastReceiver fast;
  enable(dir.path(), slow.url());
  Webhooks hooks(dir.path(), {.workers = 2, .queueLimit = 5});
  hooks.dispatch(deployEvent());
  hooks.dispatch(deployEvent());
  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.inFlight() == 2; }));
  // Two posts are held by the workers and these five fill the queue exactly, so none is refused
  // and seven are pending.
  for (int i = 0; i < 5; ++i) hooks.dispatch(deployEvent());
  EXPECT_EQ(hooks.pending(), 7u);
  core::log::Capture logs;
  // The same settings saved again (a new secret, say) keep every delivery.
  hooks.settingsChanged();
  EXPECT_EQ(hooks.pending(), 7u);
  EXPECT_FALSE(logs.contains("webhook: settings changed"));

  enable(dir.path(), fast.url());
  hooks.settingsChanged();
  // The seven are the two running deliveries, which are cancelled, and the five waiting ones,
  // which are removed from the queue.
  EXPECT_TRUE(logs.contains("webhook: settings changed; 7 deliveries for the old settings dropped"));
  Event next = deployEvent();
  next.Type = "capture";
  hooks.dispatch(next);
  // The next event goes out while the old receiver still holds its two posts.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fast.bodies().size() == 1; }));
  // Cancelling ends the sender's side only; the receiver's handlers stay blocked until release. So
  // the workers became free without any answer from the old address.
  EXPECT_EQ(slow.inFlight(), 2);
  EXPECT_EQ(fast.bodies()[0], formatWebhookBody("raw", next).value());
  ASSERT_TRUE(testsupport::WaitFor([&] { return hooks.pending() == 0; }));
  slow.release();
  EXPECT_EQ(slow.posts(), 2);
  EXPECT_EQ(fast.bodies().size(), 1u);
  // Only the delivered event shows; the dropped ones are neither failures nor logged as such.
  auto recent = hooks.recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].EventType, "capture");
  EXPECT_EQ(recent[0].StatusCode, 200);
  EXPECT_FALSE(logs.contains("webhook: delivery failed"));
}

TEST(WebhookDispatch, SwitchedOffOrChangedElsewhereTheWaitingDeliveriesAreDroppedAtTheirTurn) {
  TempDir dir;
  HoldingReceiver slow;
  enable(dir.path(), slow.url());
  Webhooks hooks(dir.path(), {.workers = 1, .queueLimit = 5});
  // One delivery reaches the single worker and three wait, all within the limit of five, so no
  // refusal enters the recent list.
  for (int i = 0; i < 4; ++i) hooks.dispatch(deployEvent());
  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.inFlight() == 1; }));
  // config.json changed without the settings route: the waiting ones see it when
  // their turn comes.
  ASSERT_TRUE(updateConfig(dir.path(), [](persistedConfig& c) { c.webhook_enabled = false; }));
  slow.release();
  ASSERT_TRUE(testsupport::WaitFor([&] { return hooks.pending() == 0; }));
  // The post already in flight completes and is recorded. The three behind it are compared with
  // the settings at their turn and vanish without a post or an entry.
  EXPECT_EQ(slow.posts(), 1);
  EXPECT_EQ(hooks.recent().size(), 1u);
}

// The number of refusals a log line of the full queue reports: one for the event
// it names, and the "N more" it counts.
int refusalsIn(const std::string& line) {
  int n = line.find("event not delivered") != std::string::npos ? 1 : 0;
  // Looks for each " more " and walks back over the digits in front of it. A line that names an
  // event and counts 12 more gives 1 + 12 = 13; a " more " without a number adds nothing.
  for (size_t at = line.find(" more "); at != std::string::npos; at = line.find(" more ", at + 1)) {
    size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(line[from - 1]))) --from;
    if (from < at) n += std::stoi(line.substr(from, at - from));
  }
  return n;
}

TEST(WebhookDispatch, AFullQueueIsLoggedAtMostOnceASecondWithACount) {
  TempDir dir;
  HoldingReceiver rcv;
  enable(dir.path(), rcv.url());
  Webhooks hooks(dir.path(), {.workers = 1, .queueLimit = 2});
  hooks.dispatch(deployEvent());
  ASSERT_TRUE(testsupport::WaitFor([&] { return rcv.inFlight() == 1; }));
  core::log::Capture logs;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.find("too many deliveries waiting") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  auto t0 = std::chrono::steady_clock::now();
  // One delivery is already held and two of these 500 fit the queue, which leaves 498 refusals.
  for (int i = 0; i < 500; ++i) hooks.dispatch(deployEvent());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(lines().empty());
  EXPECT_THAT(lines()[0], HasSubstr("webhook: too many deliveries waiting; deploy event not delivered"));
  // The first refusal is logged at once, then at most one line for each full second the loop took.
  // The bound uses the measured time, so a slow machine does not fail the test.
  EXPECT_LE(lines().size(), 1 + static_cast<size_t>(took));
  // The rest is reported once its second has passed, with the count.
  rcv.release();
  int reported = 0;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // WaitFor runs this more than once, and each run adds up all lines from the start, so the sum
    // must begin at zero again.
    reported = 0;
    for (const auto& l : lines()) reported += refusalsIn(l);
    return reported == 498;
  })) << reported << " of 498 refusals in " << ::testing::PrintToString(lines());
  // Allows one line more than before, for the refusals still owed when the loop ended.
  EXPECT_LE(lines().size(), 2 + static_cast<size_t>(took));
  // At most three deliveries succeed after the refusals, so at least 17 of the 20 entries kept are
  // refusals, and the oldest is one of them.
  EXPECT_EQ(hooks.recent().front().Error, "not delivered: too many deliveries waiting");
}

TEST(WebhookDispatch, EndingTheOwnerCancelsDeliveriesInFlight) {
  TempDir dir;
  HoldingReceiver rcv;
  enable(dir.path(), rcv.url());
  {
    Webhooks hooks(dir.path());
    hooks.dispatch(deployEvent());
    ASSERT_TRUE(testsupport::WaitFor([&] { return rcv.inFlight() == 1; }));
  }  // returns without waiting for the receiver
  // The receiver was never released, so its handler is still holding the post: the destructor got
  // past its worker without a reply.
  EXPECT_EQ(rcv.inFlight(), 1);
}

TEST(WebhookStatus, ShowsTheSettingsNormalisedAndWhetherASecretExists) {
  TempDir dir;
  Webhooks hooks(dir.path());
  // In an empty directory the format already reads raw, and the recent key is left out while there
  // are no deliveries.
  EXPECT_EQ(core::json::Marshal(hooks.status()), R"({"enabled":false,"url":"","format":"raw","secret_set":false})");
  enable(dir.path(), "https://h.example/x", " TEAMS ");
  ASSERT_TRUE(saveWebhookSecret(dir.path(), newWebhookSecret().value()));
  hooks.recordDelivery(core::Time::FromUnix(60), "capture", 0, "boom");
  // The secret shows only as a flag, and the address comes back as it was saved. Status code 0 is
  // left out of the entry, since no reply was received.
  EXPECT_EQ(core::json::Marshal(hooks.status()),
            R"({"enabled":true,"url":"https://h.example/x","format":"teams","secret_set":true,)"
            R"("recent":[{"time":"1970-01-01T00:01:00Z","event_type":"capture","error":"boom"}]})");
}

}  // namespace
}  // namespace corvane::server
