// The server against real clients on loopback: keep-alive, framing, bodies,
// faults, shutdown, listen addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/server_helpers.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Fetch;
using testing::RawConn;
using testing::TestServer;
using testing::hello;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The peer address contains the client's port, so equal strings across requests mean one TCP
// connection served them. The client's own connects count must agree: 1 for the first fetch, 0 for
// the two after it. The last fetch is a HEAD, whose reply has no body and must not upset the
// reuse.
TEST(Server, KeepAliveReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      // Handlers run on server threads. The address is stored before the reply is written, so it
      // is there by the time the fetch returns.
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
      // Five writes make 50000 bytes, more than the server holds back before it commits the
      // header. The total is then still unknown, so the reply has to be chunked, while the 5 bytes
      // of "small" fit and get a Content-Length.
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
  // The marker is the line end of the last data chunk, then the zero-size chunk and the empty
  // trailer. Reading this far takes in the entire reply, so the next one on the connection starts
  // clean.
  std::string b = c.readUntil("\r\n0\r\n\r\n");
  EXPECT_THAT(b, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(b, Not(HasSubstr("Content-Length")));

  // Bytes held back before the reply was committed go out first.
  c.send("GET /mixed HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string m = c.readUntil("\r\n0\r\n\r\n");
  // Each write becomes its own chunk: size 5 for "head:", then 2710, which is 10000 in hex.
  // Matching from the blank line on also proves that nothing comes between the header and the
  // first chunk.
  EXPECT_THAT(m, HasSubstr("\r\n\r\n5\r\nhead:\r\n2710\r\nmmm"));

  // Both requests go out in one send. Reading up to the second status line captures all that
  // followed the HEAD header, so a wrongly sent body would show up as "small" before it. The
  // length of 5 is still announced, as a GET would have it.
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
  // The choice is made per request: this one does not ask for keep-alive, so the connection that
  // was kept a moment ago closes after the reply.
  ka.send("GET /small HTTP/1.0\r\n\r\n");
  got.clear();
  EXPECT_TRUE(ka.waitClosed(5s, &got));
  EXPECT_THAT(got, HasSubstr("small"));
}

TEST(Server, RequestFieldsAreDecoded) {
  std::promise<std::vector<std::string>> seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    // The promise can be set once, so this handler serves a single request. The initializer's
    // order must match the expected vector below.
    seen.set_value({r.Method(), r.Path(), r.RawPath(), r.Query("x"), r.Query("y"), r.Query("none"),
                    r.HasQuery("empty") ? "has" : "no", r.Header().Get("x-custom"), r.Host(), r.Proto()});
    (void)w.Write("ok");
  });
  auto rep = Fetch(s.url("/a%20b/c%2Fd?x=1+2&x=3&y=%41%42&empty="), {.method = "DELETE", .headers = {"X-Custom: v1"}});
  EXPECT_EQ(rep.status, 200);
  auto v = seen.get_future().get();
  // A plus in the query becomes a space, and the first of two x values wins. %2F turns into a
  // slash in Path() but stays as sent in RawPath(). A missing parameter and an empty one both read
  // as "", so only HasQuery tells them apart. The header is found although its case differs from
  // what was sent.
  EXPECT_EQ(v, (std::vector<std::string>{"DELETE", "/a b/c/d", "/a%20b/c%2Fd", "1 2", "AB", "", "has", "v1",
                                         fmt::format("127.0.0.1:{}", s.port()), "HTTP/1.1"}));
}

// The four inputs are a bad percent escape, a target without a leading slash, an HTTP/1.1 request
// without Host and a line that is no request line. Each needs a new connection because the server
// closes after the 400.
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
  // The list covers chunked that is not the last coding, missing, split over two header lines or
  // repeated, an unknown coding with Content-Length on either side of it, chunked in HTTP/1.0, and
  // two Host headers. Where "0" and a blank line follow, a lenient parser would see a complete
  // empty body and go on to the second request.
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
    // One send puts the second request right behind the first, so the server may already hold its
    // bytes when it refuses the header. They have to be dropped with the connection.
    c.send(head + smuggled);
    std::string got;
    EXPECT_TRUE(c.waitClosed(5s, &got)) << head;
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400 Bad Request")) << head;
    EXPECT_THAT(got, Not(HasSubstr("HTTP/1.1 200"))) << head;
  }
  std::lock_guard lk(mu);
  // The handler records a path before it reads the body, so an empty list shows that it ran for
  // neither request, even if a reply had been lost.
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
      // Read has three outcomes: an error, 0 for the end of the body, or a count of at most the
      // buffer size. Only the first *n bytes of the buffer are valid, so the write and the total
      // use *n.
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
  // 24 MiB is 384 full buffers, so the body cannot pass through in one read and chunk borders fall
  // in many places relative to the buffer.
  const std::string data = testing::RandomBytes(24 << 20, 7);
  testing::WriteFile(dir.join("src.bin"), data);
  // curl sends a chunked body for "-T -" from a pipe.
  int st = 0;
  std::string out = testing::RunCommand(
      fmt::format("cat {} | curl -sS -T - -H 'Transfer-Encoding: chunked' {}", dir.join("src.bin"), s.url("/up")),
      &st);
  EXPECT_EQ(st, 0);
  // A chunked body has no length known ahead, which ContentLength() reports as -1. The expected
  // output is "-1 25165824".
  EXPECT_EQ(out, fmt::format("-1 {}", data.size()));
  auto stored = core::ReadFile(path);
  ASSERT_TRUE(stored);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 24 MiB strings on a mismatch.
  EXPECT_TRUE(*stored == data);
  EXPECT_LE(largestRead.load(), 65536);
}

// The handler answers without touching the body. The interim reply is tied to the first read, so
// none may be sent, and the 1 GiB announced is not waited for. The connection must close because a
// body could still follow, and the server could not tell it from the next request.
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
  // Doubled braces are fmt's escape, so curl gets %{http_code} and %{size_upload}. With -v the
  // received header lines go to stderr, which is kept in err.txt to look for an interim reply.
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
  // The client holds the body back until this arrives, so a server that sent it late would leave
  // both sides waiting. The exact match also proves that nothing precedes it. The final reply
  // follows only after the 5 bytes are sent.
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
  // The first body directly followed by the second status line shows that the 1000 unread bytes
  // were skipped and not parsed as a request.
  std::string two = c.readUntil("ignoredHTTP/1.1 200 OK", 5s);
  // The read above can stop right after the status line. Unless the text already ends in the 7
  // letters of "ignored", the second body is still to be read.
  if (two.rfind("ignored") < two.size() - 7) two += c.readUntil("ignored", 5s);
  EXPECT_EQ(two.find("ignored", two.find("ignored") + 1) != std::string::npos, true) << two;
  EXPECT_THAT(two, Not(HasSubstr("Connection: close")));

  // A large one closes the connection instead.
  RawConn big(s.port());
  // Only 1000 of the 100000000 bytes are sent, so a server that tried to drain the body would
  // still be waiting when the 5 s run out.
  big.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'z'));
  std::string got;
  EXPECT_TRUE(big.waitClosed(5s, &got));
  EXPECT_THAT(got, HasSubstr("Connection: close"));
  EXPECT_THAT(got, HasSubstr("ignored"));
}

TEST(Server, RefusalsAreSentAtOnceAndCloseWithoutDraining) {
  TestServer s([](ResponseWriter& w, Request& r) {
    // The path carries the status: "/401" without its slash gives 401.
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
  // The 5 bytes of "hello" arrive with the header, so skipping them costs no wait. Reading stops
  // at the second status line, so the check for "Connection: close" covers the first reply only.
  c.send("POST /401 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloPOST /403 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string two = c.readUntil("HTTP/1.1 403 Forbidden", 5s);
  EXPECT_THAT(two, StartsWith("HTTP/1.1 401 Unauthorized"));
  EXPECT_THAT(two, Not(HasSubstr("Connection: close")));
}

TEST(Server, ARouteThatTakesNoBodyDoesNotWaitForOne) {
  // The default body times: before, the unread body was waited for as long as it
  // kept moving.
  TestServer s([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  RawConn c(s.port());
  c.send("POST /logout HTTP/1.1\r\nHost: x\r\nContent-Length: 16000\r\n\r\n{");
  std::atomic<bool> stop{false};
  // One byte each 200 ms keeps the body moving, but 16000 bytes would take over 50 minutes. A
  // server that waits while data arrives would miss the 10 s limit below.
  std::thread trickler([&] {
    while (!stop && c.send("x")) std::this_thread::sleep_for(200ms);
  });
  std::string got = c.readUntil("\r\n\r\n", 10s);
  // The thread uses both stop and c, so it is joined before the checks. Destroying a std::thread
  // that is still joinable would end the process.
  stop = true;
  trickler.join();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 204 No Content"));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.waitClosed(10s));
}

TEST(Server, HandlerExceptionGives500AndServesOn) {
  // Declared before the server, so it is destroyed after it and outlives the handlers that log.
  core::log::Capture logs;
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/boom") {
      // Nothing was written yet when the exception leaves the handler, so the reply can still be
      // replaced as a whole. The header set here must not leak into the 500.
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
  // The promises are declared before the server, so the handlers that refer to them are gone
  // before they are. Each path sets its own promises once, which allows one request per path.
  std::promise<std::string> writeErr;
  std::promise<bool> ctxDone;
  std::promise<void> waiting;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/wait") {
      waiting.set_value();
      // This handler neither reads nor writes, so the server has to notice the departure by
      // itself. waitFor returns true when the context ended and false when the 10 s ran out.
      ctxDone.set_value(r.Context().waitFor(10s));
      return;
    }
    std::string chunk(65536, 'x');
    // 100000 pieces of 64 KiB are about 6.5 GB, far more than socket buffers take in, so a write
    // must meet the closed connection. The bound keeps a failing test from running forever.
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
  // Well under the handler's 10 s wait, so the context ended because the client left.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Server, AConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  core::log::Capture logged;
  TestServer s(hello());
  // Set once the server exists, so the failure hits the connection below. The counter is back at 0
  // afterwards, which lets the next connection get its thread.
  detail::failThreadStartsForTest = 1;
  {
    RawConn c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(c.waitClosed(10s, &got));
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(detail::failThreadStartsForTest, 0);
  // The client can see the close before the log line is written, so this polls. Only the prefix is
  // compared because the client's port varies.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    for (const auto& l : logged.lines()) {
      if (l.find("http: cannot start a thread for a connection from 127.0.0.1:") == 0) return true;
    }
    return false;
  }));
  RawConn next(s.port());
  next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(next.readUntil("\r\n\r\n", 5s), StartsWith("HTTP/1.1 200 OK"));
  // The dropped connection must have left the count. The one that remains is next, still open
  // after its reply.
  EXPECT_EQ(s.server().ConnectionCount(), 1u);
}

// Streams `total` bytes in pieces with a pause after each.
Handler slowDownload(int64_t total, std::chrono::milliseconds pause, std::promise<void>* started = nullptr) {
  return [=](ResponseWriter& w, Request& r) {
    // Announcing the length up front lets the client tell a cut download from a complete one.
    w.Header().Set("Content-Length", std::to_string(total));
    std::string piece(64 * 1024, 'd');
    int64_t sent = 0;
    bool first = true;
    while (sent < total) {
      // The last piece is trimmed to what is left, so the body never exceeds the announced length.
      auto n = w.Write(std::string_view(piece).substr(0, std::min<int64_t>(total - sent, piece.size())));
      if (!n) return;
      sent += static_cast<int64_t>(*n);
      (void)w.Flush();
      // Set after the first flush, so a waiting test knows the reply is under way. A promise can
      // be set only once, so a handler built with one serves a single download.
      if (first && started) started->set_value();
      first = false;
      // The pause waits on the request's context instead of sleeping, so a dropped connection ends
      // the handler at once.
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
  // Gives the server time to accept the idle connection, so that Shutdown finds it open.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = srv->server().Shutdown(20s);
  EXPECT_TRUE(st) << st.error().message();
  // About 1.2 s of the download is left at this point, so returning sooner would mean that
  // Shutdown did not wait for it.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 500ms);
  auto rep = download.get();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.error, "");
  EXPECT_EQ(rep.body.size(), static_cast<size_t>(total));
  EXPECT_TRUE(idle.waitClosed(1s));
  // Serve returns an error even after an orderly shutdown, and ErrServerClosed marks that case.
  auto served = srv->waitServe();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(ErrServerClosed));
  // No new connections after the shutdown.
  EXPECT_THROW(RawConn(srv->port()), std::runtime_error);
}

TEST(Server, ShutdownLimitDropsConnections) {
  std::promise<void> started;
  // 1 TiB at 64 KiB per 20 ms would take days, so only the limit can end it. The cast is needed
  // because shifting a plain int by 40 is undefined.
  TestServer s(slowDownload(int64_t(1) << 40, 20ms, &started));
  auto download = std::async(std::launch::async, [&] { return Fetch(s.url("/endless")); });
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto st = s.server().Shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrDeadlineExceeded));
  // The lower bound shows that the full limit was granted, the upper one that the running handler
  // did not hold Shutdown up after it.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  auto rep = download.get();
  // The body stops short of its Content-Length, which the client reports as an error.
  EXPECT_NE(rep.error, "");
}

TEST(Server, BuiltAndDestroyedManyTimesLeavesNothing) {
  // One round first, so lazily created process state is not counted.
  { TestServer warm(hello()); (void)Fetch(warm.url()); }
  // Exact counts are compared after 15 rounds, so even a single leaked thread or descriptor fails
  // the test.
  size_t threads = testing::ThreadCount(), fds = testing::FdCount();
  for (int i = 0; i < 15; ++i) {
    // Declared before the server and so destroyed after it. The client end is still open while the
    // server goes down, which therefore has to close its own end without waiting for the peer.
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
  // Port 0 lets the system pick a free port, which Port() then reports. This listener stays open
  // so that the next Listen on the same port must fail.
  auto a = Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto clash = Listen(fmt::format("127.0.0.1:{}", a->Port()));
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), HasSubstr(fmt::format("listen tcp 127.0.0.1:{}: bind: ", a->Port())));
  EXPECT_EQ(clash.error().sysErrno(), EADDRINUSE);
  auto named = Listen("localhost:0");
  ASSERT_TRUE(named);
  EXPECT_THAT(named->Addr(), StartsWith("127.0.0.1:"));
  // Ports end at 65535.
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
  // Reading through the body's "x" proves that the handler has stored this peer, so the IPv4
  // client is at index 0 before the IPv6 one connects.
  v4.readUntil("\r\n\r\nx");
  bool haveV6 = true;
  try {
    RawConn v6(s.port(), "::1");
    v6.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    v6.readUntil("\r\n\r\nx");
  } catch (const std::exception&) {
    // A machine without IPv6 ends up here, and the second half of the check is left out.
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
  // Only tests whether IPv6 loopback can be bound. It is closed again before the real server
  // starts.
  auto probe = Listen("[::1]:0");
  if (!probe) GTEST_SKIP() << "no IPv6 on this machine";
  probe->Close();
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr()); }, {}, nullptr, "[::]:0");
  for (std::string host : {"127.0.0.1", "::1"}) {
    // The optional lets the connection be made inside the try block and used after it.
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

}  // namespace
}  // namespace corvane::httpd
