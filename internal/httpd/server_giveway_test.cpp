// Who gives way when places run out: the head and body shares, idle and kept
// connections, what waits on its client by class, what moves data, the address
// that holds most, credentials that end, and what is logged of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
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
using testing::Holder;
using testing::PacedDownload;
using testing::RawConn;
using testing::TestServer;
using testing::askFrom;
using testing::askKept;
using testing::keptConn;
using testing::linesStarting;
using testing::moreSince;
using testing::openConn;
using testing::pingOrEcho;
using testing::smallWindowConn;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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

}  // namespace
}  // namespace corvane::httpd
