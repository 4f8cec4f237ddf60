// The server's limits and time-outs: header and body sizes, the time for a
// head, a body and an idle connection, the stack of a place, the descriptors
// the process may open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/server_helpers.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::RawConn;
using testing::TestServer;
using testing::hello;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Server, DefaultLimits) {
  ServerOptions o;
  EXPECT_EQ(o.readHeaderTimeout, 10s);
  EXPECT_EQ(o.idleTimeout, 120s);
  EXPECT_EQ(o.maxHeaderBytes, 65536u);
  EXPECT_EQ(o.bodyIdleTimeout, 60s);
  EXPECT_EQ(o.maxConns, 4096u);
  // Holding every place at the least pace that keeps one takes more than a
  // gigabit link carries.
  EXPECT_GT(static_cast<double>(o.maxConns) * static_cast<double>(o.placeRate), 1e9 / 8);
  EXPECT_EQ(o.writeIdleTimeout, 60s);
  EXPECT_EQ(o.minWriteRate, 1024);
  EXPECT_EQ(o.maxHeadConns, 256u);
  EXPECT_EQ(o.maxBodyConns, 256u);
  EXPECT_EQ(o.loopbackReserve, 16u);
  EXPECT_EQ(o.minBodyRate, 1024);
  EXPECT_EQ(o.bodyGrace, 10s);
}

TEST(Server, BodyLimit) {
  TestServer s([](ResponseWriter& w, Request& r) {
    r.LimitBody(10);
    auto b = r.ReadBody();
    if (!b) {
      Error(w, b.error().is(ErrBodyTooLarge) ? "too large" : b.error().message(), 413);
      return;
    }
    (void)w.Write(*b);
  });
  auto ok = Fetch(s.url("/"), {.method = "POST", .body = "0123456789"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0123456789");
  auto big = Fetch(s.url("/"), {.method = "POST", .body = "0123456789A"});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "too large\n");
}

TEST(Server, HeadersOverTheLimitGet431) {
  TestServer s(hello());
  // Within the limit.
  auto ok = Fetch(s.url("/"), {.headers = {"X-Big: " + std::string(60000, 'a')}});
  EXPECT_EQ(ok.status, 200);
  RawConn c(s.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  std::string got;
  EXPECT_TRUE(c.waitClosed(5s, &got));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 431 Request Header Fields Too Large"));
  auto rep = Fetch(s.url("/"), {.headers = {"X-Big: " + std::string(70000, 'a')}});
  EXPECT_EQ(rep.status, 431);
}

// Each place costs a thread: its stack is a small one, not the system's default
// (8 MiB, which thousands of places would reserve tens of GiB for), yet room
// enough for what a handler does, a JSON body nested as deep as the readers take
// included.
TEST(Server, HandlersRunOnSmallStacksThatHoldADeepJSONBody) {
  std::atomic<size_t> stack{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    pthread_attr_t a;
    size_t n = 0;
    if (::pthread_getattr_np(::pthread_self(), &a) == 0) {
      ::pthread_attr_getstacksize(&a, &n);
      ::pthread_attr_destroy(&a);
    }
    stack = n;
    auto v = core::json::Decode(r.Body(), {.maxBytes = 1 << 20});
    (void)w.Write(v ? "decoded" : v.error().message());
  });
  const int kDepth = 9999;
  testing::Reply got = Fetch(s.url("/"), {.method = "POST", .body = std::string(kDepth, '[') + std::string(kDepth, ']')});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "decoded");
  EXPECT_GE(stack, size_t{1} << 20);
  EXPECT_LE(stack, size_t{4} << 20);  // twice 2 MiB under AddressSanitizer
}

TEST(Server, SlowClientsAreDropped) {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  o.idleTimeout = 600ms;
  TestServer s(hello(), o);
  // Sends nothing.
  RawConn silent(s.port());
  // Sends part of a header and stalls.
  RawConn partial(s.port());
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.waitClosed(5s));
  EXPECT_TRUE(partial.waitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // A kept-alive connection is closed once idle for the idle time, not the header time.
  RawConn idle(s.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.readUntil("hello"), StartsWith("HTTP/1.1 200"));
  std::this_thread::sleep_for(400ms);  // past the header time, within the idle time
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string second = idle.readUntil("hello", 2s);
  EXPECT_THAT(second, StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(idle.waitClosed(5s));
}

TEST(Server, StalledBodiesEndTheConnectionMovingOnesPass) {
  ServerOptions o;
  o.bodyIdleTimeout = 3s;
  std::mutex mu;
  std::vector<std::string> results;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        auto b = r.ReadBody();
        std::string res = b ? "body " + *b : "error " + b.error().message();
        {
          std::lock_guard lk(mu);
          results.push_back(res);
        }
        (void)w.Write(res);
      },
      o);
  // Ten bytes of a hundred, then silence.
  RawConn stalled(s.port());
  stalled.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  // A small unread body whose rest never comes.
  TestServer quick([](ResponseWriter& w, Request&) { (void)w.Write("ignored"); }, o);
  RawConn undrained(quick.port());
  undrained.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");

  // One byte every 100 ms: slower in all than the idle time, but never idle that long.
  RawConn moving(s.port());
  std::string body(40, 'm');
  moving.send(fmt::format("PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()));
  for (char ch : body) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(moving.send(std::string_view(&ch, 1)));
  }
  EXPECT_THAT(moving.readUntil("body " + body), HasSubstr("body " + body));

  std::string got;
  EXPECT_TRUE(stalled.waitClosed(10s, &got));
  EXPECT_TRUE(undrained.waitClosed(10s, &got));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(got, HasSubstr("ignored"));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lk(mu);
    return results.size() == 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_THAT(results, ::testing::UnorderedElementsAre("body " + body, "error read body: http: request body came too slowly"));
}

// A body's total time ends a read that waits on a client who holds the rest
// back, though neither the idle time nor the pace would for an hour; a body that
// comes in time is read whole.
TEST(Server, ABodysTotalTimeEndsTheWaitForItsRest) {
  ServerOptions o;
  o.bodyIdleTimeout = std::chrono::hours(1);
  o.minBodyRate = 0;
  std::mutex mu;
  std::map<std::string, std::string> results;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        r.LimitBodyTime(500ms);
        auto b = r.ReadBody();
        std::string res = b ? "body " + *b : "error " + b.error().message();
        {
          std::lock_guard lk(mu);
          results[r.Path()] = res;
        }
        (void)w.Write(res);
      },
      o);
  RawConn held(s.port());
  held.send("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  RawConn whole(s.port());
  whole.send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_THAT(whole.readUntil("body 0123456789"), HasSubstr("body 0123456789"));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return results.size() == 2;
      },
      60s))
      << "the read of the held body still waits";
  EXPECT_TRUE(held.waitClosed(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(results["/held"], "error read body: http: request body came too slowly");
  EXPECT_EQ(results["/whole"], "body 0123456789");
}

// How often the calling thread has slept and been woken.
long wakesOfThisThread() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// A body read that waits sleeps until its bytes come, it is cut or its time is
// up: many held bodies must cost nothing while they wait.
TEST(Server, ABodyReadThatWaitsSleepsUntilItIsCutOrItsTimeIsUp) {
  struct Case {
    const char* name;
    bool giveWay;  // else the read's idle time ends it
    const core::ErrorValue* err;
  };
  for (const Case& tc : {Case{"cut", true, &ErrBodyGaveWay}, Case{"time up", false, &ErrBodyTooSlow}}) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Request> seen;
    std::optional<core::Error> why;
    long wakes = -1;
    ServerOptions o;
    // Long enough for looks now and then to show; a cut must end the read long before.
    o.bodyIdleTimeout = tc.giveWay ? 60s : 2s;
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          char buf[64];
          auto first = r.Body().Read(buf);
          {
            std::lock_guard lk(mu);
            seen = r;
          }
          cv.notify_all();
          long before = wakesOfThisThread();
          auto rest = r.Body().Read(buf);
          long after = wakesOfThisThread();
          {
            std::lock_guard lk(mu);
            wakes = after - before;
            if (first && !rest) why = rest.error();
          }
          cv.notify_all();
          w.WriteHeader(204);
        },
        o);
    RawConn c(s.port());
    c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen.has_value(); }));
    if (tc.giveWay) {
      Request r = *seen;
      lk.unlock();
      // It waits on its client once it has waited a moment; the cut then ends its long wait.
      ASSERT_TRUE(testsupport::WaitFor([&] { return r.BodyWaitsOnClient(); }, 10s));
      r.BodyGiveWay();
      lk.lock();
    }
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return wakes >= 0; }));
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(why->is(*tc.err)) << why->message();
    // One wake at the moment its wait starts to count, one at its end; a few to spare.
    EXPECT_LE(wakes, 5);
  }
}

// Every descriptor the process may open is taken (by files, say), and the
// server's own spare lets it take a newcomer in all the same: answered 503 with
// Retry-After and closed at once, not left in the kernel's queue while accept
// fails; once descriptors are free again, newcomers are served.
TEST(Server, ANewcomerThatFindsNoDescriptorLeftIsAnsweredAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe for some of its checks, and would fail them
  // with every descriptor taken.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  core::log::Capture logged;
  TestServer s(hello());
  // Every descriptor number below the lowered limit taken, so accept fails.
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(*std::max_element(clients.begin(), clients.end()) + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> answers;
  for (int fd : clients) {
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    answers.push_back(got);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  for (int fd : fillers) ::close(fd);
  for (int fd : clients) ::close(fd);
  for (const auto& got : answers) {
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(got, HasSubstr("Retry-After: 5\r\n"));
  }
  const std::string line = "http: refused a connection from 127.0.0.1: the process has no descriptor left for it";
  size_t lines = 0;
  for (const auto& l : logged.lines()) lines += l.find(line) == 0;
  EXPECT_GE(lines, 1u) << ::testing::PrintToString(logged.lines());
  EXPECT_LE(lines, 1 + static_cast<size_t>(took));
  EXPECT_FALSE(logged.contains("Accept error")) << ::testing::PrintToString(logged.lines());
  RawConn next(s.port());
  next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(next.readUntil("hello", 10s), StartsWith("HTTP/1.1 200 OK"));
}

// Servers in a child process whose hard descriptor limit is `limit`, so that
// what the process can open is all they have; they serve until stop, which
// gives back what the child logged.
class LimitedServers {
 public:
  LimitedServers(rlim_t limit, ServerOptions o, size_t servers) : ports_(servers, 0) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(2);
      std::string logged;
      try {
        core::log::Capture capture;
        {
          std::vector<std::unique_ptr<TestServer>> all;
          for (size_t i = 0; i < servers; ++i) all.push_back(std::make_unique<TestServer>(hello(), o));
          for (auto& s : all) {
            uint16_t port = s->port();
            (void)!::write(up[1], &port, sizeof port);
          }
          char c;
          while (::read(down[0], &c, 1) > 0) {
          }
        }
        for (const auto& l : capture.lines()) logged += l + "\n";
      } catch (const std::exception& e) {
        logged = std::string("child: ") + e.what() + "\n";
      }
      for (size_t at = 0; at < logged.size();) {
        ssize_t n = ::write(up[1], logged.data() + at, logged.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
    for (auto& port : ports_) {
      if (::read(up_, &port, sizeof port) != sizeof port) port = 0;
    }
  }
  ~LimitedServers() { stop(); }
  const std::vector<uint16_t>& ports() const { return ports_; }
  // Ends the child; what it logged.
  std::string stop() {
    if (pid_ <= 0) return logged_;
    ::close(down_);
    char buf[4096];
    for (ssize_t n; (n = ::read(up_, buf, sizeof buf)) > 0;) logged_.append(buf, static_cast<size_t>(n));
    ::close(up_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return logged_;
  }

 private:
  pid_t pid_ = -1;
  int up_ = -1, down_ = -1;
  std::vector<uint16_t> ports_;
  std::string logged_;
};

// A hard descriptor limit the servers of a process cannot raise to what their
// places need: the places and shares are cut to fit, the servers sharing what
// the process may open, so idle connections beyond it give way to newcomers,
// who are answered, instead of waiting in the kernel's queue while accept fails.
// Heads that send nothing and kept connections between requests alike; their
// time limits are far off.
TEST(Server, PlacesFitTheDescriptorsTheProcessMayOpen) {
  struct Case {
    size_t servers;
    const char* line;  // what each logs of its places
  };
  for (const Case& tc : {
           Case{1, "http: the process may open 120 descriptors, fewer than the 8708 that 4352 connections may need: "
                   "32 places, 21 for heads and 2 for bodies without credentials"},
           Case{2, "http: the process may open 120 descriptors, fewer than the 17160 that 8704 connections may "
                   "need: 15 places, 10 for heads and 1 for bodies without credentials"},
       }) {
    SCOPED_TRACE(tc.servers);
    ServerOptions o;
    o.readHeaderTimeout = 60s;
    LimitedServers s(120, o, tc.servers);
    for (uint16_t port : s.ports()) {
      ASSERT_NE(port, 0);
      std::vector<std::unique_ptr<RawConn>> silent, kept;
      for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<RawConn>(port, "127.0.0.1", "127.0.0.2"));
      for (int i = 0; i < 200; ++i) {
        kept.push_back(std::make_unique<RawConn>(port, "127.0.0.1", "127.0.0.3"));
        kept.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_THAT(kept.back()->readUntil("hello 127.0.0.3", 10s), StartsWith("HTTP/1.1 200 OK")) << i;
      }
      RawConn newcomer(port, "127.0.0.1", "127.0.0.4");
      newcomer.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(newcomer.readUntil("hello 127.0.0.4", 10s), StartsWith("HTTP/1.1 200 OK"));
    }
    std::string logged = s.stop();
    // The second server's coming cuts the first one's places again.
    size_t lines = 0;
    for (size_t at = 0; (at = logged.find(tc.line, at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, tc.servers) << logged;
  }
}

}  // namespace
}  // namespace corvane::httpd
