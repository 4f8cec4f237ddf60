// LAN discovery of the real server on UDP 8968. Each test's server runs in a network
// namespace of its own, so that a server already running on this machine, which holds
// the port on every address, neither answers in its place nor keeps it from binding.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/version/version.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

// A UDP socket in the network namespace `ns` (a name of `ip netns`); -1 when it cannot
// be made. A thread of its own joins the namespace: the socket stays in it, the
// test's other threads stay where they are.
int udpSocketIn(const std::string& ns) {
  int fd = -1;
  std::thread([&] {
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) return;
    if (::setns(target, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::close(target);
  }).join();
  return fd;
}

// Sends `payload` to the discovery port on loopback in `ns` and returns the reply, or ""
// after a wait.
std::string discover(const std::string& ns, const std::string& payload, int ms = 1500) {
  int fd = udpSocketIn(ns);
  if (fd < 0) {
    ADD_FAILURE() << "no socket in the namespace " << ns;
    return "";
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8968);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::string out;
  if (::poll(&p, 1, ms) == 1) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
    EXPECT_EQ(ntohs(from.sin_port), 8968);
  }
  ::close(fd);
  return out;
}

// Asks until the responder answers, for a generous while: it binds beside the HTTPS
// listener.
std::string firstAnswer(const std::string& ns) {
  std::string reply;
  for (int i = 0; i < 240 && reply.empty(); ++i) reply = discover(ns, "CORVANE_DISCOVER_V1", 250);
  return reply;
}

// The answer names the configured port: in a namespace of its own the server can
// have the default one.
constexpr int kAPIPort = 8967;

TEST(Discovery, AnswersOnlyTheExactRequest) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "no network namespace of its own (" << net.why() << ")";
  ServerProcess s({}, "", {}, true, net.inA(), "127.0.0.1", kAPIPort);
  ASSERT_TRUE(s.started());
  ASSERT_EQ(s.port(), kAPIPort);
  std::string reply = firstAnswer(net.a);
  std::string fp = Curl(s.url("/api/v1/ping"), {}, net.inA()).body;
  ASSERT_NE(fp.find("\"fingerprint\":\""), std::string::npos) << fp;
  fp = fp.substr(fp.find("\"fingerprint\":\"") + 15, 95);
  EXPECT_EQ(reply, "{\"product\":\"corvane\",\"name\":\"test-kelm\",\"version\":\"" + std::string(version::Current()) +
                   "\",\"api_port\":" + std::to_string(kAPIPort) + ",\"fingerprint\":\"" + fp + "\"}");
  for (const std::string& refused : {std::string("CORVANE_DISCOVER_V1\n"), std::string("corvane_discover_v1"),
                                     std::string(600, 'x')}) {
    EXPECT_EQ(discover(net.a, refused), "") << refused.substr(0, 40);
  }
  // Still answering after the refusals.
  EXPECT_EQ(discover(net.a, "CORVANE_DISCOVER_V1"), reply);
}

TEST(Discovery, OffWithFlag) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "no network namespace of its own (" << net.why() << ")";
  ServerProcess s({}, "", {}, false, net.inA(), "127.0.0.1", kAPIPort);  // -no-discovery
  ASSERT_TRUE(s.started());
  EXPECT_EQ(discover(net.a, "CORVANE_DISCOVER_V1", 500), "");
}

}  // namespace
}  // namespace corvane::testing
