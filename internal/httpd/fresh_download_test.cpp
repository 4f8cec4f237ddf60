// A download in its first seconds against newcomers, every place taken: it is
// judged over its own time, not over a second or a step more than its age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "internal/core/log.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/server_helpers.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::PacedDownload;
using testing::RawConn;
using testing::smallWindowConn;
using testing::TestServer;
using ::testing::StartsWith;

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
  // Kept alive, read at 100 KiB/s from its request on.
  PacedDownload dl(smallWindowConn(s.port(), "127.0.0.2"), "GET /dl HTTP/1.1\r\nHost: x\r\n\r\n", 100 * 1024, stop);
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
