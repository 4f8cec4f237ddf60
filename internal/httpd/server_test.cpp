// The server against real clients on loopback: keep-alive, bodies, limits,
// time-outs, faults, shutdown, TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <condition_variable>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Fetch;
using testing::FetchOptions;
using testing::RawConn;
using testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Handler hello() {
  return [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello " + r.RemoteAddr());
  };
}

TEST(Server, KeepAliveReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      peers.push_back(r.RemoteAddr());
    }
    (void)w.Write("ok");
  });
  Client c;
  auto a = c.fetch(s.url("/one"));
  auto b = c.fetch(s.url("/two"));
  auto d = c.fetch(s.url("/three"), {.head = true});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(a.connects, 1);
  EXPECT_EQ(b.connects, 0);
  EXPECT_EQ(d.connects, 0);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
  EXPECT_THAT(peers[0], StartsWith("127.0.0.1:"));
}

TEST(Server, RawRequestsGetDateLengthAndChunking) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/big") {
      std::string part(10000, 'x');
      for (int i = 0; i < 5; ++i) (void)w.Write(part);
      return;
    }
    if (r.Path() == "/mixed") {
      (void)w.Write("head:");
      (void)w.Write(std::string(10000, 'm'));
      return;
    }
    if (r.Path() == "/nocontent") {
      w.WriteHeader(204);
      return;
    }
    (void)w.Write("small");
  });
  RawConn c(s.port());
  c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a = c.readUntil("small");
  EXPECT_THAT(a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(a, HasSubstr("Date: "));
  EXPECT_THAT(a, Not(HasSubstr("chunked")));

  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string b = c.readUntil("\r\n0\r\n\r\n");
  EXPECT_THAT(b, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(b, Not(HasSubstr("Content-Length")));

  // Bytes held back before the reply was committed go out first.
  c.send("GET /mixed HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string m = c.readUntil("\r\n0\r\n\r\n");
  EXPECT_THAT(m, HasSubstr("\r\n\r\n5\r\nhead:\r\n2710\r\nmmm"));

  c.send("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\nGET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string h = c.readUntil("204 No Content\r\n");
  EXPECT_THAT(h, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(h, Not(HasSubstr("small")));  // HEAD has no body
  EXPECT_THAT(h, HasSubstr("HTTP/1.1 204 No Content\r\n"));

  // HTTP/1.0 without keep-alive: the server closes after the reply.
  RawConn c10(s.port());
  c10.send("GET /small HTTP/1.0\r\n\r\n");
  std::string got;
  EXPECT_TRUE(c10.waitClosed(5s, &got));
  EXPECT_THAT(got, HasSubstr("small"));
  // With keep-alive asked for, the connection stays.
  RawConn ka(s.port());
  ka.send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_THAT(ka.readUntil("small"), HasSubstr("Connection: keep-alive\r\n"));
  ka.send("GET /small HTTP/1.0\r\n\r\n");
  got.clear();
  EXPECT_TRUE(ka.waitClosed(5s, &got));
  EXPECT_THAT(got, HasSubstr("small"));
}

TEST(Server, RequestFieldsAreDecoded) {
  std::promise<std::vector<std::string>> seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    seen.set_value({r.Method(), r.Path(), r.RawPath(), r.Query("x"), r.Query("y"), r.Query("none"),
                    r.HasQuery("empty") ? "has" : "no", r.Header().Get("x-custom"), r.Host(), r.Proto()});
    (void)w.Write("ok");
  });
  auto rep = Fetch(s.url("/a%20b/c%2Fd?x=1+2&x=3&y=%41%42&empty="), {.method = "DELETE", .headers = {"X-Custom: v1"}});
  EXPECT_EQ(rep.status, 200);
  auto v = seen.get_future().get();
  EXPECT_EQ(v, (std::vector<std::string>{"DELETE", "/a b/c/d", "/a%20b/c%2Fd", "1 2", "AB", "", "has", "v1",
                                         fmt::format("127.0.0.1:{}", s.port()), "HTTP/1.1"}));
}

TEST(Server, MalformedRequestsGet400) {
  TestServer s(hello());
  for (std::string bad : {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET / HTTP/1.1\r\n\r\n", "NOT A REQUEST\r\n\r\n"}) {
    RawConn c(s.port());
    c.send(bad);
    std::string got;
    EXPECT_TRUE(c.waitClosed(5s, &got)) << bad;
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400 Bad Request")) << bad;
  }
}

TEST(Server, AmbiguousFramingGets400AndCloses) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.Path());
    }
    (void)r.ReadBody();
    (void)w.Write("ok");
  });
  // Each header is followed by a request that must never be served.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::string head : {
           "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
           "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
           "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
           "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
           "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-unknown\r\nContent-Length: 0\r\n\r\n",
           "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding: x-unknown\r\n\r\n",
           "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
           "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       }) {
    RawConn c(s.port());
    c.send(head + smuggled);
    std::string got;
    EXPECT_TRUE(c.waitClosed(5s, &got)) << head;
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400 Bad Request")) << head;
    EXPECT_THAT(got, Not(HasSubstr("HTTP/1.1 200"))) << head;
  }
  std::lock_guard lk(mu);
  EXPECT_THAT(seen, ::testing::IsEmpty());
}

TEST(Server, ChunkedUploadStreamsToDisk) {
  testing::TempDir dir;
  std::string path = dir.join("upload.bin");
  std::atomic<int64_t> largestRead{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string buf(65536, '\0');
    int64_t total = 0;
    for (;;) {
      auto n = r.Body().Read(buf);
      if (!n) {
        Error(w, n.error().message(), 500);
        ::close(fd);
        return;
      }
      if (*n == 0) break;
      largestRead = std::max<int64_t>(largestRead, static_cast<int64_t>(*n));
      (void)!::write(fd, buf.data(), *n);
      total += static_cast<int64_t>(*n);
    }
    ::close(fd);
    (void)w.Write(fmt::format("{} {}", r.ContentLength(), total));
  });
  const std::string data = testing::RandomBytes(24 << 20, 7);
  testing::WriteFile(dir.join("src.bin"), data);
  // curl sends a chunked body for "-T -" from a pipe.
  int st = 0;
  std::string out = testing::RunCommand(
      fmt::format("cat {} | curl -sS -T - -H 'Transfer-Encoding: chunked' {}", dir.join("src.bin"), s.url("/up")),
      &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, fmt::format("-1 {}", data.size()));
  auto stored = core::ReadFile(path);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == data);
  EXPECT_LE(largestRead.load(), 65536);
}

TEST(Server, RefusedUploadReadsNothingAndSendsNoContinue) {
  std::atomic<bool> handled{false};
  TestServer s([&](ResponseWriter& w, Request&) {
    handled = true;
    Error(w, "login required", 401);
  });
  RawConn c(s.port());
  c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n");
  std::string got;
  EXPECT_TRUE(c.waitClosed(5s, &got));
  EXPECT_TRUE(handled);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(got, Not(HasSubstr("100 Continue")));
  EXPECT_THAT(got, HasSubstr("Connection: close"));

  // The same with the curl program: it never gets to send the file.
  testing::TempDir dir;
  testing::WriteFile(dir.join("big.bin"), std::string(4 << 20, 'a'));
  std::string out = testing::RunCommand(fmt::format(
      "curl -sS -v -o /dev/null -w '%{{http_code}} %{{size_upload}}' -H 'Expect: 100-continue' -T {} {} 2>{}",
      dir.join("big.bin"), s.url("/upload"), dir.join("err.txt")));
  EXPECT_EQ(out, "401 0");
  auto err = core::ReadFile(dir.join("err.txt"));
  EXPECT_THAT(*err, Not(HasSubstr("100 Continue")));
}

TEST(Server, ContinueIsSentWhenTheHandlerReads) {
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody();
    (void)w.Write(b ? "got " + *b : b.error().message());
  });
  RawConn c(s.port());
  c.send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_THAT(c.readUntil("got hello", 5s), StartsWith("HTTP/1.1 200 OK"));
}

TEST(Server, UnreadBodiesAreDrainedOnlyWhenSmall) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  // A small unread body is drained: the next request on the connection works.
  RawConn c(s.port());
  c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z') +
         "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string two = c.readUntil("ignoredHTTP/1.1 200 OK", 5s);
  if (two.rfind("ignored") < two.size() - 7) two += c.readUntil("ignored", 5s);
  EXPECT_EQ(two.find("ignored", two.find("ignored") + 1) != std::string::npos, true) << two;
  EXPECT_THAT(two, Not(HasSubstr("Connection: close")));

  // A large one closes the connection instead.
  RawConn big(s.port());
  big.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'z'));
  std::string got;
  EXPECT_TRUE(big.waitClosed(5s, &got));
  EXPECT_THAT(got, HasSubstr("Connection: close"));
  EXPECT_THAT(got, HasSubstr("ignored"));
}

TEST(Server, RefusalsAreSentAtOnceAndCloseWithoutDraining) {
  TestServer s([](ResponseWriter& w, Request& r) {
    int code = std::atoi(r.Path().c_str() + 1);
    Error(w, "refused", code);
  });
  // The announced body never comes: the reply must not wait for it.
  for (int code : {401, 403, 413, 429}) {
    RawConn c(s.port());
    c.send(fmt::format("POST /{} HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", code));
    std::string got;
    EXPECT_TRUE(c.waitClosed(5s, &got)) << code;
    EXPECT_THAT(got, StartsWith(fmt::format("HTTP/1.1 {} ", code)));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  }
  // A refused body that came whole with its header is dropped and the connection kept.
  RawConn c(s.port());
  c.send("POST /401 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloPOST /403 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string two = c.readUntil("HTTP/1.1 403 Forbidden", 5s);
  EXPECT_THAT(two, StartsWith("HTTP/1.1 401 Unauthorized"));
  EXPECT_THAT(two, Not(HasSubstr("Connection: close")));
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

// Serves /ping at once; /hold is busy (on nothing of its client's) until released.
class Holder {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.Path() != "/hold") {
        (void)w.Write("pong");
        return;
      }
      std::unique_lock lk(mu_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lk, 30s, [&] { return released_; });
      lk.unlock();
      (void)w.Write("released");
    };
  }
  int held() {
    std::lock_guard lk(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    changed_.notify_all();
  }
  ~Holder() { release(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// GET /ping on the kept connection `c`, answered; returns once the server counts
// the connection idle (its client has taken the reply), so that the order in
// which connections became idle is known.
void askKept(TestServer& s, RawConn& c) {
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.readUntil("pong", 10s), StartsWith("HTTP/1.1 200 OK")) << c.local();
  EXPECT_TRUE(testsupport::WaitFor([&] { return s.server().IdleConnections(c.local()) == 1; }, 10s)) << c.local();
}

// A kept connection from `from` that has had one answer to GET /ping and is idle.
std::unique_ptr<RawConn> keptConn(TestServer& s, const std::string& from) {
  auto c = std::make_unique<RawConn>(s.port(), "127.0.0.1", from);
  askKept(s, *c);
  return c;
}

TEST(Server, NoAddressIsCappedWhilePlacesAreFreeAndThenTheBusiestGivesWay) {
  ServerOptions o;
  o.maxConns = 72;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  Holder h;
  TestServer s(h.handler(), o);
  // Clients behind one address, more than any share of the cap, each on a kept
  // connection: all keep it while places are free.
  std::vector<std::unique_ptr<RawConn>> kept;
  for (int i = 0; i < 70; ++i) kept.push_back(keptConn(s, "127.0.0.2"));
  for (size_t i = 0; i < kept.size(); ++i) askKept(s, *kept[i]);
  // Two busy requests of another address fill the cap.
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", "127.0.0.3"));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return h.held() == 2; }, 10s));
  // The others ask once more: the second is now the one idle longest, by far (a
  // reply is read before its connection is counted idle).
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i != 1) askKept(s, *kept[i]);
  }
  // Full: the busiest address gives way, with its connection idle longest.
  RawConn newcomer(s.port(), "127.0.0.1", "127.0.0.4");
  newcomer.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer.readUntil("pong", 10s), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(kept[1]->waitClosed(10s));
  kept[2]->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(kept[2]->readUntil("pong", 10s), StartsWith("HTTP/1.1 200 OK"));
  h.release();
  for (auto& b : busy) EXPECT_THAT(b->readUntil("released", 10s), HasSubstr("released"));
}

// Serves /ping at once; any other request reads its body first and echoes it,
// after checking its credentials unless the path begins with /anon.
Handler pingOrEcho(std::atomic<int>* reading = nullptr) {
  return [reading](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ping") {
      (void)w.Write("pong");
      return;
    }
    if (!r.Path().starts_with("/anon")) r.MarkAuthenticated(Request::Credentials::technician);
    if (reading) ++*reading;
    auto b = r.ReadBody();
    (void)w.Write("got " + (b ? *b : std::string("nothing")));
  };
}

// A connection opened from `from` that sends `data`; returns once the server counts
// `open` connections, so the order of arrival is known.
std::unique_ptr<RawConn> openConn(TestServer& s, const std::string& from, const std::string& data, size_t open) {
  auto c = std::make_unique<RawConn>(s.port(), "127.0.0.1", from);
  if (!data.empty()) c->send(data);
  EXPECT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == open; }, 10s)) << from;
  return c;
}

TEST(Server, AFullCapPushesOutAnUnfinishedHeadNotARequestBeingServed) {
  ServerOptions o;
  o.maxConns = 5;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  std::atomic<int> reading{0};
  TestServer s(pingOrEcho(&reading), o);
  std::vector<std::unique_ptr<RawConn>> served, heads;
  for (size_t i = 0; i < 2; ++i) {
    served.push_back(openConn(s, "127.0.0.3", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n", i + 1));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return reading == 2; }, 10s));
  for (size_t i = 0; i < 3; ++i) heads.push_back(openConn(s, "127.0.0.2", "GET /ping HTTP/1.1\r\n", i + 3));
  // Heads and bodies alike wait on clients that send nothing more.
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().WaitingOnClients() == 5; }, 10s));

  // Full: the newcomer is served, and the oldest head gives way.
  RawConn newcomer(s.port(), "127.0.0.1", "127.0.0.4");
  newcomer.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer.readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK"));
  std::string got;
  EXPECT_TRUE(heads[0]->waitClosed(5s, &got));
  EXPECT_EQ(got, "");
  // The others finish their heads and are answered; the requests being served
  // lost nothing.
  heads[1]->send("Host: x\r\n\r\n");
  EXPECT_THAT(heads[1]->readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK"));
  for (auto& c : served) {
    c->send("body");
    EXPECT_THAT(c->readUntil("got body", 5s), HasSubstr("got body"));
  }
}

TEST(Server, HeadsHaveTheirOwnShareAndTheBusiestAddressGivesWay) {
  ServerOptions o;
  o.maxHeadConns = 8;
  TestServer s(pingOrEcho(), o);
  std::vector<std::unique_ptr<RawConn>> heads;
  heads.push_back(openConn(s, "127.0.0.3", "GET /ping HTTP/1.1\r\n", 1));
  for (int i = 0; i < 7; ++i) heads.push_back(openConn(s, "127.0.0.2", "GET /ping HTTP/1.1\r\n", 2 + i));
  // The share is full: the newcomer pushes out the oldest head of 127.0.0.2, which
  // holds seven (more than a browser), not the older one of 127.0.0.3.
  RawConn newcomer(s.port(), "127.0.0.1", "127.0.0.4");
  newcomer.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer.readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(heads[1]->waitClosed(5s));
  for (size_t i = 0; i < heads.size(); ++i) {
    if (i == 1) continue;
    heads[i]->send("Host: x\r\n\r\n");
    EXPECT_THAT(heads[i]->readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK")) << i;
  }
}

TEST(Server, IdleKeptAliveConnectionsGiveWayWhenTheCapIsFull) {
  ServerOptions o;
  o.maxConns = 3;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  TestServer s(pingOrEcho(), o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (size_t i = 0; i < 3; ++i) idle.push_back(keptConn(s, "127.0.0.2"));
  RawConn newcomer(s.port(), "127.0.0.1", "127.0.0.3");
  newcomer.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer.readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(idle[0]->waitClosed(5s));
  idle[2]->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle[2]->readUntil("pong", 5s), StartsWith("HTTP/1.1 200 OK"));
}

// The reply to `request` on a new connection from `from`, whole.
std::string askFrom(uint16_t port, const std::string& from, const std::string& request) {
  RawConn c(port, "127.0.0.1", from);
  c.send(request);
  std::string got;
  c.waitClosed(20s, &got);
  return got;
}

// What one paced read of a reply saw: its body's bytes, and the error that ended
// it early (0: none).
struct ReadReply {
  int64_t body = 0;
  int err = 0;
};

// Reads one reply (its head, then a body of Content-Length) off `fd` at `rate`
// bytes a second, its last `held` bytes only once `go` is set.
ReadReply readReplyAtPace(int fd, int64_t rate, int64_t held, const std::atomic<bool>& go) {
  ReadReply r;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  int64_t length = -1, got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  char buf[16384];
  while (length < 0 || r.body < length) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(got * 1000000 / rate));
    if (length >= 0 && r.body >= length - held) go.wait(false);
    size_t want = sizeof buf;
    if (length >= 0) want = static_cast<size_t>(std::min<int64_t>(want, length - r.body));
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) {
      r.err = n < 0 ? errno : ECONNABORTED;
      return r;
    }
    got += n;
    if (length >= 0) {
      r.body += n;
      continue;
    }
    head.append(buf, static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t at = head.find("Content-Length: ");
    length = at < end ? std::atoll(head.c_str() + at + 16) : 0;
    r.body = static_cast<int64_t>(head.size() - end - 4);
  }
  return r;
}

// A reply all written but not yet taken by its client moves data while the
// client takes it: a newcomer for whom an idle connection would give way does
// not drop its queued tail. Once all is taken the connection is idle, gives way,
// and closes in order, not with a reset. Newcomers come one after another once
// the handler has written the whole reply, until the client sees its connection
// end; the client holds its last bytes back until one was answered.
TEST(Server, AReplyWrittenButNotYetTakenKeepsItsTailWhenANewcomerComes) {
  ServerOptions o;
  o.maxConns = 1;
  o.loopbackReserve = 0;
  constexpr int64_t kSize = 3 << 20, kRate = 512 * 1024;
  std::atomic<bool> written{false};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() != "/big") return (void)w.Write("pong");
        r.MarkAuthenticated(Request::Credentials::technician);
        w.Header().Set("Content-Length", std::to_string(kSize));
        const std::string piece(64 * 1024, 'b');
        for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(piece.size())) {
          if (!w.Write(piece)) return;
        }
        if (w.Flush()) written = true;
      },
      o);
  RawConn kept(s.port(), "127.0.0.1", "127.0.0.2");
  kept.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::atomic<bool> answered{false}, done{false};
  auto reader = std::async(std::launch::async, [&] {
    ReadReply r = readReplyAtPace(kept.fd(), kRate, 64 * 1024, answered);
    // Then the end of the connection, in order.
    char c;
    ssize_t n = r.err == 0 ? ::recv(kept.fd(), &c, 1, 0) : -1;
    if (r.err == 0 && n != 0) r.err = n < 0 ? errno : EPROTO;
    done = true;
    return r;
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return written.load(); }, 20s));
  int newcomers = 0;
  while (!done) {
    std::this_thread::sleep_for(200ms);  // a newcomer now and then, as a lab's PCs come
    std::string got =
        askFrom(s.port(), "127.0.0.3", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(got, HasSubstr("\r\n\r\npong")) << "newcomer " << newcomers;
    ++newcomers;
    answered = true;
    answered.notify_all();
  }
  ReadReply r = reader.get();
  EXPECT_EQ(r.err, 0) << std::strerror(r.err);
  EXPECT_EQ(r.body, kSize);
  EXPECT_GE(newcomers, 2);
}

TEST(Server, AnonymousBodiesHaveTheirOwnShareAndTheBusiestAddressGivesWay) {
  ServerOptions o;
  o.maxBodyConns = 3;
  std::atomic<int> reading{0};
  // Counts a request once its first body byte is read, so the order in which bodies
  // were first waited for is known; then echoes the rest.
  TestServer s(
      [&reading](ResponseWriter& w, Request& r) {
        if (!r.Path().starts_with("/anon")) r.MarkAuthenticated(Request::Credentials::technician);
        char first;
        auto n = r.Body().Read(std::span<char>(&first, 1));
        ++reading;
        auto b = r.ReadBody();
        (void)w.Write("got " + (n && *n == 1 && b ? *b : std::string("nothing")));
      },
      o);
  const std::string head = "POST /anon HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n-";
  std::vector<std::unique_ptr<RawConn>> bodies;
  auto wait = [&](int n) { EXPECT_TRUE(testsupport::WaitFor([&] { return reading == n; }, 10s)) << n; };
  bodies.push_back(openConn(s, "127.0.0.3", head, 1));
  wait(1);
  bodies.push_back(openConn(s, "127.0.0.2", head, 2));
  wait(2);
  bodies.push_back(openConn(s, "127.0.0.2", head, 3));
  wait(3);
  // A request whose credentials were checked is served, whatever its body does.
  auto served = openConn(s, "127.0.0.2", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n-", 4);
  wait(4);

  // The share is full: 127.0.0.2 holds two anonymous bodies, so its oldest goes.
  RawConn newcomer(s.port(), "127.0.0.1", "127.0.0.4");
  newcomer.send(head + "new!");
  EXPECT_THAT(newcomer.readUntil("got new!", 5s), StartsWith("HTTP/1.1 200 OK"));
  std::string got;
  EXPECT_TRUE(bodies[1]->waitClosed(5s, &got));
  EXPECT_THAT(got, Not(HasSubstr("got")));
  for (size_t i : {0u, 2u}) {
    bodies[i]->send("body");
    EXPECT_THAT(bodies[i]->readUntil("got body", 5s), HasSubstr("got body")) << i;
  }
  served->send("body");
  EXPECT_THAT(served->readUntil("got body", 5s), HasSubstr("got body"));
}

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

TEST(Server, ARouteThatTakesNoBodyDoesNotWaitForOne) {
  // The default body times: before, the unread body was waited for as long as it
  // kept moving.
  TestServer s([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  RawConn c(s.port());
  c.send("POST /logout HTTP/1.1\r\nHost: x\r\nContent-Length: 16000\r\n\r\n{");
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop && c.send("x")) std::this_thread::sleep_for(200ms);
  });
  std::string got = c.readUntil("\r\n\r\n", 10s);
  stop = true;
  trickler.join();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 204 No Content"));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.waitClosed(10s));
}

TEST(Server, ABodyWaitingOnItsClientGivesWayWhenAskedAndItsReplyStillGoesOut) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Request> seen;
  bool readFirst = false, handlerDone = false;
  std::string readError;
  TestServer s([&](ResponseWriter& w, Request& r) {
    char buf[64];
    auto first = r.Body().Read(buf);
    {
      std::lock_guard lk(mu);
      seen = r;
      readFirst = first.has_value();
    }
    cv.notify_all();
    // The rest never comes: this read waits on the client until asked to end.
    auto rest = r.Body().Read(buf);
    {
      std::lock_guard lk(mu);
      readError = rest ? "" : rest.error().message();
      handlerDone = true;
    }
    w.WriteHeader(503);
    (void)w.Write(readError);
  });
  RawConn c(s.port());
  c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return seen.has_value(); });
  }
  ASSERT_TRUE(readFirst);
  Request r = *seen;
  // It waits on its client only once its read has waited a moment.
  ASSERT_TRUE(testsupport::WaitFor([&] { return r.BodyWaitsOnClient(); }, 10s));
  r.BodyGiveWay();
  std::string got = c.readUntil("request body gave way", 10s);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(got, HasSubstr("read body: http: request body gave way to other requests"));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(handlerDone);
  }
  ASSERT_TRUE(r.BodyTurnedAway());
  EXPECT_TRUE(r.BodyTurnedAway()->is(ErrBodyGaveWay));
  EXPECT_TRUE(c.waitClosed(10s));
  // Once the handler is done, asking does nothing.
  EXPECT_FALSE(r.BodyWaitsOnClient());
  r.BodyGiveWay();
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

// The lines of `logged` that begin with `prefix`.
std::vector<std::string> linesStarting(core::log::Capture& logged, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : logged.lines()) {
    if (l.find(prefix) == 0) out.push_back(l);
  }
  return out;
}

// The count in a line's " (N more since the last report)", 0 without one.
int moreSince(const std::string& line) {
  size_t open = line.rfind(" (");
  if (open == std::string::npos || !line.ends_with(" more since the last report)")) return 0;
  return std::stoi(line.substr(open + 2));
}

TEST(Server, PushOutsAndRefusalsAreLoggedAtMostOnceASecondWithACount) {
  core::log::Capture logged;
  ServerOptions o;
  o.maxConns = 3;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  Holder h;
  TestServer s(h.handler(), o);
  // Three kept connections; the second is then the one idle longest.
  std::vector<std::unique_ptr<RawConn>> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(keptConn(s, "127.0.0.2"));
  for (int i : {0, 2}) askKept(s, *kept[i]);
  // Newcomers each push out one idle connection; the busiest address's goes first.
  const std::string pushed = "http: pushed out a connection from ";
  int pushOuts = 0;
  std::vector<std::unique_ptr<RawConn>> newcomers;
  newcomers.push_back(keptConn(s, "127.0.0.3"));
  ++pushOuts;
  EXPECT_TRUE(kept[1]->waitClosed(10s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !linesStarting(logged, pushed).empty(); }, 10s));
  EXPECT_EQ(linesStarting(logged, pushed)[0], pushed + "127.0.0.2 to make room");
  // Each kept newcomer pushes out the one idle longest. A push-out is logged
  // before the next newcomer is taken in, so the line seen is at most one late.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        newcomers.push_back(keptConn(s, "127.0.0.4"));
        ++pushOuts;
        return linesStarting(logged, pushed).size() >= 2;
      },
      20s));
  auto lines = linesStarting(logged, pushed);
  int counted = 2 + moreSince(lines[1]);
  EXPECT_TRUE(counted == pushOuts || counted == pushOuts - 1) << pushOuts << ::testing::PrintToString(lines);

  // Every place busy serving: newcomers are refused, and that is logged the same way.
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<RawConn>(s.port(), "127.0.0.1", fmt::format("127.0.0.{}", 5 + i));
    c->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    newcomers.push_back(std::move(c));
    ASSERT_TRUE(testsupport::WaitFor([&] { return h.held() == i + 1; }, 10s));
  }
  const std::string refusedLine = "http: refused a connection from 127.0.0.9: no connection may give way for it";
  int refused = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        RawConn c(s.port(), "127.0.0.1", "127.0.0.9");
        std::string got;
        EXPECT_TRUE(c.waitClosed(5s, &got));
        EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable"));
        ++refused;
        return linesStarting(logged, refusedLine).size() >= 2;
      },
      20s));
  // On a loaded machine a newcomer of the first part may have been refused too: its
  // line then holds back the first ones of this part, which the next line counts.
  auto refusals = linesStarting(logged, refusedLine);
  EXPECT_LE(2 + moreSince(refusals[1]), refused) << ::testing::PrintToString(refusals);
  EXPECT_GE(2 + moreSince(refusals[0]) + moreSince(refusals[1]), refused) << ::testing::PrintToString(refusals);
  h.release();
}

TEST(Server, AConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  core::log::Capture logged;
  TestServer s(hello());
  detail::failThreadStartsForTest = 1;
  {
    RawConn c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(c.waitClosed(10s, &got));
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(detail::failThreadStartsForTest, 0);
  EXPECT_TRUE(testsupport::WaitFor([&] {
    for (const auto& l : logged.lines()) {
      if (l.find("http: cannot start a thread for a connection from 127.0.0.1:") == 0) return true;
    }
    return false;
  }));
  RawConn next(s.port());
  next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(next.readUntil("\r\n\r\n", 5s), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(s.server().ConnectionCount(), 1u);
}

TEST(Server, AcceptErrorsAreLoggedAtMostOnceASecond) {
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
  for (int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto acceptErrors = [&] {
    size_t n = 0;
    for (const auto& l : logged.lines()) n += l.find("http: Accept error: Too many open files; retrying") == 0;
    return n;
  };
  // The accept loop retries all along; the second line must wait out the second.
  using Clock = std::chrono::steady_clock;
  bool sawOne = testsupport::WaitFor([&] { return acceptErrors() >= 1; }, 10s);
  auto first = Clock::now();
  bool sawTwo = testsupport::WaitFor([&] { return acceptErrors() >= 2; }, 10s);
  auto apart = Clock::now() - first;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  for (int fd : fillers) ::close(fd);
  EXPECT_TRUE(sawOne);
  EXPECT_TRUE(sawTwo);
  // Seen by polling, so up to a poll late for the first line: well under the second.
  EXPECT_GE(apart, 800ms);
  // Once descriptors are free again, the waiting clients are served.
  EXPECT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == clients.size(); }, 10s));
  for (int fd : clients) ::close(fd);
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

TEST(Server, HandlerExceptionGives500AndServesOn) {
  core::log::Capture logs;
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/boom") {
      w.Header().Set("X-Partial", "yes");
      throw std::runtime_error("kaboom");
    }
    (void)w.Write("fine");
  });
  auto a = Fetch(s.url("/boom"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.header("x-partial"), "");
  auto b = Fetch(s.url("/ok"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "fine");
  EXPECT_TRUE(logs.contains("kaboom"));
}

TEST(Server, WriteFailsAndContextEndsWhenTheClientGoes) {
  std::promise<std::string> writeErr;
  std::promise<bool> ctxDone;
  std::promise<void> waiting;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/wait") {
      waiting.set_value();
      ctxDone.set_value(r.Context().waitFor(10s));
      return;
    }
    std::string chunk(65536, 'x');
    for (int i = 0; i < 100000; ++i) {
      auto n = w.Write(chunk);
      if (!n) {
        writeErr.set_value(n.error().is(ErrConnClosed) ? "closed" : n.error().message());
        return;
      }
    }
    writeErr.set_value("no error");
  });
  {
    RawConn c(s.port());
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readUntil("xxxx");
  }
  auto f = writeErr.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "closed");

  auto t0 = std::chrono::steady_clock::now();
  {
    RawConn c(s.port());
    c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client goes once the handler waits on its context.
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  }
  auto g = ctxDone.get_future();
  ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(g.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A client connection from `from` whose receive buffer holds only a few KiB, so
// that the server soon waits on it for a reply; its small segments keep the
// server's send buffer small too (loopback's are 64 KiB, and the buffer grows
// with them).
int smallWindowConn(uint16_t port, const std::string& from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bytes = 2048, segment = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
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

// Bytes written to `fd` that its peer has not acknowledged yet.
int unacked(int fd) {
  int n = -1;
  ::ioctl(fd, SIOCOUTQ, &n);
  return n;
}

// A body turned away leaves what its client still sends unread. A close over
// unread bytes resets the connection at once and drops what of the answer is
// still queued, Retry-After and all, when the client has not yet taken it: here
// its small receive buffer holds it back.
TEST(Server, ABodyTurnedAwayIsAnsweredInFullThoughTheClientStillSends) {
  struct Case {
    const char* name;
    bool giveWay;  // else the body comes too slowly
    int status;
  };
  const std::string text(6000, 'y');
  for (const Case& tc : {Case{"gave way", true, 503}, Case{"too slow", false, 408}}) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Request> seen;
    bool failed = false, answered = false, sent = false;
    ServerOptions o;
    if (!tc.giveWay) o.bodyIdleTimeout = 300ms;
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          char buf[64];
          auto first = r.Body().Read(buf);
          {
            std::lock_guard lk(mu);
            seen = r;
          }
          cv.notify_all();
          // The rest does not come in time; the client sends more before the answer.
          auto rest = r.Body().Read(buf);
          {
            std::unique_lock lk(mu);
            failed = first && !rest;
            answered = true;
            cv.notify_all();
            cv.wait_for(lk, 10s, [&] { return sent; });
          }
          w.Header().Set("Retry-After", "7");
          w.Header().Set("Content-Length", std::to_string(text.size()));
          w.WriteHeader(tc.status);
          (void)w.Write(text);
        },
        o);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcv = 2048, snd = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(s.port());
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n0123456789";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen.has_value(); }));
    if (tc.giveWay) {
      Request r = *seen;
      lk.unlock();
      ASSERT_TRUE(testsupport::WaitFor([&] { return r.BodyWaitsOnClient(); }, 10s));
      r.BodyGiveWay();
      lk.lock();
    }
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return answered; }));
    EXPECT_TRUE(failed);
    lk.unlock();
    // More of the body until the server takes no more: what it acknowledged lies
    // unread in its receive buffer.
    const std::string more(16384, 'x');
    int64_t total = 0;
    for (;;) {
      ssize_t n = ::send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      total += n;
    }
    EXPECT_GT(total, 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return unacked(fd) < total; }, 10s));
    const int held = unacked(fd);
    {
      std::lock_guard g(mu);
      sent = true;
    }
    cv.notify_all();
    // The answer waits in the server's send queue until the connection is done
    // with: reset, or lingering to take what the client sends.
    auto hungUp = [&] {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
    };
    EXPECT_TRUE(testsupport::WaitFor([&] { return hungUp() || unacked(fd) < held; }, 10s));
    std::string got;
    int err = 0;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) err = errno;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(err, 0) << std::strerror(err);
    EXPECT_THAT(got, StartsWith(fmt::format("HTTP/1.1 {} ", tc.status)));
    EXPECT_THAT(got, HasSubstr("Retry-After: 7\r\n"));
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + text)) << got.size() << " bytes";
  }
}

// Reads `fd` at `rate` bytes a second on average (0: never) until the end of the
// stream or `stop`, past `paced` bytes (when not -1) as fast as it can; what it read.
int64_t readAtPace(int fd, int64_t rate, const std::atomic<bool>& stop, int64_t paced = -1) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  int64_t got = 0;
  char buf[4096];
  while (!stop) {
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
    readers.push_back(std::async(std::launch::async, [fd, rate = c.rate, &stop] {
      int64_t n = readAtPace(fd, rate, stop);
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

// Under pressure, connections whose requests wait on their clients give way: a
// reply the client does not take and checked bodies that do not come, without
// credentials first, then a technician's, the admin's last. A request being served
// otherwise never gives way.
TEST(Server, ConnectionsWaitingOnTheirClientsGiveWayByClass) {
  ServerOptions o;
  o.maxConns = 4;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  Holder holder;
  std::mutex mu;
  std::vector<std::string> ended;  // requests whose client was let go, in order
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold" || r.Path() == "/ping") return holder.handler()(w, r);
        bool ok = true;
        if (r.Path() == "/big") {
          const std::string piece(64 * 1024, 'b');
          for (int i = 0; i < 1024 && ok; ++i) ok = w.Write(piece).has_value();
        } else {
          r.MarkAuthenticated(r.Path() == "/admin" ? Request::Credentials::admin : Request::Credentials::technician);
          ok = r.ReadBody().has_value();
        }
        std::lock_guard lk(mu);
        ended.push_back(r.Path() + (ok ? " done" : " failed"));
      },
      o);
  int big = smallWindowConn(s.port(), "127.0.0.2");
  ASSERT_GE(big, 0);
  const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(big, get.data(), get.size(), MSG_NOSIGNAL), 0);
  RawConn tech(s.port(), "127.0.0.1", "127.0.0.3");
  tech.send("POST /tech HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  RawConn admin(s.port(), "127.0.0.1", "127.0.0.4");
  admin.send("POST /admin HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  RawConn busy(s.port(), "127.0.0.1", "127.0.0.5");
  busy.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return holder.held() == 1 && s.server().WaitingOnClients() == 3; }, 20s))
      << s.server().WaitingOnClients() << " waiting";

  // Each newcomer (from an address of its own, as every one of them) takes the
  // place of the lowest class, and keeps it: its request is busy.
  const char* order[] = {"/big failed", "/tech failed", "/admin failed"};
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (size_t i = 0; i < std::size(order); ++i) {
    newcomers.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", fmt::format("127.0.0.{}", 10 + i)));
    newcomers.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testsupport::WaitFor([&] {
      std::lock_guard lk(mu);
      return ended.size() == i + 1;
    })) << i;
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(ended[i], order[i]);
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return holder.held() == static_cast<int>(i) + 2; })) << i;
  }
  // Nothing waits on its client any more: a newcomer is refused.
  RawConn last(s.port(), "127.0.0.1", "127.0.0.20");
  last.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_TRUE(last.waitClosed(10s, &got));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable"));
  ::close(big);
  holder.release();
  EXPECT_THAT(busy.readUntil("released", 10s), HasSubstr("released"));
  for (auto& n : newcomers) EXPECT_THAT(n->readUntil("released", 10s), HasSubstr("released"));
}

// A head whose next piece comes a round trip later on a slow link (or from a busy
// client) is on its way, not stalled: the next newcomer takes the place of a
// technician's body that nobody sends, though a head has no class yet.
TEST(Server, AHeadThatComesInPiecesKeepsItsPlaceBeforeStalledBodiesOfAnyClass) {
  ServerOptions o;
  o.maxConns = 4;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  std::mutex mu;
  std::vector<std::string> ended;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/ping") {
          (void)w.Write("pong");
          return;
        }
        r.MarkAuthenticated(Request::Credentials::technician);
        bool ok = r.ReadBody().has_value();
        std::lock_guard lk(mu);
        ended.push_back(r.Path() + (ok ? " done" : " failed"));
      },
      o);
  std::vector<std::unique_ptr<RawConn>> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", fmt::format("127.0.0.{}", 2 + i)));
    bodies.back()->send(fmt::format("POST /tech/{} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", i));
    // One at a time, so that the first has waited longest.
    ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().WaitingOnClients() == static_cast<size_t>(i) + 1; }, 20s));
  }

  RawConn slow(s.port(), "127.0.0.1", "127.0.0.10");
  slow.send("GET /ping HTTP/1.1\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == 4; }, 10s));
  // The rest of the head is a round trip away; meanwhile another newcomer comes.
  std::this_thread::sleep_for(400ms);  // the client's own pause: the input under test
  RawConn next(s.port(), "127.0.0.1", "127.0.0.11");
  next.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(next.readUntil("pong", 10s), StartsWith("HTTP/1.1 200 OK"));
  slow.send("Host: x\r\n\r\n");
  EXPECT_THAT(slow.readUntil("pong", 10s), StartsWith("HTTP/1.1 200 OK"));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lk(mu);
    return !ended.empty();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(ended[0], "/tech/0 failed");
}

// An upload whose pieces come a while apart at a good pace keeps moving between
// them; a body that trickles gives way, though its last piece came later.
TEST(Server, AnUploadBetweenItsPiecesKeepsItsPlaceBeforeATrickledBody) {
  ServerOptions o;
  o.maxConns = 3;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  o.minBodyRate = 1024;
  Holder holder;
  std::mutex mu;
  std::vector<std::string> ended;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold") return holder.handler()(w, r);
        r.MarkAuthenticated(Request::Credentials::technician);
        bool ok = r.ReadBody().has_value();
        (void)w.Write(ok ? "stored" : "failed");
        std::lock_guard lk(mu);
        ended.push_back(r.Path() + (ok ? " done" : " failed"));
      },
      o);
  // Pieces large enough that a second's stall of this thread leaves the pace usable.
  constexpr size_t kPiece = 32 * 1024, kPieces = 4;
  RawConn upload(s.port(), "127.0.0.1", "127.0.0.2");
  upload.send(fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kPiece * kPieces));
  RawConn trickle(s.port(), "127.0.0.1", "127.0.0.3");
  trickle.send("POST /trickle HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  RawConn busy(s.port(), "127.0.0.1", "127.0.0.4");
  busy.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return holder.held() == 1 && s.server().ConnectionCount() == 3; }, 10s));

  // A piece every 450 ms, each gap long enough to count as a wait. The trickle's
  // piece comes within the upload's gap, so its wait is the younger.
  const std::string piece(kPiece, 'u');
  upload.send(piece);
  std::this_thread::sleep_for(300ms);  // the clients' own pace: the input under test
  trickle.send("{");
  // A newcomer before the trickle waits again is refused (nothing moves no data):
  // it comes again until it gets in, while the upload is between its pieces.
  std::unique_ptr<RawConn> newcomer;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        if (newcomer == nullptr || newcomer->waitClosed(10ms)) {
          newcomer = std::make_unique<RawConn>(s.port(), "127.0.0.1", "127.0.0.5");
          newcomer->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        std::lock_guard lk(mu);
        return !ended.empty();
      },
      10s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ended[0], "/trickle failed");
  }
  for (size_t i = 1; i < kPieces; ++i) upload.send(piece);
  EXPECT_THAT(upload.readUntil("stored", 10s), HasSubstr("stored"));
  holder.release();
  EXPECT_THAT(newcomer->readUntil("released", 10s), HasSubstr("released"));
}

// Reads `fd` in bursts of `burst` bytes every `every` (the pace of a reader whose
// socket buffer fills and drains in steps) until the end of the stream; what it read.
int64_t readInBursts(int fd, int64_t burst, std::chrono::milliseconds every) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int64_t got = 0;
  char buf[4096];
  for (auto next = std::chrono::steady_clock::now();; next += every) {
    std::this_thread::sleep_until(next);
    for (int64_t b = 0; b < burst;) {
      ssize_t n = ::recv(fd, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, burst - b)), 0);
      if (n <= 0) return got;
      b += n;
      got += n;
    }
  }
}

// A download of `path` from `from` on a connection with a small window, read at
// `rate` (0: as fast as it can) by a thread of its own until the reply ends or
// `stop`.
struct PacedDownload {
  PacedDownload(uint16_t port, const std::string& from, const std::string& path, int64_t rate,
                const std::atomic<bool>& stop)
      : PacedDownload(smallWindowConn(port, from),
                      fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path), rate, stop) {}
  // `req` on the connection `conn`, which it takes over.
  PacedDownload(int conn, const std::string& req, int64_t rate, const std::atomic<bool>& stop) : fd(conn) {
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size())) << req;
    reader = std::thread([this, rate, &stop] {
      auto t0 = std::chrono::steady_clock::now();
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      while (!stop) {
        if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(got * 1000000 / rate));
        ssize_t n = ::recv(fd, buf, rate > 0 ? std::min<int64_t>(sizeof buf, rate / 4) : sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) got += n;
      }
      done = true;
    });
  }
  ~PacedDownload() {
    reader.join();
    ::close(fd);
  }
  int fd;
  std::atomic<int64_t> got{0};
  std::atomic<bool> done{false};
  std::thread reader;
};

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

// Credentials that end (a code deleted, a session signed out, their time up)
// take their requests' class back and stop their replies at once; others'
// requests, and the request that ends them, go on.
TEST(Server, RequestsOfCredentialsThatEndLoseTheirPlaceAndStopStreaming) {
  ServerOptions o;
  TestServer* srv = nullptr;
  size_t endedByLogout = 0;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/logout") {
          r.MarkAuthenticated(Request::Credentials::admin, {.key = "session:b"});
          endedByLogout = srv->server().EndCredentials([](std::string_view k) { return k == "session:b"; }, &r);
          return (void)w.Write("bye");
        }
        Request::CredentialsMark mark{.key = r.Path().substr(1)};
        if (r.Path() == "/soon") mark.validFor = 1s;
        r.MarkAuthenticated(Request::Credentials::technician, mark);
        w.Header().Set("Content-Length", std::to_string(int64_t{1} << 40));
        const std::string piece(16 * 1024, 'd');
        while (w.Write(piece)) {
        }
      },
      o);
  srv = &s;
  std::atomic<bool> stop{false};
  PacedDownload deleted(s.port(), "127.0.0.2", "/tech:a", 8 * 1024, stop);
  PacedDownload other(s.port(), "127.0.0.3", "/tech:b", 8 * 1024, stop);
  PacedDownload session(s.port(), "127.0.0.4", "/session:b", 8 * 1024, stop);
  PacedDownload expiring(s.port(), "127.0.0.5", "/soon", 8 * 1024, stop);
  ASSERT_TRUE(testsupport::WaitFor([&] { return deleted.got > 0 && other.got > 0 && session.got > 0; }));
  EXPECT_EQ(s.server().EndCredentials([](std::string_view k) { return k == "tech:a"; }), 1u);
  EXPECT_TRUE(testsupport::WaitFor([&] { return deleted.done.load(); }));
  EXPECT_THAT(askFrom(s.port(), "127.0.0.6", "GET /logout HTTP/1.1\r\nHost: x\r\n\r\n"), HasSubstr("\r\n\r\nbye"));
  EXPECT_EQ(endedByLogout, 1u);
  EXPECT_TRUE(testsupport::WaitFor([&] { return session.done.load(); }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return expiring.done.load(); }));
  EXPECT_FALSE(other.done);
  stop = true;
  stop.notify_all();
}

// Credentials that end while their request still looks for a place end it too:
// it is not served once a place comes free. The place comes free only after
// they ended.
TEST(Server, ARequestStillLookingForAPlaceEndsWithItsCredentials) {
  ServerOptions o;
  o.maxConns = 1;
  o.loopbackReserve = 0;
  Holder holder;
  std::atomic<int> looking{0};
  std::atomic<int> placed{-1};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold") return holder.handler()(w, r);
        ++looking;
        bool p = r.MarkAuthenticated(Request::Credentials::technician, {.key = "tech:a"});
        placed = p ? 1 : 0;
        if (!p) return Error(w, "busy", 503);
        (void)w.Write("served");
      },
      o);
  RawConn held(s.port(), "127.0.0.1", "127.0.0.2");
  held.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return holder.held() == 1; }, 10s));
  RawConn looker(s.port(), "127.0.0.1", "127.0.0.3");
  looker.send("GET /tech HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return looking == 1; }, 10s));
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return s.server().EndCredentials([](std::string_view k) { return k == "tech:a"; }) == 1; }, 10s));
  holder.release();
  std::string got;
  EXPECT_TRUE(looker.waitClosed(10s, &got));
  EXPECT_THAT(got, Not(HasSubstr("served")));
  EXPECT_TRUE(testsupport::WaitFor([&] { return placed >= 0; }, 10s));
  EXPECT_EQ(placed, 0);
}

// Under pressure, who the client is decides before how much its address holds,
// and what moves data keeps its place: newcomers from many addresses push out
// replies nobody takes, without credentials first, and never a lab's downloads
// behind one address that are taken at pace, though that address holds the most.
TEST(Server, NewcomersTakeThePlacesOfWhatMovesNoDataByClassNotOfABusyAddress) {
  ServerOptions o;
  o.maxConns = 7;
  o.maxHeadConns = 0;
  o.loopbackReserve = 0;
  constexpr int64_t kSize = 384 * 1024;
  Holder holder;
  std::mutex mu;
  std::vector<std::string> ended;  // requests that ended, in order
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold") return holder.handler()(w, r);
        if (r.Path().starts_with("/tech")) r.MarkAuthenticated(Request::Credentials::technician);
        w.Header().Set("Content-Length", std::to_string(kSize));
        const std::string piece(16 * 1024, 'd');
        bool ok = true;
        for (int64_t sent = 0; sent < kSize && ok; sent += static_cast<int64_t>(piece.size())) {
          ok = w.Write(piece).has_value();
        }
        std::lock_guard lk(mu);
        ended.push_back(r.Path() + (ok ? " done" : " failed"));
      },
      o);
  auto get = [&](const std::string& from, const std::string& path) {
    int fd = smallWindowConn(s.port(), from);
    EXPECT_GE(fd, 0) << from;
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path);
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    return fd;
  };
  // Replies never read, each from an address of its own: two without
  // credentials, two with a technician's.
  std::vector<int> unread;
  for (auto [from, path] : {std::pair<const char*, const char*>{"127.0.0.10", "/anon/1"},
                            {"127.0.0.11", "/tech/never/1"},
                            {"127.0.0.12", "/anon/2"},
                            {"127.0.0.13", "/tech/never/2"}}) {
    unread.push_back(get(from, path));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().WaitingOnClients() >= 4; }, 20s));
  // The lab: three technician downloads behind one address, read in bursts.
  std::vector<std::future<int64_t>> lab;
  for (int i = 0; i < 3; ++i) {
    int fd = get("127.0.0.2", fmt::format("/tech/lab/{}", i));
    lab.push_back(std::async(std::launch::async, [fd] {
      int64_t n = readInBursts(fd, 32 * 1024, 250ms);
      ::close(fd);
      return n;
    }));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == 7; }, 10s));
  // Four newcomers, each from an address of its own, each kept busy.
  // Those without credentials go first, then the technicians' never read.
  const char* order[] = {"/anon/", "/anon/", "/tech/never/", "/tech/never/"};
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (size_t i = 0; i < std::size(order); ++i) {
    newcomers.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", fmt::format("127.0.0.{}", 20 + i)));
    newcomers.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testsupport::WaitFor([&] { return holder.held() == static_cast<int>(i) + 1; }, 10s)) << i;
    ASSERT_TRUE(testsupport::WaitFor([&] {
      std::lock_guard lk(mu);
      return ended.size() > i;
    })) << i;
    std::lock_guard lk(mu);
    EXPECT_THAT(ended[i], StartsWith(order[i]));
    EXPECT_THAT(ended[i], HasSubstr(" failed"));
  }
  // The lab's downloads all complete.
  for (auto& l : lab) EXPECT_GT(l.get(), kSize);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), "/tech/lab/0 done") +
                  std::count(ended.begin(), ended.end(), "/tech/lab/1 done") +
                  std::count(ended.begin(), ended.end(), "/tech/lab/2 done"),
              3)
        << ::testing::PrintToString(ended);
  }
  for (int fd : unread) ::close(fd);
  holder.release();
  for (auto& n : newcomers) EXPECT_THAT(n->readUntil("released", 10s), HasSubstr("released"));
}

// Streams `total` bytes in pieces with a pause after each.
Handler slowDownload(int64_t total, std::chrono::milliseconds pause, std::promise<void>* started = nullptr) {
  return [=](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", std::to_string(total));
    std::string piece(64 * 1024, 'd');
    int64_t sent = 0;
    bool first = true;
    while (sent < total) {
      auto n = w.Write(std::string_view(piece).substr(0, std::min<int64_t>(total - sent, piece.size())));
      if (!n) return;
      sent += static_cast<int64_t>(*n);
      (void)w.Flush();
      if (first && started) started->set_value();
      first = false;
      if (r.Context().waitFor(pause)) return;
    }
  };
}

TEST(Server, ShutdownWaitsForARunningDownload) {
  std::promise<void> started;
  const int64_t total = 2 << 20;  // 32 pieces, about 1.3 s
  auto srv = std::make_unique<TestServer>(slowDownload(total, 40ms, &started));
  auto download = std::async(std::launch::async, [&] { return Fetch(srv->url("/file")); });
  started.get_future().wait();
  // An idle connection is closed at once.
  RawConn idle(srv->port());
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = srv->server().Shutdown(20s);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 500ms);
  auto rep = download.get();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.error, "");
  EXPECT_EQ(rep.body.size(), static_cast<size_t>(total));
  EXPECT_TRUE(idle.waitClosed(1s));
  auto served = srv->waitServe();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(ErrServerClosed));
  // No new connections after the shutdown.
  EXPECT_THROW(RawConn(srv->port()), std::runtime_error);
}

TEST(Server, ShutdownLimitDropsConnections) {
  std::promise<void> started;
  TestServer s(slowDownload(int64_t(1) << 40, 20ms, &started));
  auto download = std::async(std::launch::async, [&] { return Fetch(s.url("/endless")); });
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto st = s.server().Shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrDeadlineExceeded));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  auto rep = download.get();
  EXPECT_NE(rep.error, "");
}

TEST(Server, BuiltAndDestroyedManyTimesLeavesNothing) {
  // One round first, so lazily created process state is not counted.
  { TestServer warm(hello()); (void)Fetch(warm.url()); }
  size_t threads = testing::ThreadCount(), fds = testing::FdCount();
  for (int i = 0; i < 15; ++i) {
    std::optional<RawConn> idle;  // left open when the server goes
    TestServer s(hello());
    Client c;
    EXPECT_EQ(c.fetch(s.url()).status, 200);
    idle.emplace(s.port());
  }
  EXPECT_EQ(testing::ThreadCount(), threads);
  EXPECT_EQ(testing::FdCount(), fds);
}

TEST(Server, ListenAddresses) {
  auto bad = Listen("127.0.0.1");
  EXPECT_FALSE(bad);
  auto a = Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto clash = Listen(fmt::format("127.0.0.1:{}", a->Port()));
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), HasSubstr(fmt::format("listen tcp 127.0.0.1:{}: bind: ", a->Port())));
  EXPECT_EQ(clash.error().sysErrno(), EADDRINUSE);
  auto named = Listen("localhost:0");
  ASSERT_TRUE(named);
  EXPECT_THAT(named->Addr(), StartsWith("127.0.0.1:"));
  EXPECT_FALSE(Listen("127.0.0.1:99999"));

  // Every address: an IPv4 client shows as IPv4, an IPv6 one in brackets.
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        std::lock_guard lk(mu);
        peers.push_back(r.RemoteAddr());
        (void)w.Write("x");
      },
      {}, nullptr, ":0");
  RawConn v4(s.port());
  v4.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  v4.readUntil("\r\n\r\nx");
  bool haveV6 = true;
  try {
    RawConn v6(s.port(), "::1");
    v6.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    v6.readUntil("\r\n\r\nx");
  } catch (const std::exception&) {
    haveV6 = false;
  }
  std::lock_guard lk(mu);
  ASSERT_GE(peers.size(), 1u);
  EXPECT_THAT(peers[0], StartsWith("127.0.0.1:"));
  if (haveV6) {
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_THAT(peers[1], StartsWith("[::1]:"));
  }
}

TEST(Server, UnspecifiedIPv6AddressTakesIPv4Too) {
  auto probe = Listen("[::1]:0");
  if (!probe) GTEST_SKIP() << "no IPv6 on this machine";
  probe->Close();
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr()); }, {}, nullptr, "[::]:0");
  for (std::string host : {"127.0.0.1", "::1"}) {
    std::optional<RawConn> c;
    try {
      c.emplace(s.port(), host);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no connection from " << host;
      continue;
    }
    c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string want = host == "::1" ? "[::1]:" : "127.0.0.1:";
    EXPECT_THAT(c->readUntil("\r\n\r\n" + want), HasSubstr("\r\n\r\n" + want)) << host;
  }
}

class TLSServer : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::CertFiles cert = testing::MakeCert(dir.path());
};

TEST_F(TLSServer, ServesWithOneCertificate) {
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        (void)w.Write(r.IsTLS() ? "tls" : "plain");
      },
      {}, &cert.tls);
  Client c;
  auto a = c.fetch(s.url("/"), {.caFile = cert.certFile});
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "tls");
  auto b = c.fetch(s.url("/again"), {.caFile = cert.certFile});
  EXPECT_EQ(b.connects, 0);
  // The curl program trusts the same certificate.
  std::string out = testing::RunCommand(fmt::format("curl -sS --cacert {} {}", cert.certFile, s.url("/")));
  EXPECT_EQ(out, "tls");
  // A plain-text client gets nothing but a closed connection.
  RawConn raw(s.port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_TRUE(raw.waitClosed(5s, &got));
  EXPECT_THAT(got, Not(HasSubstr("HTTP/1.1 200")));
}

TEST_F(TLSServer, HandshakesCountAsHeadsAndThoseMadeToGiveWayAreNotLogged) {
  ServerOptions o;
  o.maxHeadConns = 2;
  TestServer s(hello(), o, &cert.tls);
  core::log::Capture logs;
  // Connected, and never a ClientHello.
  RawConn first(s.port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == 1; }, 10s));
  RawConn second(s.port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == 2; }, 10s));
  auto a = Fetch(s.url("/"), {.caFile = cert.certFile});
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(first.waitClosed(5s));
  // Only the second is left once the pushed-out one's thread has ended.
  ASSERT_TRUE(testsupport::WaitFor([&] { return s.server().ConnectionCount() == 1; }, 10s));
  EXPECT_FALSE(logs.contains("TLS handshake error")) << ::testing::PrintToString(logs.lines());
}

TEST_F(TLSServer, HandshakeErrorsAreLoggedAtMostOnceASecondWithACount) {
  TestServer s(hello(), {}, &cert.tls);
  core::log::Capture logs;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.find("http: TLS handshake error from 127.0.0.1:") == 0) out.push_back(l);
    }
    return out;
  };
  // Plain text where a ClientHello belongs fails the handshake at once: such
  // clients, one after the other, until the second line is due.
  int sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        RawConn c(s.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(c.waitClosed(5s));  // after its line was logged or counted
        ++sent;
        return lines().size() >= 2;
      },
      20s));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto got = lines();
  EXPECT_LE(got.size(), 1 + static_cast<size_t>(took));
  EXPECT_GT(sent, 2);
  size_t open = got[1].rfind(" (");
  ASSERT_NE(open, std::string::npos) << got[1];
  EXPECT_THAT(got[1].substr(open), ::testing::EndsWith(" more since the last report)"));
  EXPECT_EQ(2 + std::stoi(got[1].substr(open + 2)), sent) << ::testing::PrintToString(got);
}

TEST_F(TLSServer, LargeDownloadAndUpload) {
  const std::string data = testing::RandomBytes(6 << 20, 3);
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Method() == "PUT") {
          auto b = r.ReadBody();
          (void)w.Write(b && *b == data ? "same" : "different");
          return;
        }
        MemoryContent c(data);
        ServeContent(w, r, "data.bin", core::Time(), c);
      },
      {}, &cert.tls);
  auto rep = Fetch(s.url("/"), {.caFile = cert.certFile});
  EXPECT_EQ(rep.status, 200);
  EXPECT_TRUE(rep.body == data);
  auto up = Fetch(s.url("/"), {.method = "PUT", .body = data, .caFile = cert.certFile});
  EXPECT_EQ(up.body, "same");
}

TEST_F(TLSServer, RefusesAKeyOfAnotherCertificate) {
  testing::TempDir other;
  auto second = testing::MakeCert(other.path());
  TLSConfig mixed{cert.tls.certPEM, second.tls.keyPEM};
  Server srv(hello());
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto st = srv.ServeTLS(std::move(*l), mixed);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("http: TLS"));
  Server srv2(hello());
  auto l2 = Listen("127.0.0.1:0");
  auto st2 = srv2.ServeTLS(std::move(*l2), TLSConfig{"not a pem", "nor this"});
  EXPECT_FALSE(st2);
}

}  // namespace
}  // namespace corvane::httpd
