/*
 * Helpers for tests that talk to a running server over real loopback sockets: handlers to serve,
 * connections from a chosen source address, readers of captured log lines, and a download that
 * takes its bytes at a set rate. Those that open or keep a connection wait until the server's own
 * counts show it, so a test's next step starts from a known state. A paced download runs on its
 * own thread, which watches the test's stop flag by reference; the flag must outlive it.
 */
#include "internal/httpd/testing/server_helpers.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace corvane::httpd::testing {

using namespace std::chrono_literals;
using ::testing::StartsWith;

Handler hello() {
  return [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello " + r.RemoteAddr());
  };
}

// The handler must answer /ping with "pong". Having the reply does not yet mean that the server
// counts the connection as idle, hence the second wait.
void askKept(TestServer& s, RawConn& c) {
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.readUntil("pong", 10s), StartsWith("HTTP/1.1 200 OK")) << c.local();
  EXPECT_TRUE(testsupport::WaitFor([&] { return s.server().IdleConnections(c.local()) == 1; }, 10s)) << c.local();
}

std::unique_ptr<RawConn> keptConn(TestServer& s, const std::string& from) {
  auto c = std::make_unique<RawConn>(s.port(), "127.0.0.1", from);
  askKept(s, *c);
  return c;
}

// `reading` may be null; otherwise it must outlive the handler. /ping returns before touching it,
// so it counts only requests that go on to read a body.
Handler pingOrEcho(std::atomic<int>* reading) {
  return [reading](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ping") {
      (void)w.Write("pong");
      return;
    }
    if (!r.Path().starts_with("/anon")) r.MarkAuthenticated(Request::Credentials::technician);
    // Counted before the read, which may block: a test can wait for this to know the handler has
    // got that far.
    if (reading) ++*reading;
    auto b = r.ReadBody();
    (void)w.Write("got " + (b ? *b : std::string("nothing")));
  };
}

// `open` is the server's total once this connection is in, not how many to open: with one already
// there, pass 2. Empty `data` leaves a client that has said nothing.
std::unique_ptr<RawConn> openConn(TestServer& s, const std::string& from, const std::string& data, size_t open) {
  auto c = std::make_unique<RawConn>(s.port(), "127.0.0.1", from);
  if (!data.empty()) c->send(data);
  EXPECT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == open; }, 10s)) << from;
  return c;
}

// Collects until the server closes, so the request should ask for that (Connection: close);
// otherwise this waits for up to 20 seconds.
std::string askFrom(uint16_t port, const std::string& from, const std::string& request) {
  RawConn c(port, "127.0.0.1", from);
  c.send(request);
  std::string got;
  c.waitClosed(20s, &got);
  return got;
}

std::vector<std::string> linesStarting(core::log::Capture& logged, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : logged.lines()) {
    if (l.find(prefix) == 0) out.push_back(l);
  }
  return out;
}

// Reads the count from a line's suffix: "slow (12 more since the last report)" gives 12, as stoi
// stops at the space. The last " (" is used, so earlier brackets in the message do no harm. A line
// without the suffix gives 0.
int moreSince(const std::string& line) {
  size_t open = line.rfind(" (");
  if (open == std::string::npos || !line.ends_with(" more since the last report)")) return 0;
  return std::stoi(line.substr(open + 2));
}

int smallWindowConn(uint16_t port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both are set before connect, since the handshake announces the segment size and settles the
  // window scale. Little then fits in the client's kernel, and the server soon feels a slow
  // reader.
  int bytes = 2048, segment = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  // The source port stays zero, so bind picks a free one at the address `from`.
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

PacedDownload::PacedDownload(uint16_t port, const std::string& from, const std::string& path, int64_t rate,
                             const std::atomic<bool>& stop)
    : PacedDownload(smallWindowConn(port, from),
                    fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path), rate, stop) {}

// Takes over `conn`, which the destructor closes.
PacedDownload::PacedDownload(int conn, const std::string& req, int64_t rate, const std::atomic<bool>& stop)
    : fd(conn) {
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size())) << req;
  reader = std::thread([this, rate, &stop] {
    auto t0 = std::chrono::steady_clock::now();
    // A receive gives up after 100 ms, so that the loop sees `stop` even when no bytes come.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (!stop) {
      // Paced against the start, not the last read, so a late read is caught up: at 4000 bytes a
      // second, 2000 received means sleeping until half a second after t0. The next read then
      // takes at most 1000, a quarter second's worth. A rate of 0 reads without pause.
      if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(got * 1000000 / rate));
      ssize_t n = ::recv(fd, buf, rate > 0 ? std::min<int64_t>(sizeof buf, rate / 4) : sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        err = n == 0 ? 0 : errno;
        break;
      }
      if (n > 0) got += n;
    }
    // Set last, once `err` and `got` have their final values.
    done = true;
  });
}

// Joins before closing, as the reader still uses the descriptor. The join returns only once `stop`
// is set or the connection has ended.
PacedDownload::~PacedDownload() {
  reader.join();
  ::close(fd);
}

}  // namespace corvane::httpd::testing
