// LAN discovery of the real server on UDP 8968 (one test at a time holds the port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/version/version.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

// Sends `payload` to the discovery port and returns the reply, or "" after a wait.
std::string discover(const std::string& payload, int ms = 1500) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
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

TEST(Discovery, AnswersOnlyTheExactRequest) {
  ServerProcess s({}, "", {}, true);
  ASSERT_TRUE(s.started());
  std::string reply;
  // The responder binds beside the HTTPS listener: ask until it answers, for a generous while.
  for (int i = 0; i < 240 && reply.empty(); ++i) reply = discover("CORVANE_DISCOVER_V1", 250);
  std::string fp = Curl(s.url("/api/v1/ping")).body;
  fp = fp.substr(fp.find("\"fingerprint\":\"") + 15, 95);
  EXPECT_EQ(reply, "{\"product\":\"corvane\",\"name\":\"test-kelm\",\"version\":\"" + std::string(version::Current()) +
                   "\",\"api_port\":" + std::to_string(s.port()) + ",\"fingerprint\":\"" + fp + "\"}");
  EXPECT_EQ(discover("CORVANE_DISCOVER_V1\n"), "");
  EXPECT_EQ(discover("corvane_discover_v1"), "");
  EXPECT_EQ(discover(std::string(600, 'x')), "");
  // Still answering after the refusals.
  EXPECT_FALSE(discover("CORVANE_DISCOVER_V1").empty());
}

TEST(Discovery, OffWithFlag) {
  ServerProcess s;  // started with -no-discovery
  ASSERT_TRUE(s.started());
  EXPECT_EQ(discover("CORVANE_DISCOVER_V1", 500), "");
}

}  // namespace
}  // namespace corvane::testing
