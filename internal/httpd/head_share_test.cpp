// The head share against real connections: what costs least to lose gives way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;
using ::testing::StartsWith;

// A connection that has sent nothing for a second gives way before heads that
// keep arriving, though it came after them and its address holds fewer.
TEST(Server, ASilentConnectionGivesWayBeforeHeadsThatKeepArriving) {
  ServerOptions o;
  o.maxHeadConns = 3;
  o.loopbackReserve = 0;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("pong"); }, o);
  std::vector<std::unique_ptr<RawConn>> arriving;
  for (int i = 0; i < 2; ++i) {
    arriving.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", "127.0.0.3"));
    ASSERT_TRUE(arriving.back()->send("GET /ping HTTP/1.1\r\nX-Slow: "));
    ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == arriving.size(); }));
  }
  // A byte of each every 200 ms, the clients' own pace (the input under test): never
  // still for the second that makes a head silent.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : arriving) c->send("a");
      std::this_thread::sleep_for(200ms);
    }
  });
  RawConn silent(s.port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().WaitingOnClients() == 1; }, 20s))
      << "the silent connection is told as moving no data";
  RawConn newcomer(s.port(), "127.0.0.1", "127.0.0.4");
  newcomer.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer.readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(silent.waitClosed(5s));
  stop = true;
  trickle.join();
  for (auto& c : arriving) {
    c->send("\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c->readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK"));
  }
}

}  // namespace
}  // namespace corvane::httpd
