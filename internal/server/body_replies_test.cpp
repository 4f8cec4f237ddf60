// Bodies the server turns away for its own reasons, on every route that reads
// one: a body cut for its pace (408) and a body that would pass the memory for
// bodies (503 with Retry-After), and that memory given back once a body is done.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/activity/events.h"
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

// A server whose memory for bodies is `Memory` bytes, small enough to reach in a test.
template <size_t Memory>
class BodyMemoryOf : public RoutesTest {
 protected:
  static constexpr size_t kMemory = Memory;
  ServerOptions serverOptions() override { return {.bodyMemory = kMemory}; }

  // An event's beginning up to its details of `values` values, each of which takes
  // about 16 bytes while it is read.
  static std::string eventUpToDetails(size_t values) {
    std::string text = R"({"type":"deploy_started","serial":"S1","details":[)";
    for (size_t i = 0; i < values; ++i) text += i ? ",0" : "0";
    return text + "]";
  }
};

class SmallBodyMemory : public BodyMemoryOf<(1 << 20)> {
 protected:
  static std::string eventOf(size_t elements) { return eventUpToDetails(elements) + "}"; }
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
  // second passes only if the first gave back what it took (only the admin's
  // body may take that much).
  for (int i = 0; i < 2; ++i) {
    auto ok = admin("POST", "/api/v1/categories", eventOf(15000));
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

// A server whose memory for bodies one technician code can reach with a few
// connections: 8 MiB, of which technicians hold at most half.
class HeldBodyMemory : public BodyMemoryOf<(8 << 20)> {
 protected:
  // An event's beginning that holds `values` values while the rest is waited for.
  static std::string heldPrefix(int values) { return eventUpToDetails(static_cast<size_t>(values)); }
  // The head of an event with the code that declares far more than it sends, and
  // the beginning.
  std::string heldEvent(int values) const {
    return "POST /api/v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + techCode_ +
           "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" + heldPrefix(values);
  }
  // What the beginning holds while the rest is waited for, read on a memory of
  // its own as the route reads it.
  static size_t heldCost(int values) {
    struct Stalled : core::Reader {
      std::string text;
      size_t at = 0, seen = 0;
      core::MemoryBudget memory{64 << 20};
      core::Result<size_t> Read(std::span<char> buf) override {
        if (at == text.size()) {
          seen = memory.used();
          return core::Fail(core::Error("stalled"));
        }
        size_t n = std::min(buf.size(), text.size() - at);
        std::copy_n(text.data() + at, n, buf.data());
        at += n;
        return n;
      }
    } in;
    in.text = heldPrefix(values);
    (void)core::json::DecodeObject(in, {.maxBytes = kEventLineLimit, .memory = in.memory.holder()});
    return in.seen;
  }

  static bool answered(const httpd::testing::RawConn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Opens held events of `values` values until the server refuses one for memory
  // or `most` are held. Each is sent once the one before holds its memory or was
  // answered.
  void holdUntilRefused(uint16_t port, int values, int most) {
    const core::MemoryBudget& memory = *server_->bodyMemory();
    const size_t cost = heldCost(values);
    ASSERT_GT(cost, 0u);
    for (int i = 0; i < most; ++i) {
      auto c = std::make_unique<httpd::testing::RawConn>(port);
      const size_t before = memory.used();
      ASSERT_TRUE(c->send(heldEvent(values)));
      ASSERT_TRUE(testsupport::WaitFor([&] { return memory.used() >= before + cost || answered(*c); }, 10s));
      if (answered(*c)) {
        refusal_ = c->readUntil("\"}\n", 10s);
        return;
      }
      held_.push_back(std::move(c));
    }
  }

  std::vector<std::unique_ptr<httpd::testing::RawConn>> held_;
  std::string refusal_;
};

TEST_F(HeldBodyMemory, BodiesTrickledWithATechnicianCodeLeaveTheAdminAndSmallBodiesTheirMemory) {
  useTech("Boot media", false);
  const std::string firstCode = techCode_;
  useTech("Ben", false);
  const std::string otherCode = techCode_;
  techCode_ = firstCode;
  httpd::testing::TestServer s(handler_);
  const core::MemoryBudget& memory = *server_->bodyMemory();
  holdUntilRefused(s.port(), 4000, 64);
  ASSERT_FALSE(held_.empty());
  EXPECT_THAT(refusal_, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refusal_, HasSubstr("Retry-After: 5\r\n"));
  EXPECT_LE(memory.held(core::MemoryClass::technician), kMemory / 2);
  // Bodies that hold one value each fill what is left (they make larger ones give
  // way where they find no room).
  holdUntilRefused(s.port(), 1, 160);
  EXPECT_LE(memory.held(core::MemoryClass::technician), kMemory / 2);

  // The admin signs in and changes things, the code's small bodies and another
  // technician's events pass, while every held body stays.
  auto login = httpd::testing::Fetch(s.url("/api/v1/auth/login"),
                                     {.method = "POST", .body = R"({"password":"correct horse battery"})"});
  EXPECT_EQ(login.status, 200) << login.body;
  auto techs = admin("POST", "/api/v1/techs", R"({"name":"Cleo"})");
  EXPECT_EQ(techs.code, 201) << techs.body;
  const std::string small = R"({"type":"deploy_success","serial":"S1","image_id":"img-1"})";
  auto event = tech("POST", "/api/v1/events", small);
  EXPECT_EQ(event.code, 201) << event.body;
  auto report = tech("POST", "/api/v1/boot-reports",
                     R"({"schema_version":1,"id":"report-0123456789","session_id":"20250314-081502",)"
                     R"("started_at":"2026-01-01T10:00:00Z","captured_at":"2026-01-01T10:00:30Z",)"
                     R"("client":{"version":"1.0.0","goos":"windows","goarch":"amd64"},"machine":{"serial":"S1"}})");
  EXPECT_EQ(report.code, 201) << report.body;
  techCode_ = otherCode;
  auto other = tech("POST", "/api/v1/events", small);
  EXPECT_EQ(other.code, 201) << other.body;
  // Those that gave way were told to come again, and no other held body was answered.
  auto answeredCount = [&] {
    return static_cast<uint64_t>(std::count_if(held_.begin(), held_.end(), [](auto& c) { return answered(*c); }));
  };
  EXPECT_TRUE(testsupport::WaitFor([&] { return answeredCount() >= memory.gaveWay(); }, 10s));
  uint64_t toldToComeAgain = 0;
  for (auto& c : held_) {
    if (!answered(*c)) continue;
    ++toldToComeAgain;
    std::string got = c->readUntil("\"}\n", 10s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(got, HasSubstr("Retry-After: 5\r\n"));
  }
  EXPECT_EQ(toldToComeAgain, memory.gaveWay());

  // The holders go: the memory comes back.
  held_.clear();
  EXPECT_TRUE(testsupport::WaitFor([&] { return memory.used() == 0; }, 10s));
  EXPECT_EQ(memory.held(core::MemoryClass::technician), 0u);
}

// Sign-ins that keep the pace fill the sign-ins' share (here from the budget,
// as bodies that never wait on their clients): the admin's sign-in makes the
// oldest give way and signs in.
TEST_F(HeldBodyMemory, TheSignInsShareFullOfSignInsThatKeepThePaceLetsTheAdminSignIn) {
  core::MemoryBudget& memory = *server_->bodyMemory();
  const auto shares = core::MemoryBudget::DefaultShares(kMemory);
  std::mutex mu;
  std::vector<size_t> asked;
  std::vector<std::shared_ptr<core::MemoryHolder>> moving;
  while (memory.held(core::MemoryClass::anonymous) < shares.signIn) {
    const size_t i = moving.size();
    moving.push_back(memory.holder({.cls = core::MemoryClass::anonymous,
                                    .signIn = true,
                                    .cap = kSignInBodyMemory,
                                    .waitingOnClient = [] { return false; },
                                    .giveWay =
                                        [&, i] {
                                          std::lock_guard lk(mu);
                                          asked.push_back(i);
                                        }}));
    ASSERT_TRUE(moving.back()->take(
        std::min(kSignInBodyMemory, shares.signIn - memory.held(core::MemoryClass::anonymous))));
  }
  // A body asked to give way is cut and drops what it holds, on its own thread.
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    size_t seen = 0;
    while (!done.load()) {
      std::vector<size_t> now;
      {
        std::lock_guard lk(mu);
        now.assign(asked.begin() + static_cast<std::ptrdiff_t>(seen), asked.end());
      }
      for (size_t i : now) moving[i]->give(moving[i]->held());
      seen += now.size();
      std::this_thread::yield();
    }
  });
  auto login = call(As::nobody, "POST", "/api/v1/auth/login", R"({"password":"correct horse battery"})");
  done = true;
  cutter.join();
  EXPECT_EQ(login.code, 200) << login.body;
  EXPECT_EQ(asked, std::vector<size_t>{0});
  EXPECT_EQ(memory.gaveWay(), 1u);
  moving.clear();
  // The longest password fits a sign-in's cap; a body of many values does not.
  auto longest = call(As::nobody, "POST", "/api/v1/auth/login", R"({"password":")" + std::string(1024, 'x') + "\"}");
  EXPECT_EQ(longest.code, 401) << longest.body;
  std::string values = R"({"password":[0)";
  while (values.size() < 16000) values += ",0";
  auto many = call(As::nobody, "POST", "/api/v1/auth/login", values + "]}");
  EXPECT_EQ(many.code, 503) << many.body;
  EXPECT_EQ(memory.used(), 0u);
}

TEST_F(HeldBodyMemory, WhenTheTechniciansShareIsFullTheLargestWaitingBodyGivesWayToASmallOne) {
  useTech("Boot media", false);
  httpd::testing::TestServer s(handler_);
  core::MemoryBudget& memory = *server_->bodyMemory();
  core::log::Capture logged;
  holdUntilRefused(s.port(), 4000, 64);
  ASSERT_FALSE(held_.empty());
  // Small bodies that never give way take the rest of the technicians' share.
  const auto shares = core::MemoryBudget::DefaultShares(kMemory);
  std::vector<std::shared_ptr<core::MemoryHolder>> small;
  while (size_t left = shares.technicians - memory.held(core::MemoryClass::technician)) {
    small.push_back(memory.holder({.cls = core::MemoryClass::technician}));
    ASSERT_TRUE(small.back()->take(std::min(left, shares.small)));
  }
  ASSERT_EQ(memory.gaveWay(), 0u);
  // Their bodies came in a burst and stopped: a moment on, they wait on their clients.
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().WaitingOnClients() >= held_.size(); }, 20s));
  auto event = tech("POST", "/api/v1/events", R"({"type":"deploy_success","serial":"S1","image_id":"img-1"})");
  EXPECT_EQ(event.code, 201) << event.body;
  EXPECT_EQ(memory.gaveWay(), 1u);
  // The one that gave way is told to come again.
  auto anyAnswered = [&] { return std::any_of(held_.begin(), held_.end(), [](auto& c) { return answered(*c); }); };
  EXPECT_TRUE(testsupport::WaitFor(anyAnswered, 30s));
  int gaveWay = 0;
  for (auto& c : held_) {
    if (!answered(*c)) continue;
    ++gaveWay;
    std::string got = c->readUntil("\"}\n", 10s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(got, HasSubstr("Retry-After: 5\r\n"));
    EXPECT_THAT(got, HasSubstr("the server is busy reading other requests; try again shortly"));
  }
  EXPECT_EQ(gaveWay, 1);
  // One line a minute, naming the class and what is full; the body that gave way
  // only counts toward the next.
  EXPECT_TRUE(logged.contains("POST /api/v1/events: the memory for request bodies is short: refused the body of a "
                              "technician: large technician bodies hold their share"));
  auto lines = logged.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("the memory for request bodies") != l.npos; }),
            1);
  held_.clear();
  small.clear();
  EXPECT_TRUE(testsupport::WaitFor([&] { return memory.used() == 0; }, 10s));
}

}  // namespace
}  // namespace corvane::server
