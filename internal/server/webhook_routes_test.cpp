// The webhook routes through the server's own handler, against a receiver on
// loopback.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/activity/webhook.h"
#include "internal/server/routes_testing.h"
#include "internal/server/settings/config.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The lambda runs during static initialisation, before any test, and the variable exists only to
// trigger it. Without the two settings, a proxy named in the environment could receive the posts
// meant for loopback. Both spellings are set because programs differ in which one they read.
const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

// One received request; signature is empty when the header was not sent.
struct Post {
  std::string path, body, signature;
};

// Answers every post with 200 and "thanks", and keeps what it received.
class Receiver {
 public:
  Receiver()
      : srv_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          // Reads at most 1 MiB; a body that cannot be read is kept as an empty string, so the
          // post still counts.
          auto body = r.ReadBody(1 << 20);
          {
            // The handler runs while the test may be calling posts(), hence the lock. Its block
            // ends before the answer is written, so the lock is not held during network output.
            std::lock_guard lk(mu_);
            // Stored before the answer goes out: once a sender has its reply, the post is already
            // in the list.
            posts_.push_back({r.Path(), body ? *body : "", r.Header().Get("X-Corvane-Signature")});
          }
          (void)w.Write(" thanks \n");
        }) {}
  std::string url(const std::string& path) const { return srv_.url(path); }
  uint16_t port() const { return srv_.port(); }
  // Returns a copy made under the lock. It does not grow with later posts, so a test has to call
  // this again after each delivery.
  std::vector<Post> posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::vector<Post> posts_;
  // Declared last so that it is built after the mutex and the list and destroyed before them; the
  // handler uses both.
  httpd::testing::TestServer srv_;
};

class WebhookRoutes : public testing::RoutesTest {
 protected:
  // Loads the configuration anew on each call, so a check sees what the route really saved.
  persistedConfig saved() { return loadConfig(data_); }
};

TEST_F(WebhookRoutes, SettingsAreCheckedNormalisedAndSaved) {
  // Nothing has been saved yet, and the format already reads "raw". The whole text is compared,
  // including the order of the keys.
  EXPECT_EQ(admin("GET", "/api/v1/webhook").body, "{\"enabled\":false,\"url\":\"\",\"format\":\"raw\",\"secret_set\":false}\n");
  const std::string badBody = errorReply(R"(body must be JSON: {"enabled": bool, "url": "...", "regenerate_secret": bool})");
  struct {
    const char* body;
    int status;
    std::string reply;
  } refused[] = {
      {"", 400, badBody},
      {"not json", 400, badBody},
      {"[1]", 400, badBody},
      {R"({"enabled":"yes"})", 400, badBody},
      {R"({"enabled":true,"url":"  "})", 400, errorReply("a URL is required to enable webhooks")},
      {R"({"enabled":true,"url":"ftp://h.example/x"})", 400, errorReply("url must start with http:// or https://")},
      {R"({"enabled":true,"url":"HTTPS://h.example/x"})", 400, errorReply("url must start with http:// or https://")},
  };
  // The first four bodies fail as JSON or by type. The last three parse, but ask to enable
  // webhooks with an address that is blank or has a scheme not accepted as written.
  for (const auto& c : refused) {
    auto w = admin("POST", "/api/v1/webhook", c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
  }
  // Three of the refused bodies asked for enabled, so a save made ahead of the checks would show
  // here.
  EXPECT_FALSE(saved().webhook_enabled);

  core::log::Capture logs;
  // Blanks around both values, a capital in the format and an unknown key "x": the first two are
  // normalised and the key is ignored.
  auto w = admin("POST", "/api/v1/webhook",
                 R"({"enabled":true,"url":" https://hooks.slack.com/services/T0/B0/XXSECRETXX ","format":" Teams ","x":1})");
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body,
            "{\"enabled\":true,\"url\":\"https://hooks.slack.com/services/T0/B0/XXSECRETXX\",\"format\":\"teams\","
            "\"secret_set\":false}\n");
  EXPECT_EQ(saved().webhook_url, "https://hooks.slack.com/services/T0/B0/XXSECRETXX");
  EXPECT_EQ(saved().webhook_format, "teams");
  EXPECT_TRUE(logs.contains("webhook config updated: enabled=true url=\"https://hooks.slack.com (path redacted)\""));
  // The path of a Slack address works as a credential, so no log line may contain it.
  for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr("XXSECRETXX")));

  // Switched off, any address is kept without a check; a test then refuses it.
  w = admin("POST", "/api/v1/webhook", R"({"enabled":false,"url":"ftp://h.example/x","format":"other"})");
  EXPECT_EQ(w.code, 200) << w.body;
  // A format that is not known is saved as "raw" and not refused.
  EXPECT_EQ(saved().webhook_format, "raw");
  // The empty body makes the route fall back to the ftp address just saved.
  w = admin("POST", "/api/v1/webhook/test", "");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, errorReply("url must start with http:// or https://"));

  EXPECT_EQ(call(As::nobody, "GET", "/api/v1/webhook").code, 401);
  EXPECT_EQ(call(As::nobody, "POST", "/api/v1/webhook", "{}").code, 401);
  EXPECT_EQ(call(As::nobody, "POST", "/api/v1/webhook/test", "{}").code, 401);
  useTech("tina", false);
  // A technician's login does not open the admin route either.
  EXPECT_EQ(tech("GET", "/api/v1/webhook").code, 401);
}

TEST_F(WebhookRoutes, TheAddressHasABound) {
  const std::string prefix = "https://hooks.example/";
  // The prefix has 22 characters, so 2026 letters bring the address to exactly 2048, the longest
  // accepted.
  const std::string longest = prefix + std::string(2048 - prefix.size(), 'a');
  auto at = admin("POST", "/api/v1/webhook", R"({"enabled":true,"url":")" + longest + "\"}");
  EXPECT_EQ(at.code, 200) << at.body;
  EXPECT_EQ(saved().webhook_url, longest);
  // One letter more makes 2049. Sent with enabled false, it shows that the bound also holds when
  // webhooks are switched off.
  auto past = admin("POST", "/api/v1/webhook", R"({"enabled":false,"url":")" + longest + "a\"}");
  EXPECT_EQ(past.code, 400);
  EXPECT_EQ(past.body, errorReply("webhook URL is longer than 2048 characters"));
  EXPECT_EQ(saved().webhook_url, longest);
  // The refused request asked for false, so true proves that none of it was applied.
  EXPECT_TRUE(saved().webhook_enabled);
}

TEST_F(WebhookRoutes, TheSecretIsShownOnlyInTheReplyThatMadeIt) {
  core::log::Capture logs;
  auto w = admin("POST", "/api/v1/webhook", R"({"enabled":false,"regenerate_secret":true})");
  ASSERT_EQ(w.code, 200) << w.body;
  auto v = parse(w.body);
  std::string secret = str(v, "secret");
  // 64 hex digits stand for 32 bytes.
  EXPECT_TRUE(core::IsLowerHex(secret, 64)) << w.body;
  EXPECT_TRUE(v.as_object().at("secret_set").as_bool());
  EXPECT_EQ(loadWebhookSecret(data_), secret);
  struct stat st{};
  ASSERT_EQ(::stat(core::JoinPath(data_, "webhook_secret").c_str(), &st), 0);
  // The mask keeps the permission bits along with setuid, setgid and sticky; only reading and
  // writing by the owner may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto status = admin("GET", "/api/v1/webhook");
  EXPECT_THAT(status.body, HasSubstr("\"secret_set\":true"));
  // Searches the whole text, so the secret would be found under any key.
  EXPECT_THAT(status.body, Not(HasSubstr(secret)));
  EXPECT_FALSE(has(parse(status.body), "secret"));
  // Saving without regenerating keeps the secret and does not show it.
  w = admin("POST", "/api/v1/webhook", R"({"enabled":false})");
  EXPECT_FALSE(has(parse(w.body), "secret"));
  EXPECT_EQ(loadWebhookSecret(data_), secret);
  w = admin("POST", "/api/v1/webhook", R"({"regenerate_secret":true})");
  // The variable still holds the first secret, so a different value means that it was replaced.
  // The request also shows that enabled and url may be left out.
  EXPECT_NE(str(parse(w.body), "secret"), secret);
  for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr(secret)));
}

TEST_F(WebhookRoutes, TestDeliveryUsesTheRequestOrTheSavedAddress) {
  Receiver rcv;
  // With neither an address in the request nor a saved one, there is nowhere to send.
  auto w = admin("POST", "/api/v1/webhook/test", "");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, errorReply("enter a webhook URL first, or save one, before sending a test"));
  const std::string bad = errorReply(R"(body must be JSON: {"url": "...", "format": "..."} (both optional))");
  // The third body is valid JSON, but its 9000 letters exceed the route's limit of 8192 bytes; it
  // gets the same answer as the malformed ones.
  for (std::string body : {std::string("nope"), std::string(R"({"url":5})"),
                           R"({"url":")" + std::string(9000, 'a') + "\"}"}) {
    w = admin("POST", "/api/v1/webhook/test", body);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, bad);
  }
  EXPECT_EQ(admin("POST", "/api/v1/webhook/test", R"({"url":"file:///etc/passwd"})").body,
            errorReply("url must start with http:// or https://"));

  // The request's address and format; the saved secret signs it.
  ASSERT_TRUE(saveWebhookSecret(data_, "s3cret"));
  core::log::Capture logs;
  w = admin("POST", "/api/v1/webhook/test", R"({"url":")" + rcv.url("/t/TOKEN123") + R"(","format":"slack"})");
  EXPECT_EQ(w.code, 200) << w.body;
  // The receiver wrote "thanks" with blanks and a newline around it; the reply shows it trimmed,
  // and has no error key on success.
  EXPECT_EQ(w.body, "{\"delivered\":true,\"status_code\":200,\"response_body\":\"thanks\"}\n");
  auto posts = rcv.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/t/TOKEN123");
  EXPECT_EQ(posts[0].body,
            "{\"text\":\"Deploy succeeded - test event on corvane-test (Corvane Test) by admin [42s]\\n"
            "This is a test event from Corvane. No machine was imaged.\"}");
  // Computed again from the body as received, so the signature must cover the exact bytes sent.
  EXPECT_EQ(posts[0].signature, webhookSignature("s3cret", posts[0].body));
  EXPECT_TRUE(logs.contains(
      fmt::format("webhook test send to http://127.0.0.1:{} (path redacted): delivered=true status=200", rcv.port())));
  for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr("TOKEN123")));
  // A test is not a delivery of the recent list.
  EXPECT_FALSE(has(parse(admin("GET", "/api/v1/webhook").body), "recent"));

  // No address in the request: the saved one with the saved format (the request's is ignored).
  ASSERT_TRUE(updateConfig(data_, [&](persistedConfig& c) {
    // Written directly to the configuration, with webhook_enabled left off: a test delivery works
    // before webhooks are enabled.
    c.webhook_url = rcv.url("/saved");
    c.webhook_format = "";
  }));
  w = admin("POST", "/api/v1/webhook/test", R"({"format":"teams"})");
  EXPECT_EQ(w.code, 200) << w.body;
  posts = rcv.posts();
  // The receiver keeps earlier posts, so the new one is the second.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].path, "/saved");
  // The empty saved format sends the plain event, whose fields can be read directly; the request's
  // "teams" would have given another shape.
  auto event = parse(posts[1].body);
  EXPECT_EQ(str(event, "type"), "deploy");
  EXPECT_EQ(str(event, "technician"), "admin");
  EXPECT_EQ(str(event, "serial"), "TEST-SERIAL");
  EXPECT_EQ(event.as_object().at("duration_s").as_int64(), 42);
  EXPECT_THAT(str(event, "id"), ::testing::MatchesRegex("test-[0-9]{14}"));

  // A receiver that is not there: not delivered, no status.
  int port = testsupport::FreePort();
  w = admin("POST", "/api/v1/webhook/test", fmt::format(R"({{"url":"http://127.0.0.1:{}/x"}})", port));
  // The route answers 200 although the delivery failed; the body tells the outcome.
  EXPECT_EQ(w.code, 200);
  auto failed = parse(w.body);
  EXPECT_FALSE(failed.as_object().at("delivered").as_bool());
  EXPECT_FALSE(has(failed, "status_code"));
  // In plain words, with the whole address it went to.
  EXPECT_EQ(str(failed, "error"),
            fmt::format("could not deliver to http://127.0.0.1:{}/x: no connection to 127.0.0.1 could be made - "
                        "check this server's internet access, its firewall and any proxy it must use",
                        port));
}

TEST_F(WebhookRoutes, StoredEventsArePostedAndListed) {
  Receiver rcv;
  auto w = admin("POST", "/api/v1/webhook", R"({"enabled":true,"url":")" + rcv.url("/hook") + "\"}");
  ASSERT_EQ(w.code, 200) << w.body;
  useTech("tina", false);
  auto stored = tech("POST", "/api/v1/events", R"({"type":"capture","result":"failure","serial":"S1"})");
  ASSERT_EQ(stored.code, 201) << stored.body;
  // The delivery goes on apart from the request that stored the event, so its 201 does not mean
  // the post has arrived. The "recent" key appears once a delivery has been recorded.
  ASSERT_TRUE(testsupport::WaitFor([&] { return has(parse(admin("GET", "/api/v1/webhook").body), "recent"); }));
  auto posts = rcv.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The stored reply ends in a newline that the posted body lacks.
  EXPECT_EQ(posts[0].body + "\n", stored.body);  // the raw event, exactly as stored
  // No secret was saved in this test, so the post is unsigned.
  EXPECT_EQ(posts[0].signature, "");
  // The parsed reply is a temporary; recent holds its own array and outlives it.
  auto recent = parse(admin("GET", "/api/v1/webhook").body).as_object().at("recent").as_array();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(str(recent[0], "event_type"), "capture");
  EXPECT_EQ(recent[0].as_object().at("status_code").as_int64(), 200);
  EXPECT_FALSE(has(recent[0], "error"));
}

}  // namespace
}  // namespace corvane::server
