/*
 * Runs Serve against real UDP sockets on the loopback address. A Responder keeps Serve on its own
 * thread and hands the chosen port to the test through a promise, so nothing is sent before the
 * socket is bound. A Client sends datagrams to that port and waits a bounded time for the reply.
 * Cancelling the context ends Serve, and its result is read only after the thread is joined.
 */
#include "internal/discover/discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/context.h"

namespace corvane::discover {
namespace {

using ::testing::StartsWith;

// Compared byte for byte, so field order and spacing count as well as the values Responder passes
// to Serve.
const char kReply[] =
    R"({"product":"corvane","name":"KELM-01","version":"1.4.0","api_port":9443,"fingerprint":"AA:BB:CC"})";

// A responder running on a free port until the fixture ends.
class Responder {
 public:
  Responder() {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context());
    cancel_ = cancel;
    auto boundFuture = bound_.get_future();
    thread_ = std::thread([this, ctx] {
      // A promise takes one value, so this flag records whether the callback has set it. If Serve
      // returns without calling back, -1 is set instead and the constructor does not wait for
      // ever.
      bool told = false;
      result_ = Serve(ctx, "corvane", "KELM-01", "1.4.0", 9443, "AA:BB:CC", {.port = 0, .onListening = [&](int p) {
                                                                                  told = true;
                                                                                  bound_.set_value(p);
                                                                                }});
      if (!told) bound_.set_value(-1);
    });
    port_ = boundFuture.get();
  }
  ~Responder() { stop(); }
  // Joining first makes the read of result_ free of a race with the thread that writes it. The
  // joinable check lets a test call stop and the destructor call it again.
  core::Status stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int port() const { return port_; }

 private:
  core::CancelFunc cancel_;
  std::promise<int> bound_;
  std::thread thread_;
  core::Status result_;
  int port_ = -1;
};

class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Client() { ::close(fd_); }
  // Returns void because ASSERT_EQ leaves the function with a plain return. An empty payload still
  // goes out, as a datagram of length zero.
  void send(int port, const std::string& payload) {
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  // The next datagram with its sender's port; empty when none comes within 5 s.
  std::pair<std::string, int> receive() {
    struct pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {"", 0};
    char buf[2048];
    struct sockaddr_in from {};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {"", 0};
    return {std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
  }

 private:
  int fd_;
};

TEST(Serve, AnswersTheExactRequestFromItsPort) {
  // Pins the default port, since clients on the network must know it beforehand.
  static_assert(DefaultPort == 8968);
  Responder r;
  ASSERT_GT(r.port(), 0);
  Client c;
  c.send(r.port(), "CORVANE_DISCOVER_V1");
  auto [reply, from] = c.receive();
  EXPECT_EQ(reply, kReply);
  EXPECT_EQ(from, r.port());
  EXPECT_TRUE(r.stop());
}

TEST(Serve, OtherDatagramsGetNoAnswer) {
  Responder r;
  Client c;
  // The request is 19 bytes. The explicit length 20 keeps the trailing NUL, which a plain literal
  // would lose, and the case with 600 more bytes is 619 long, past Serve's 512-byte buffer.
  const std::vector<std::string> others = {
      "CORVANE_DISCOVER_V1\n",
      std::string("CORVANE_DISCOVER_V1\0", 20),
      "CORVANE_DISCOVER_V",
      "corvane_discover_v1",
      "",
      "CORVANE_DISCOVER_V1" + std::string(600, 'x'),  // longer than the receive buffer
      std::string(512, 'A'),
  };
  for (const auto& bad : others) {
    SCOPED_TRACE(bad.size());
    // A reply to the odd datagram would arrive before the one to the good request.
    c.send(r.port(), bad);
    c.send(r.port(), "CORVANE_DISCOVER_V1");
    EXPECT_EQ(c.receive().first, kReply);
  }
  EXPECT_TRUE(r.stop());
}

TEST(Serve, EndsWithTheContext) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context());
  cancel();
  // Serve runs on the test's own thread, so a missed cancellation would hang here rather than
  // fail.
  EXPECT_TRUE(Serve(ctx, "corvane", "n", "v", 1, "", {.port = 0}));

  // Cancelled while waiting for datagrams.
  Responder r;
  EXPECT_TRUE(r.stop());
}

TEST(Serve, PortInUseFailsAtOnce) {
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The holder was bound with port 0, so the number the system chose has to be read back.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  // This context is never cancelled: the call comes back only because the bind fails.
  auto st = Serve(core::Context(), "corvane", "n", "v", 1, "", {.port = port});
  ::close(holder);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("discover: cannot listen on udp/" + std::to_string(port) + ": bind: "));
}

}  // namespace
}  // namespace corvane::discover
