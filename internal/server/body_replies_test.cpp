// Bodies the server turns away for its own reasons, on every route that reads
// one: a body cut for its pace (408) and a body that would pass the memory for
// bodies (503 with Retry-After), and that memory given back once a body is done.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/routes_testing.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using testing::RoutesTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kTooSlowText = "the request body came too slowly: the server stopped waiting for it";

class BodyReplies : public RoutesTest {};

TEST_F(BodyReplies, ABodyCutForItsPaceIs408OnEveryRouteThatReadsOne) {
  useTech("Anna", false);
  struct Case {
    As who;
    const char* target;
    const char* first;  // what arrived before the cut
  };
  const Case cases[] = {
      {As::nobody, "/api/v1/auth/login", R"({"password":"corr)"},
      {As::tech, "/api/v1/events", R"({"type":"deploy)"},
      {As::tech, "/api/v1/boot-reports", R"({"schema_version":1,"id":"rep)"},
      {As::tech, "/api/v1/deploy/progress", R"({"image_id":")"},
      {As::admin, "/api/v1/techs", R"({"name":"Ben)"},
      {As::admin, "/api/v1/profiles", R"({"name":"Office)"},
      {As::admin, "/api/v1/pxe", R"({"enabled":tr)"},
      {As::admin, "/api/v1/assignments", R"({"serial":"S)"},
      {As::admin, "/api/v1/webhook/test", R"({"url":")"},
  };
  for (const Case& c : cases) {
    core::log::Capture logged;
    httpd::Request r = httpd::NewTestRequest("POST", c.target);
    if (c.who == As::admin) r.Header().Set("Cookie", cookie_);
    if (c.who == As::tech) r.Header().Set("Authorization", "Bearer " + techCode_);
    httpd::RequestAccess::contentLength(r) = 4096;
    httpd::RequestAccess::body(r) = std::make_shared<httpd::testing::FailingBody>(c.first, httpd::ErrBodyTooSlow);
    httpd::ResponseRecorder w;
    handler_(w, r);
    EXPECT_EQ(w.code, 408) << c.target << ": " << w.body;
    EXPECT_EQ(w.body, errorReply(kTooSlowText)) << c.target;
    EXPECT_TRUE(logged.contains(std::string("POST ") + c.target + ": the request body came too slowly")) << c.target;
  }
}

// Sends `head` and then the body a byte at a time, three bytes a second, until
// the server answers or closes.
std::string trickle(uint16_t port, const std::string& head, const std::string& body) {
  httpd::testing::RawConn c(port);
  c.send(head);
  std::mutex mu;
  std::condition_variable answered;
  bool stop = false;
  std::thread sender([&] {
    std::unique_lock lk(mu);
    for (char ch : body) {
      if (!c.send(std::string_view(&ch, 1))) return;
      // The pace is the input; the answer ends it at once.
      if (answered.wait_for(lk, 333ms, [&] { return stop; })) return;
    }
  });
  std::string got = c.readUntil("\"}\n", 60s);
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  answered.notify_all();
  sender.join();
  return got;
}

TEST_F(BodyReplies, ASignInAndATechniciansEventAtThreeBytesASecondGet408) {
  useTech("Anna", false);
  httpd::ServerOptions o;
  o.bodyGrace = 1s;        // without credentials
  o.bodyIdleTimeout = 2s;  // with them
  httpd::testing::TestServer s(handler_, o);
  core::log::Capture logged;
  const std::string login = R"({"password":"correct horse battery"})";
  std::string got = trickle(s.port(),
                            "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(login.size()) + "\r\n\r\n",
                            login);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(got, HasSubstr(kTooSlowText));
  const std::string event = R"({"type":"deploy_started","serial":"S1","image_id":"img"})";
  got = trickle(s.port(),
                "POST /api/v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + techCode_ +
                    "\r\nContent-Length: " + std::to_string(event.size()) + "\r\n\r\n",
                event);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(got, HasSubstr(kTooSlowText));
  EXPECT_TRUE(logged.contains("POST /api/v1/auth/login: the request body came too slowly"));
  EXPECT_TRUE(logged.contains("POST /api/v1/events: the request body came too slowly"));
  // A sign-in that comes at once still passes.
  auto ok = httpd::testing::Fetch(s.url("/api/v1/auth/login"), {.method = "POST", .body = login});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A server whose memory for bodies is small enough to reach in a test.
class SmallBodyMemory : public RoutesTest {
 protected:
  static constexpr size_t kMemory = 1 << 20;
  ServerOptions serverOptions() override { return {.bodyMemory = kMemory}; }

  // An event whose value takes about `elements` × 16 bytes while it is read.
  static std::string eventOf(size_t elements) {
    std::string body = R"({"type":"deploy_started","serial":"S1","details":[)";
    for (size_t i = 0; i < elements; ++i) body += i ? ",0" : "0";
    return body + "]}";
  }
};

TEST_F(SmallBodyMemory, PastTheMemoryABodyIs503WithRetryAfterAtOnceAndTheMemoryIsGivenBack) {
  useTech("Anna", false);
  const core::MemoryBudget& memory = *server_->bodyMemory();
  // Well within the event's own bound, beyond the memory for all bodies.
  auto w = tech("POST", "/api/v1/events", eventOf(100000));
  EXPECT_EQ(w.code, 503) << w.body;
  EXPECT_EQ(w.Header().Get("Retry-After"), "5");
  EXPECT_EQ(w.body, errorReply("the server is busy reading other requests; try again shortly"));
  EXPECT_EQ(memory.used(), 0u);
  // Two bodies that each take more than half of it, one after the other: the
  // second passes only if the first gave back what it took.
  for (int i = 0; i < 2; ++i) {
    auto ok = tech("POST", "/api/v1/events", eventOf(15000));
    EXPECT_NE(ok.code, 503) << i << ": " << ok.body;
    EXPECT_EQ(memory.used(), 0u) << i;
  }
  // A boot report's decode draws its share too: here more than there is.
  auto report = tech("POST", "/api/v1/boot-reports",
                     R"({"schema_version":1,"collection_errors":[")" + std::string(100000, 'x') + R"("]})");
  EXPECT_EQ(report.code, 503) << report.body;
  EXPECT_EQ(report.Header().Get("Retry-After"), "5");
  EXPECT_EQ(memory.used(), 0u);
}

TEST_F(BodyReplies, AnHonestBootReportLeavesTheMemoryAsItWas) {
  useTech("Anna", false);
  const std::string body =
      R"({"schema_version":1,"id":"report-0123456789","session_id":"20250314-081502","started_at":"2026-01-01T10:00:00Z",)"
      R"("captured_at":"2026-01-01T10:00:30Z","client":{"version":"1.0.0","goos":"windows","goarch":"amd64"},)"
      R"("machine":{"model":"Latitude","serial":"S1"}})";
  auto w = tech("POST", "/api/v1/boot-reports", body);
  EXPECT_EQ(w.code, 201) << w.body;
  EXPECT_EQ(server_->bodyMemory()->used(), 0u);
}

}  // namespace
}  // namespace corvane::server
