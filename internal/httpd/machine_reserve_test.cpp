// The places kept for the machine, on a server listening only on a LAN address:
// the console at the machine comes from that address, not from loopback. The
// address is a veth's in a network namespace made for the test (root only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/server_helpers.h"
#include "internal/httpd/testing/testutil.h"
#include "tests/support/support.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Holder;
using testing::RawConn;
using testing::TestServer;
using testsupport::InNetns;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every place other computers may take is held by requests from the other end of
// the veth; a request from the server's own LAN address takes a kept one.
TEST(MachineReserve, TheServersOwnLanAddressGetsInWhenOthersHoldEveryPlace) {
  testsupport::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  InNetns inA(net.a);
  ASSERT_TRUE(inA.ok());
  ServerOptions o;
  o.maxConns = 4;
  o.maxHeadConns = 0;  // no head share, which would answer a newcomer without a place
  o.loopbackReserve = 1;
  Holder h;
  TestServer s(h.handler(), o, nullptr, net.ipA + ":0");
  std::vector<std::unique_ptr<RawConn>> others;
  {
    InNetns inB(net.b);
    ASSERT_TRUE(inB.ok());
    for (int i = 0; i < 3; ++i) {
      others.push_back(std::make_unique<RawConn>(s.port(), net.ipA));
      others.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return h.held() == 3; }, 10s));
    RawConn oneMore(s.port(), net.ipA);
    oneMore.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(oneMore.readUntil("\r\n\r\n", 10s), StartsWith("HTTP/1.1 503"));
  }
  RawConn atMachine(s.port(), net.ipA, net.ipA);
  atMachine.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(atMachine.readUntil("pong", 10s), StartsWith("HTTP/1.1 200 OK"));
  h.release();
  for (auto& c : others) EXPECT_THAT(c->readUntil("released", 10s), HasSubstr("released"));
}

}  // namespace
}  // namespace corvane::httpd
