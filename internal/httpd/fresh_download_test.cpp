// A download in its first seconds against newcomers, every place taken: it is
// judged over its own time, not over a second or a step more than its age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/core/log.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;
using ::testing::StartsWith;

// A download of /dl from `from` on a connection whose receive buffer holds a few
// KiB (what the server sees taken is what the client read), read at `rate` bytes
// a second from its request on, until it ends or `stop`.
struct FreshDownload {
  FreshDownload(uint16_t port, const char* from, int64_t rate, const std::atomic<bool>& stop) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int bytes = 2048, segment = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    const std::string req = "GET /dl HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    reader = std::thread([this, rate, &stop] {
      const auto t0 = std::chrono::steady_clock::now();
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      while (!stop) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(got * 1000000 / rate));
        ssize_t n = ::recv(fd, buf, std::min<int64_t>(sizeof buf, rate / 100), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          err = n == 0 ? 0 : errno;
          break;
        }
        if (n > 0) got += n;
      }
      done = true;
    });
  }
  ~FreshDownload() {
    reader.join();
    ::close(fd);
  }
  int fd = -1;
  std::atomic<int64_t> got{0};
  std::atomic<bool> done{false};
  int err = 0;
  std::thread reader;
};

// maxConns = 1: a technician's download read at 100 KiB/s on a fresh connection,
// above the place rate from its first byte, and technician newcomers from
// another address beside it from its first quarter second on. Each newcomer
// looks for a place for a while (about two seconds), so together they ask at
// every moment of the download's first four seconds; none may find one.
TEST(Server, AFreshDownloadAboveThePlaceRateKeepsItsPlaceFromItsFirstSecond) {
  core::log::Capture logged;
  ServerOptions o;
  o.maxConns = 1;
  o.loopbackReserve = 0;
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        if (!r.MarkAuthenticated(Request::Credentials::technician)) {
          w.Header().Set("Retry-After", "5");
          return Error(w, "busy", 503);
        }
        if (r.Path() != "/dl") return (void)w.Write("in");
        w.Header().Set("Content-Length", std::to_string(int64_t{1} << 40));
        const std::string piece(16 * 1024, 'd');
        while (w.Write(piece)) {
        }
      },
      o);
  std::atomic<bool> stop{false};
  FreshDownload dl(s.port(), "127.0.0.2", 100 * 1024, stop);
  ASSERT_TRUE(testsupport::WaitFor([&] { return dl.got >= 25 * 1024 || dl.done; }, 20s));
  for (int i = 0; i < 2 && !dl.done; ++i) {
    RawConn newcomer(s.port(), "127.0.0.1", "127.0.0.3");
    newcomer.send("GET /tech HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    newcomer.waitClosed(20s, &got);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 ")) << "newcomer " << i;
  }
  EXPECT_FALSE(dl.done) << "the download was cut after " << dl.got << " bytes: " << std::strerror(dl.err);
  for (const auto& line : logged.lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("pushed out")));
  stop = true;
}

}  // namespace
}  // namespace corvane::httpd
