// The pace the server asks of its clients: bodies that must keep up a rate,
// replies that must be taken, and paced downloads when places run out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "internal/core/log.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/server_helpers.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Holder;
using testing::PacedDownload;
using testing::RawConn;
using testing::TestServer;
using testing::askFrom;
using testing::linesStarting;
using testing::smallWindowConn;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Server, BodiesMustKeepUpARateAndAnonymousOnesGetLessTime) {
  ServerOptions o;
  o.minBodyRate = 1000;
  o.bodyGrace = 1s;
  o.bodyIdleTimeout = 10s;
  std::mutex mu;
  std::condition_variable changed;
  bool lateIn = false;
  std::map<std::string, std::string> results;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (!r.Path().starts_with("/anon")) r.MarkAuthenticated(Request::Credentials::technician);
        if (r.Path().ends_with("/late")) {
          // Busy past the grace before it reads its body: until the anonymous
          // trickle, which came after it, has been cut for its time.
          std::unique_lock lk(mu);
          lateIn = true;
          changed.notify_all();
          changed.wait_for(lk, 30s, [&] { return results.count("/anon") > 0; });
        }
        auto b = r.ReadBody();
        std::string res = b ? "body " + std::to_string(b->size()) : "error " + b.error().message();
        {
          std::lock_guard lk(mu);
          results[r.Path()] = res;
        }
        changed.notify_all();
        (void)w.Write(res);
      },
      o);
  auto late = std::async(std::launch::async,
                         [&] { return Fetch(s.url("/anon/late"), {.method = "PUT", .body = "all of it"}); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(changed.wait_for(lk, 30s, [&] { return lateIn; }));
  }
  // 20 bytes, one every 100 ms: 2 s of waiting for them, far below the rate.
  auto trickle = [&](const std::string& path) {
    return std::async(std::launch::async, [&, path] {
      RawConn c(s.port());
      c.send("PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
      for (int i = 0; i < 20 && c.send("x"); ++i) std::this_thread::sleep_for(100ms);
      return c.readUntil("\r\n\r\n", 20s);
    });
  };
  auto anon = trickle("/anon");
  auto trusted = trickle("/trusted");
  // A big body at loopback speed passes either way; so does a body that came whole
  // while the handler was busy elsewhere: only waiting for the client counts.
  const std::string big(8 << 20, 'b');
  auto fast = Fetch(s.url("/anon/fast"), {.method = "PUT", .body = big});
  EXPECT_EQ(fast.body, "body " + std::to_string(big.size()));
  EXPECT_EQ(late.get().body, "body 9");
  anon.get();
  trusted.get();
  std::lock_guard lk(mu);
  EXPECT_EQ(results["/anon"], "error read body: http: request body came too slowly");
  EXPECT_EQ(results["/trusted"], "body 20");
}

// Reads `fd` at `rate` bytes a second on average (0: never) until the end of the
// stream or `stop`, past `paced` bytes (when not -1) as fast as it can; what it read.
// With `beyond`, a stop lets the reader go on taking what the server already sent
// until it holds more than that many bytes or the connection ends: a reply the
// server has finished writing may still sit in the socket's buffers.
int64_t readAtPace(int fd, int64_t rate, const std::atomic<bool>& stop, int64_t paced = -1, int64_t beyond = -1) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  int64_t got = 0;
  char buf[4096];
  std::optional<Clock::time_point> stopped;
  auto goOn = [&] {
    if (!stop) return true;
    if (!stopped) stopped = Clock::now();
    return beyond >= 0 && got <= beyond && Clock::now() < *stopped + std::chrono::seconds(60);
  };
  while (goOn()) {
    if (rate == 0) {
      stop.wait(false);
      break;
    }
    bool slow = paced < 0 || got < paced;
    if (slow) std::this_thread::sleep_until(t0 + std::chrono::microseconds(got * 1000000 / rate));
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, buf, slow ? std::min<int64_t>(sizeof buf, rate) : sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) got += n;
  }
  return got;
}

// A reply goes out at the client's pace, but the client must take it: at the
// rate on average over the time the server waits on it, beyond the allowance,
// and with progress within the idle time. Both the writer of handlers (Write)
// and the file sender (ReadFrom a file, sendfile) keep the rule.
TEST(Server, RepliesMustBeTakenAtAPaceHonestSlowReadersComplete) {
  ServerOptions o;
  // Room for a client starved on a slow machine: three seconds.
  o.writeIdleTimeout = 3s;
  o.minWriteRate = 48 * 1024;
  constexpr int64_t kSize = 384 * 1024;
  testing::TempDir dir("corvane-httpd-pace-");
  const std::string file = dir.path() + "/reply";
  testing::WriteFile(file, std::string(kSize, 'f'));
  std::mutex mu;
  std::map<std::string, std::string> results;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        w.Header().Set("Content-Length", std::to_string(kSize));
        core::Status st = core::Ok();
        if (r.Path().starts_with("/file")) {
          int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          FileRangeReader src(fd, 0, kSize);
          auto n = w.ReadFrom(src);
          if (!n) st = core::Fail(n.error());
          ::close(fd);
        } else {
          const std::string piece(16 * 1024, 'm');
          for (int64_t sent = 0; sent < kSize && st; sent += static_cast<int64_t>(piece.size())) {
            auto n = w.Write(piece);
            if (!n) st = core::Fail(n.error());
          }
        }
        std::lock_guard lk(mu);
        results[r.Path()] = st ? "complete" : st.error().message();
      },
      o);
  struct Case {
    const char* path;
    int64_t rate;  // the client reads this many bytes a second; 0: never
    bool complete;
  } cases[] = {
      {"/mem/twice-the-rate", 96 * 1024, true},  {"/file/twice-the-rate", 96 * 1024, true},
      {"/mem/quarter-rate", 12 * 1024, false},   {"/file/quarter-rate", 12 * 1024, false},
      {"/mem/never-read", 0, false},             {"/file/never-read", 0, false},
  };
  std::atomic<bool> stop{false};
  std::vector<std::future<int64_t>> readers;
  for (const auto& c : cases) {
    int fd = smallWindowConn(s.port());
    ASSERT_GE(fd, 0);
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", c.path);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    readers.push_back(std::async(std::launch::async, [fd, rate = c.rate, complete = c.complete, &stop] {
      int64_t n = readAtPace(fd, rate, stop, -1, complete ? kSize : -1);
      ::close(fd);
      return n;
    }));
  }
  // The transfers are given room on a slow machine: only the slow ones must end.
  bool allIn = testsupport::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return results.size() == std::size(cases);
      },
      60s);
  stop = true;
  stop.notify_all();
  std::vector<int64_t> got;
  for (auto& r : readers) got.push_back(r.get());
  ASSERT_TRUE(allIn) << ::testing::PrintToString(results);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.complete) {
      EXPECT_EQ(results[c.path], "complete") << c.path;
      EXPECT_GT(got[i], kSize) << c.path;  // the head and the whole body
    } else {
      EXPECT_EQ(results[c.path], "write: Connection timed out") << c.path;
      EXPECT_LT(got[i], kSize) << c.path;
    }
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == 0; }, 10s));
}

// A reply's progress is what the client takes once the reply has begun, the
// queued tail of the reply before it included: a client that pipelines two
// requests and reads steadily gets both, though the second reply waits behind the
// first's tail for longer than the idle time. The client reads nothing until both
// writers wait on it, so that the first reply lies in the socket's queue; past
// the first reply it reads as fast as it can, which keeps the test short.
TEST(Server, APipelinedReplyCountsWhatTheClientTakesOfTheReplyBefore) {
  ServerOptions o;
  o.writeIdleTimeout = 3s;  // room for a client starved on a slow machine
  o.minWriteRate = 1024;
  // The first fits in the socket's queue; the second keeps its writer waiting
  // while the reader takes the first's tail, for five seconds.
  constexpr int64_t kFirst = 32 * 1024, kSecond = 256 * 1024, kRate = 6 * 1024;
  testing::TempDir dir("corvane-httpd-pipelined-");
  const std::string file = dir.path() + "/reply";
  testing::WriteFile(file, std::string(kFirst, 'f'));
  std::mutex mu;
  std::map<std::string, std::string> results;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        bool first = r.Path().ends_with("/first");
        w.Header().Set("Content-Length", std::to_string(first ? kFirst : kSecond));
        core::Status st = core::Ok();
        if (first && r.Path().starts_with("/file")) {
          int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          FileRangeReader src(fd, 0, kFirst);
          if (auto n = w.ReadFrom(src); !n) st = core::Fail(n.error());
          ::close(fd);
        } else if (auto n = w.Write(std::string(first ? kFirst : kSecond, first ? 'm' : 's')); !n) {
          st = core::Fail(n.error());
        }
        std::lock_guard lk(mu);
        results[r.Path()] = st ? "complete" : st.error().message();
      },
      o);
  const char* cases[] = {"/file", "/mem"};  // the first reply by sendfile, by Write
  std::vector<int> fds;
  for (const char* c : cases) {
    int fd = smallWindowConn(s.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    std::string req = fmt::format(
        "GET {0}/first HTTP/1.1\r\nHost: x\r\n\r\nGET {0}/second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", c);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().WaitingOnClients() == std::size(cases); }, 20s));
  std::atomic<bool> stop{false};
  std::vector<std::future<int64_t>> readers;
  for (int fd : fds) {
    readers.push_back(std::async(std::launch::async, [fd, &stop] {
      int64_t n = readAtPace(fd, kRate, stop, kFirst);
      ::close(fd);
      return n;
    }));
  }
  std::vector<int64_t> got;
  for (auto& r : readers) got.push_back(r.get());
  std::lock_guard lk(mu);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string c = cases[i];
    EXPECT_EQ(results[c + "/first"], "complete") << c;
    EXPECT_EQ(results[c + "/second"], "complete") << c;
    EXPECT_GT(got[i], kFirst + kSecond) << c;  // both heads and bodies
  }
}

// Reads `fd` by phases until the end of the stream: each takes `bytes` (-1: the
// rest) at `rate` bytes a second (0: as fast as it can), after a pause of `pause`.
struct ReadPhase {
  int64_t bytes;
  int64_t rate = 0;
  std::chrono::milliseconds pause{0};
};
int64_t readByPhases(int fd, const std::vector<ReadPhase>& phases) {
  using Clock = std::chrono::steady_clock;
  int64_t got = 0;
  char buf[16384];
  for (const auto& p : phases) {
    std::this_thread::sleep_for(p.pause);  // the reader's own pause: the input under test
    auto t0 = Clock::now();
    for (int64_t done = 0; p.bytes < 0 || done < p.bytes;) {
      size_t want = sizeof buf;
      if (p.rate > 0) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(done * 1000000 / p.rate));
        want = static_cast<size_t>(p.rate / 8);
      }
      if (p.bytes >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), p.bytes - done));
      ssize_t n = ::recv(fd, buf, std::min(want, sizeof buf), 0);
      if (n <= 0) return got;
      done += n;
      got += n;
    }
  }
  return got;
}

// A pause just under the idle time never cuts a reply, though the client's kernel
// shows its reads only in steps: a reader at 24 KiB/s through a 64 KiB receive
// buffer on loopback shows them about two seconds apart, and its pause looks to
// the server one step longer than it is.
TEST(Server, APauseJustUnderTheIdleTimeNeverCutsASteadyReader) {
  ServerOptions o;
  o.writeIdleTimeout = 4s;
  o.minWriteRate = 1024;
  constexpr int64_t kSize = 24 << 20;  // more than the sockets' buffers hold
  constexpr int64_t kRate = 24 * 1024;
  std::promise<std::string> result;
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Length", std::to_string(kSize));
        const std::string piece(64 * 1024, 'p');
        core::Status st = core::Ok();
        for (int64_t sent = 0; sent < kSize && st; sent += static_cast<int64_t>(piece.size())) {
          if (auto n = w.Write(piece); !n) st = core::Fail(n.error());
        }
        result.set_value(st ? "complete" : st.error().message());
      },
      o);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bytes = 32 * 1024;  // the kernel doubles it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(s.port());
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  const std::string req = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Steady reading long enough to show its steps, the pause, and steady reading
  // again for more than one step before the rest as fast as it can.
  int64_t got = readByPhases(fd, {{.bytes = 4 << 20},
                                  {.bytes = 6 * kRate, .rate = kRate},
                                  {.bytes = 3 * kRate, .rate = kRate, .pause = 3250ms},
                                  {.bytes = -1}});
  ::close(fd);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "complete");
  EXPECT_GT(got, kSize);  // the head and the whole body
}

// Every place taken by downloads read just above the minimum pace: a newcomer
// with credentials takes the place of the slowest of its class once they are
// checked, one without is served from its place in the head share and closed
// after, one that finds only transfers at the place rate gets 503 with
// Retry-After, and the admin always gets in.
TEST(Server, PacedDownloadsGiveWayToNewcomersOfTheirClassTheSlowestFirst) {
  core::log::Capture logged;
  ServerOptions o;
  o.maxConns = 3;
  o.maxHeadConns = 4;
  o.loopbackReserve = 0;
  o.placeRate = 256 * 1024;
  Holder holder;
  std::mutex mu;
  std::vector<std::string> ended;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/anon") return (void)w.Write("anon");
        auto who = r.Path() == "/admin" ? Request::Credentials::admin : Request::Credentials::technician;
        if (!r.MarkAuthenticated(who)) {
          w.Header().Set("Retry-After", "5");
          return Error(w, "busy", 503);
        }
        if (r.Path() == "/hold") return holder.handler()(w, r);
        if (!r.Path().starts_with("/dl")) return (void)w.Write("in");
        w.Header().Set("Content-Length", std::to_string(int64_t{1} << 40));
        const std::string piece(16 * 1024, 'd');
        while (w.Write(piece)) {
        }
        std::lock_guard lk(mu);
        ended.push_back(r.Path());
      },
      o);
  std::atomic<bool> stop{false};
  PacedDownload slowest(s.port(), "127.0.0.2", "/dl/slowest", 4 * 1024, stop);
  PacedDownload slow(s.port(), "127.0.0.3", "/dl/slow", 16 * 1024, stop);
  PacedDownload fast(s.port(), "127.0.0.4", "/dl/fast", 0, stop);
  // Five seconds' worth at their pace: the server has seen it for a while.
  ASSERT_TRUE(testsupport::WaitFor([&] { return slowest.got > 20 * 1024 && slow.got > 80 * 1024; }, 30s))
      << slowest.got << " " << slow.got << " " << fast.got;
  auto endedFirst = [&](const std::string& path) {
    EXPECT_TRUE(testsupport::WaitFor([&] {
      std::lock_guard lk(mu);
      return !ended.empty() && ended.back() == path;
    })) << path;
  };
  RawConn first(s.port(), "127.0.0.1", "127.0.0.5");
  first.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  endedFirst("/dl/slowest");
  RawConn second(s.port(), "127.0.0.1", "127.0.0.6");
  second.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  endedFirst("/dl/slow");
  ASSERT_TRUE(testsupport::WaitFor([&] { return holder.held() == 2; }));
  std::string refused = askFrom(s.port(), "127.0.0.7", "GET /tech HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 5\r\n"));
  EXPECT_THAT(askFrom(s.port(), "127.0.0.8", "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n"), HasSubstr("\r\n\r\nin"));
  std::string anon = askFrom(s.port(), "127.0.0.9", "GET /anon HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(anon, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(anon, HasSubstr("Connection: close\r\n"));
  EXPECT_FALSE(fast.done);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ended.size(), 2u);
  }
  auto lines = linesStarting(logged, "http: pushed out a technician connection from 127.0.0.2 moving at ");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(linesStarting(logged, "http: refused a request from 127.0.0.7").size(), 1u);
  holder.release();
  stop = true;
  stop.notify_all();
}

// A request's pace counts from when its head is in, not over the idle time of
// its kept connection before it: a download read at 100 KiB/s after a pause
// (the boot client lists the images, then downloads one) moves at the place
// rate as on a fresh connection, and a technician newcomer finds nothing that
// gives way for it. The newcomer comes once the download has been read for a
// second and a half.
TEST(Server, AKeptAliveDownloadIsJudgedFromItsHeadNotOverTheIdleTimeBefore) {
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
  int fd = smallWindowConn(s.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  const std::string list = "GET /list HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, list.data(), list.size(), MSG_NOSIGNAL), static_cast<ssize_t>(list.size()));
  std::string got;
  char buf[256];
  while (!got.ends_with("\r\n\r\nin")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().IdleConnections() == 1; }, 10s));
  std::this_thread::sleep_for(2s);  // the client's own pause: the input under test
  std::atomic<bool> stop{false};
  PacedDownload dl(fd, "GET /dl HTTP/1.1\r\nHost: x\r\n\r\n", 100 * 1024, stop);
  ASSERT_TRUE(testsupport::WaitFor([&] { return dl.got > 150 * 1024; }, 20s));
  std::string newcomer = askFrom(s.port(), "127.0.0.3", "GET /tech HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(newcomer, StartsWith("HTTP/1.1 503 "));
  EXPECT_FALSE(dl.done) << "the download was cut";
  stop = true;
  stop.notify_all();
}

}  // namespace
}  // namespace corvane::httpd
