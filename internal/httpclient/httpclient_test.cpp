/*
 * Runs the HTTP client over real loopback connections and checks its replies, redirects, limits,
 * TLS trust, downloads and error texts. Routes is the one handler behind every test server: path
 * and query pick its behaviour, so a test sets its scene through the URL it asks for. The fixtures
 * start a plain server per test, while the TLS tests start their own with certificates made by the
 * openssl command. Hooks and sinks passed to the client record into locals captured by reference,
 * which the tests read once the call has returned.
 */
#include "internal/httpclient/httpclient.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/httpd/testing/testutil.h"
#include "tests/support/support.h"

namespace corvane::httpclient {
namespace {

using httpd::testing::RunCommand;
using testsupport::TempDir;
using httpd::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Loopback tests never go through a proxy the environment may name.
const bool kNoProxy = [] {
  // The initializer runs before main, so the variables are in place before a test builds a client.
  // Both spellings are set because programs differ in which one they read, and the 1 replaces a
  // value the environment already holds.
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

const core::Context kBg;
constexpr BodyLimit kMiB{.maxBytes = 1 << 20};

// Leaves out "." and ".." and sorts the names, since readdir promises no order and the tests
// compare whole lists. A directory that cannot be opened also gives an empty list, so an empty
// result does not prove that the directory exists.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A chain of redirects: /hop/N answers with a redirect to /hop/N-1, /hop/0 with "done".
// /to?u=ADDR redirects to ADDR with the status in ?code (302 by default).
// /echo answers with the method, the body and the request headers.
void Routes(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string& p = r.Path();
  if (p.rfind("/hop/", 0) == 0) {
    int n = std::stoi(p.substr(5));
    if (n == 0) {
      (void)w.Write("done");
      return;
    }
    // Odd steps redirect to an absolute path and even ones to a bare relative reference, so one
    // chain covers both forms. /hop/10 answers with "9", which resolves against /hop/ to /hop/9,
    // and that one answers with "/hop/8".
    w.Header().Set("Location", n % 2 ? fmt::format("/hop/{}", n - 1) : fmt::format("{}", n - 1));
    w.WriteHeader(302);
    return;
  }
  if (p == "/to") {
    w.Header().Set("Location", r.Query("u"));
    w.WriteHeader(r.HasQuery("code") ? std::stoi(r.Query("code")) : 302);
    return;
  }
  if (p == "/echo" || p.rfind("/echo/", 0) == 0) {
    // The 8 MiB cap leaves room for the 2 MiB upload the tests send. If the body cannot be read,
    // "?" takes its place, and the test's check on the start of the echo then fails.
    auto body = r.ReadBody(8 << 20);
    std::string out = fmt::format("{} {}\n{}\n", r.Method(), r.Path(), body ? *body : "?");
    for (const auto& [k, v] : r.Header().Entries()) out += fmt::format("{}: {}\n", k, v);
    w.Header().Set("ETag", "\"v1\"");
    w.Header().Set("Content-Disposition", "attachment; filename=\"kb1.msu\"");
    // Two separate fields of one name let a test see that the client keeps both values and their
    // order.
    w.Header().Add("X-Multi", "a");
    w.Header().Add("X-Multi", "b");
    (void)w.Write(out);
    return;
  }
  if (p == "/status") {
    w.WriteHeader(std::stoi(r.Query("code")));
    (void)w.Write("status body");
    return;
  }
  if (p == "/bytes") {
    // ?n bytes; ?chunked sends them without a Content-Length, in small pieces.
    size_t n = std::stoul(r.Query("n"));
    // The fixed second argument lets a test call RandomBytes with the same values and compare the
    // whole body with what it received.
    std::string data = httpd::testing::RandomBytes(n, 7);
    if (!r.HasQuery("chunked")) w.Header().Set("Content-Length", std::to_string(n));
    // substr cuts the last piece to what is left: n=65537 makes 66 writes, the last of 537 bytes.
    // A failed write ends the loop, because a client that has reached its body limit may hang up
    // early.
    for (size_t off = 0; off < n; off += 1000) {
      if (!w.Write(std::string_view(data).substr(off, 1000))) return;
      if (r.HasQuery("chunked")) (void)w.Flush();
    }
    return;
  }
  if (p == "/short") {
    // Announces more than it sends, then the connection closes.
    w.Header().Set("Content-Length", "100000");
    (void)w.Write(std::string(5000, 'x'));
    (void)w.Flush();
    return;
  }
  if (p == "/trickle") {
    // One byte every 50 ms for up to 30 s.
    w.Header().Set("Content-Length", "600");
    w.WriteHeader(200);
    for (int i = 0; i < 600; ++i) {
      // Without the flush the bytes could gather in a buffer, and the client would not see the
      // steady drip that the time-out and deadline tests rely on. A failed write or flush ends the
      // handler early once the client has gone.
      if (!w.Write("x") || !w.Flush()) return;
      if (r.Context().waitFor(std::chrono::milliseconds(50))) return;
    }
    return;
  }
  if (p == "/endless") {
    // 16 KiB pieces, paced, until the client goes away (at most 64 MiB).
    std::string piece(16384, 'e');
    // The pauses alone stretch the full 4096 pieces to about 20 s. A client that cancels at 256
    // KiB, which is 16 pieces, therefore does so long before the body would end by itself.
    for (int i = 0; i < 4096; ++i) {
      if (!w.Write(piece) || !w.Flush()) return;
      if (r.Context().waitFor(std::chrono::milliseconds(5))) return;
    }
    return;
  }
  if (p == "/etag") {
    // The tag has to be set before ServeContent runs, which compares it with the request's
    // If-None-Match to decide between the payload and a 304.
    w.Header().Set("ETag", "\"abc\"");
    httpd::MemoryContent c("payload");
    httpd::ServeContent(w, r, "f.bin", core::Time{}, c);
    return;
  }
  httpd::NotFound(w, r);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one has its own server and port.
  // As a member it also outlives the locals of the test body, the clients among them.
  TestServer srv_{Routes};
};

TEST_F(HttpClientTest, GetAndPostCarryHeadersAndBody) {
  Client c;
  Request get{.url = srv_.url("/echo")};
  get.headers.Add("X-Token", "t1");
  auto r = c.send(kBg, get, kMiB);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  // Two newlines in a row mean an empty body, because the echo puts the body between the request
  // line and the headers.
  EXPECT_THAT(r->body, StartsWith("GET /echo\n\n"));
  EXPECT_THAT(r->body, HasSubstr("X-Token: t1\n"));
  // This default applies only when the request brings no User-Agent. The POST below sends its own,
  // and the default must then be absent rather than sent beside it.
  EXPECT_THAT(r->body, HasSubstr("User-Agent: Corvane-Kelm/" + std::string(version::Current()) + "\n"));
  EXPECT_EQ(r->headers.Get("ETag"), "\"v1\"");
  EXPECT_EQ(r->headers.Get("content-disposition"), "attachment; filename=\"kb1.msu\"");
  EXPECT_EQ(r->headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->contentLength, static_cast<int64_t>(r->body.size()));
  EXPECT_EQ(r->url, srv_.url("/echo"));

  // The body has to arrive byte for byte: "%202" must be neither decoded to " 2" nor encoded a
  // second time.
  Request post{.method = "POST", .url = srv_.url("/echo"), .body = "a=1&b=%202"};
  post.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  post.headers.Add("User-Agent", "Corvane-Webhook/1");
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value is a case of its own and must still reach the server.
  post.headers.Add("X-Empty", "");
  // Larger than the size at which libcurl would wait for "100 Continue".
  post.body += std::string(2 << 20, 'z');
  // The echo returns the whole upload of just over 2 MiB plus the headers, so the 1 MiB limit used
  // elsewhere would turn this reply into an error.
  r = c.send(kBg, post, BodyLimit{.maxBytes = 4 << 20});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->body, StartsWith("POST /echo\na=1&b=%202zzz"));
  EXPECT_THAT(r->body, HasSubstr("Content-Type: application/x-www-form-urlencoded\n"));
  EXPECT_THAT(r->body, HasSubstr("User-Agent: Corvane-Webhook/1\n"));
  EXPECT_THAT(r->body, HasSubstr("X-Empty: \n"));
  EXPECT_THAT(r->body, Not(HasSubstr("Corvane-Kelm")));
  EXPECT_THAT(r->body, Not(HasSubstr("Expect")));

  // A POST without a body still has to announce a length of zero, so that the server does not have
  // to guess whether a body follows.
  Request empty{.method = "POST", .url = srv_.url("/echo")};
  r = c.send(kBg, empty, kMiB);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->body, HasSubstr("Content-Length: 0\n"));
}

TEST_F(HttpClientTest, AnyStatusIsAReply) {
  Client c;
  // For send, an error status is still a successful exchange: the result holds a reply and the
  // caller looks at its status. download differs and turns a 404 into ErrUnexpectedStatus.
  for (int code : {204, 404, 500, 503}) {
    auto r = c.send(kBg, {.url = srv_.url(fmt::format("/status?code={}", code))}, kMiB);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, code);
  }
  auto r = c.send(kBg, {.url = srv_.url("/status?code=503")}, kMiB);
  EXPECT_EQ(r->statusText, "503 Service Unavailable");
  EXPECT_EQ(r->body, "status body");
}

TEST_F(HttpClientTest, ConditionalRequestGets304) {
  Client c;
  auto r = c.send(kBg, {.url = srv_.url("/etag")}, kMiB);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200);
  Request again{.url = srv_.url("/etag")};
  // The tag goes back exactly as received, quotes included, since the quotes are part of an entity
  // tag.
  again.headers.Add("If-None-Match", r->headers.Get("ETag"));
  auto r2 = c.send(kBg, again, kMiB);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->status, 304);
  EXPECT_EQ(r2->statusText, "304 Not Modified");
  EXPECT_EQ(r2->body, "");
}

TEST_F(HttpClientTest, TimeOutCoversATrickledBody) {
  // The server sends a byte every 50 ms, so the connection is never idle for long, and a limit on
  // idle time alone would not end it. The 2 s must cover the whole exchange: about 40 of the 600
  // bytes arrive before it strikes.
  Client c({.timeout = std::chrono::seconds(2)});
  size_t got = 0;
  BodySink sink{.onData = [&](std::string_view d) {
    got += d.size();
    return core::Ok();
  }};
  auto r = c.stream(kBg, {.url = srv_.url("/trickle")}, sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
  // The text names the method and the origin but leaves out the path /trickle. Other failures keep
  // to the same form, so paths and queries stay out of logs.
  EXPECT_EQ(r.error().message(),
            fmt::format("httpclient: GET http://127.0.0.1:{}: exchange exceeded the time-out of 2s", srv_.port()));
  // The head and part of the body had come: the limit struck while the body was read.
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 600u);
}

TEST_F(HttpClientTest, ContextDeadlineAndCancellationEndTheExchange) {
  Client c;
  // The 300 ms belong to the caller's context, not to the client's own time-out, and the error
  // must tell the two apart: ErrDeadlineExceeded here, ErrTimeout for the client option.
  auto [ctx, cancel] = core::Context::WithTimeout(kBg, std::chrono::milliseconds(300));
  auto r = c.send(ctx, {.url = srv_.url("/trickle")}, kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded)) << r.error().message();
  cancel();

  auto [ctx2, cancel2] = core::Context::WithCancel(kBg);
  // Cancelling before the call checks that a context which has already ended stops the exchange,
  // even though /echo would answer at once.
  cancel2();
  r = c.send(ctx2, {.url = srv_.url("/echo")}, kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled)) << r.error().message();
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  std::vector<RedirectHop> hops;
  // The hook collects into hops by reference, and both sends below share this client. That is why
  // hops is cleared between them.
  Client c({.checkRedirect = [&](const RedirectHop& h) {
    hops.push_back(h);
    return core::Ok();
  }});
  auto r = c.send(kBg, {.url = srv_.url("/hop/10")}, kMiB);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->url, srv_.url("/hop/0"));
  ASSERT_EQ(hops.size(), 10u);
  // Numbers count from 1 and both addresses are absolute, even where the server sent a relative
  // one. For i=0 the hop is number 1 from /hop/10 to /hop/9; for i=9 it is number 10 from /hop/1
  // to /hop/0.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(hops[i].number, i + 1);
    EXPECT_EQ(hops[i].from, srv_.url(fmt::format("/hop/{}", 10 - i)));
    EXPECT_EQ(hops[i].to, srv_.url(fmt::format("/hop/{}", 9 - i)));
    EXPECT_EQ(hops[i].status, 302);
  }

  hops.clear();
  r = c.send(kBg, {.url = srv_.url("/hop/11")}, kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTooManyRedirects)) << r.error().message();
  EXPECT_EQ(r.error().message(),
            fmt::format("httpclient: GET http://127.0.0.1:{}: stopped after 10 redirects", srv_.port()));
  // The chain from /hop/11 needs eleven redirects. The limit is checked before the hook is asked,
  // so the hook sees ten hops and never the eleventh.
  EXPECT_EQ(hops.size(), 10u);
}

TEST_F(HttpClientTest, RefusesRedirectsToOtherSchemes) {
  const char* kTargets[] = {"ftp://127.0.0.1/pub/x", "file:///etc/passwd", "FILE:///etc/passwd",
                            "gopher://127.0.0.1:70/", "dict://127.0.0.1/d"};
  bool asked = false;
  Client c({.checkRedirect = [&](const RedirectHop&) {
    asked = true;
    return core::Ok();
  }});
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    std::string esc;
    for (char ch : std::string_view(target)) esc += ch == ':' ? std::string("%3A") : std::string(1, ch);
    // The GET gets the default 302 and the POST a 307, which would keep its method and body. The
    // scheme must be refused on both paths.
    for (const auto& req : {Request{.url = srv_.url("/to?u=" + esc)},
                            Request{.method = "POST", .url = srv_.url("/to?code=307&u=" + esc), .body = "b"}}) {
      auto r = c.send(kBg, req, kMiB);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrSchemeNotAllowed)) << r.error().message();
      EXPECT_THAT(r.error().message(), HasSubstr(": only http and https are allowed"));
    }
  }
  // The scheme is checked before the hook runs, so a hook that accepts everything cannot let
  // another scheme through.
  EXPECT_FALSE(asked);
}

TEST_F(HttpClientTest, RefusesRequestsThatCannotBeBuilt) {
  Client c;
  // A wrong scheme in the first address counts as ErrInvalidRequest, while the same scheme in a
  // redirect gives ErrSchemeNotAllowed: the one is the caller's mistake, the other the server's
  // answer.
  std::vector<Request> bad = {
      {.url = "ftp://127.0.0.1/x"},
      {.url = "file:///etc/passwd"},
      {.url = "not a url"},
      {.url = "/relative/path"},
      {.url = "http:///nohost"},
      {.method = "GE T", .url = srv_.url("/echo")},
  };
  Request crlf{.url = srv_.url("/echo")};
  // If the line break were passed on, the text after it would go out as a header line of its own.
  // The request has to be refused as a whole, not sent with the value trimmed.
  crlf.headers.Add("If-None-Match", "\"x\"\r\nX-Injected: 1");
  bad.push_back(crlf);
  Request badName{.url = srv_.url("/echo")};
  badName.headers.Add("Bad Name", "v");
  bad.push_back(badName);
  for (const auto& req : bad) {
    SCOPED_TRACE(req.url);
    auto r = c.send(kBg, req, kMiB);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidRequest)) << r.error().message();
    EXPECT_THAT(r.error().message(), StartsWith("httpclient: "));
  }
}

// A .invalid host never exists: it is refused before any lookup (libcurl would say the
// name does not resolve), as the first address and as a redirect's, by every client.
TEST_F(HttpClientTest, AnInvalidHostIsNeverLookedUp) {
  // What counts is the last label of the host, whatever its case, also with a port or a closing
  // dot after it.
  for (std::string_view url : {"https://updates.corvane.invalid/latest-version.json", "http://INVALID/x",
                               "https://hooks.example.invalid.:8443/a?b=c", "http://a.b.Invalid/"}) {
    EXPECT_TRUE(InvalidHost(url)) << url;
  }
  // The word as an earlier label, as part of a longer last label or in the path does not count,
  // and text that is not a URL gives false rather than an error.
  for (std::string_view url : {"https://invalid.example/x", "https://example.invalidx/", "http://127.0.0.1/x.invalid",
                               "not a url", ""}) {
    EXPECT_FALSE(InvalidHost(url)) << url;
  }
  bool asked = false;
  Client c({.checkRedirect = [&](const RedirectHop&) {
    asked = true;
    return core::Ok();
  }});
  auto r = c.send(kBg, {.url = "https://updates.corvane.invalid/latest-version.json"}, kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrReservedName)) << r.error().message();
  // The two errors stay distinct, since a reserved name calls for another address and an
  // unresolved one for a look at DNS. ReachFailureText words them differently.
  EXPECT_FALSE(r.error().is(ErrNameNotResolved));
  EXPECT_EQ(r.error().message(), "httpclient: GET https://updates.corvane.invalid: the name updates.corvane.invalid is "
                                 "reserved and never exists (.invalid)");
  EXPECT_EQ(ReachFailureText(r.error(), "https://updates.corvane.invalid/latest-version.json"),
            "the name updates.corvane.invalid is a placeholder that never exists (.invalid) - enter the real address");
  auto hop = c.send(kBg, {.url = srv_.url("/to?u=http%3A//hooks.invalid/p")}, kMiB);
  ASSERT_FALSE(hop);
  EXPECT_TRUE(hop.error().is(ErrReservedName)) << hop.error().message();
  // For a redirect the message names both ends: the origin first asked, then the origin of the
  // target, without its path /p.
  EXPECT_THAT(hop.error().message(), HasSubstr(": redirect to http://hooks.invalid: the name hooks.invalid is reserved"));
  EXPECT_FALSE(asked);
  TempDir tmp;
  auto d = c.download(kBg, {.url = "http://mirror.invalid/pkg.cab"}, tmp.path() + "/pkg.cab");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(ErrReservedName)) << d.error().message();
  // A refused download must leave nothing behind, neither the destination nor a temporary file.
  EXPECT_TRUE(FilesIn(tmp.path()).empty());
}

TEST_F(HttpClientTest, RedirectMethodRules) {
  Client c;
  struct Case {
    int code;
    std::string method;
    std::string wantStart;
  };
  // 301, 302 and 303 turn these requests into a GET without a body, PUT included for 303. 307 and
  // 308 repeat the method and the body as they were.
  const Case kCases[] = {
      {301, "POST", "GET /echo/next\n\n"},
      {302, "POST", "GET /echo/next\n\n"},
      {303, "POST", "GET /echo/next\n\n"},
      {303, "PUT", "GET /echo/next\n\n"},
      {307, "POST", "POST /echo/next\nform=1\n"},
      {308, "PUT", "PUT /echo/next\nform=1\n"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.code);
    Request req{.method = k.method, .url = srv_.url(fmt::format("/to?code={}&u=/echo/next", k.code)),
                .body = "form=1"};
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    auto r = c.send(kBg, req, kMiB);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->body, StartsWith(k.wantStart));
    // Content-Type describes the body, so it has to go when the body is dropped: absent after 301
    // to 303, present after 307 and 308.
    EXPECT_EQ(r->body.find("Content-Type") != std::string::npos, k.code >= 307);
  }
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  // A second loopback address makes this a different host for the client, although both servers
  // run in the same process.
  TestServer other(Routes, {}, nullptr, "127.0.0.2:0");
  Client c;
  auto withAuth = [](std::string url) {
    Request req{.url = std::move(url)};
    req.headers.Add("Authorization", "Bearer secret");
    req.headers.Add("X-Keep", "1");
    return req;
  };
  auto same = c.send(kBg, withAuth(srv_.url("/to?u=/echo")), kMiB);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_THAT(same->body, HasSubstr("Authorization: Bearer secret\n"));

  // Only the credentials are tied to the host. Authorization must be gone after the move, while an
  // ordinary header such as X-Keep travels on.
  std::string elsewhere = fmt::format("http://127.0.0.2:{}/echo", other.port());
  auto cross = c.send(kBg, withAuth(srv_.url("/to?u=" + elsewhere)), kMiB);
  ASSERT_TRUE(cross) << cross.error().message();
  EXPECT_THAT(cross->body, Not(HasSubstr("Authorization")));
  EXPECT_THAT(cross->body, HasSubstr("X-Keep: 1\n"));
}

TEST_F(HttpClientTest, BodyCap) {
  Client c;
  // With a Content-Length the excess can be known from the head; a chunked body shows it only
  // while it is read. The limit has to hold in both cases.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    std::string q = chunked ? "&chunked" : "";
    // The limit is inclusive: 65536 bytes pass with a limit of 65536 and are not marked as
    // truncated, while 65537 fail.
    auto exact = c.send(kBg, {.url = srv_.url("/bytes?n=65536" + q)}, BodyLimit{.maxBytes = 65536});
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->body, httpd::testing::RandomBytes(65536, 7));
    EXPECT_FALSE(exact->truncated);

    auto over = c.send(kBg, {.url = srv_.url("/bytes?n=65537" + q)}, BodyLimit{.maxBytes = 65536});
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(ErrBodyTooLarge)) << over.error().message();
    EXPECT_THAT(over.error().message(), StartsWith(fmt::format("httpclient: GET http://127.0.0.1:{}: reply body ", srv_.port())));
    EXPECT_THAT(over.error().message(), HasSubstr("exceeds 65536 bytes"));

    // With truncate set, too long a body is no error: the first 2048 of the 5000 bytes are kept
    // and the flag tells the caller that more existed.
    auto cut = c.send(kBg, {.url = srv_.url("/bytes?n=5000" + q)}, BodyLimit{.maxBytes = 2048, .truncate = true});
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->body, httpd::testing::RandomBytes(5000, 7).substr(0, 2048));
    EXPECT_TRUE(cut->truncated);
  }
  // A reply to HEAD announces a length but carries no body, so the 5000 must be reported and must
  // not count against the limit of 10.
  auto head = c.send(kBg, {.method = "HEAD", .url = srv_.url("/bytes?n=5000")}, BodyLimit{.maxBytes = 10});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->contentLength, 5000);
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpClientTest, ACutOffBodyFailsButTheSinkKeepsWhatCame) {
  Client c;
  std::string got;
  bool head = false;
  // onHead has to get the announced 100000 although only 5000 bytes follow. The sink has seen real
  // data by the time the call fails, so its owner must not take received data as proof of a
  // complete body.
  BodySink sink{.onHead = [&](const ResponseHead& h) {
                  head = h.status == 200 && h.contentLength == 100000;
                  return core::Ok();
                },
                .onData = [&](std::string_view d) {
                  got.append(d);
                  return core::Ok();
                }};
  auto r = c.stream(kBg, {.url = srv_.url("/short")}, sink);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("httpclient: GET http://127.0.0.1:"));
  EXPECT_TRUE(head);
  EXPECT_EQ(got, std::string(5000, 'x'));

  // An error of the sink comes back unchanged.
  static const core::ErrorValue kMine{"mine"};
  // The lambda can name kMine without a capture because it is static. The message comes back as
  // plain "mine", without the "httpclient: GET ..." prefix that the client puts on its own
  // failures.
  sink.onData = [](std::string_view) { return core::Status(core::Fail(core::Error(kMine))); };
  r = c.stream(kBg, {.url = srv_.url("/bytes?n=10")}, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mine");
}

TEST_F(HttpClientTest, ConnectionRefusedNamesOnlyTheOrigin) {
  uint16_t port;
  {
    // The server is gone at the end of the block, which leaves a port that was just free to bind
    // and where nothing listens, so the connection is refused at once.
    TestServer gone(Routes);
    port = gone.port();
  }
  Client c;
  // User, password, path and query are all in the address, to show that the error text repeats
  // none of them.
  auto r = c.send(kBg, {.url = fmt::format("http://user:pw@127.0.0.1:{}/services/T0/B0/secret-token?x=1", port)},
                  kMiB);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(fmt::format("httpclient: GET http://127.0.0.1:{}: ", port)));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("secret-token")));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("pw")));
  // Marked as never reached, and worded for an administrator.
  EXPECT_TRUE(r.error().is(ErrCannotConnect));
  EXPECT_EQ(ReachFailureText(r.error(), fmt::format("http://127.0.0.1:{}/x", port)),
            "no connection to 127.0.0.1 could be made - check this server's internet access, its firewall and any "
            "proxy it must use");
  // Built by hand, so the case needs no DNS. The kind sits in the cause and must be found through
  // the outer error. The host comes out in lower case although the address has capitals.
  core::Error unresolved = core::Error::WithCause("Could not resolve host: updates.example", core::Error(ErrNameNotResolved));
  EXPECT_EQ(ReachFailureText(unresolved, "https://Updates.Example/feed.cab"),
            "the name updates.example does not resolve - check this server's DNS settings and its internet access");
  // An error that does not concern reaching the host gives an empty text, which tells the caller
  // to use the error's own message.
  EXPECT_EQ(ReachFailureText(core::Error("unexpected status 404"), "https://updates.example/"), "");
  // The origin is scheme, host and port, with the first two in lower case, and ends before the
  // path. Text that is no URL gives an empty string.
  EXPECT_EQ(Origin("HTTPS://Hooks.Example:8443/services/a?b"), "https://hooks.example:8443");
  EXPECT_EQ(Origin("not a url"), "");
}

// A CA and a server certificate for 127.0.0.1 that it signed, made by openssl.
struct TestPKI {
  // Both are paths inside the directory given to MakePKI, so that TempDir has to live as long as a
  // client may read them.
  std::string caFile, otherCaFile;
  httpd::TLSConfig tls;
};

TestPKI MakePKI(const TempDir& dir) {
  TestPKI p;
  p.caFile = dir.join("ca.pem");
  p.otherCaFile = dir.join("other-ca.pem");
  // Written first because the last openssl step reads it. Clients match an IP address against the
  // subjectAltName, so the common name alone would not make the certificate fit.
  testsupport::WriteFile(dir.join("ext.cnf"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  // Makes the CA, an unrelated second CA, then a key and signing request for the server, and last
  // the server certificate signed with the first CA's key. The steps are joined with &&, so a
  // failure in one stops the rest and shows in the exit status.
  std::string cmd = fmt::format(
      "(cd {0} && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=OtherCA "
      "-addext basicConstraints=critical,CA:TRUE -keyout other-ca.key -out other-ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout srv.key -out srv.csr && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile ext.cnf -out srv.pem)",
      dir.path());
  int st = 0;
  // The parentheses around the command make this redirection cover every step; without them it
  // would apply to the last one only.
  RunCommand(cmd + " >/dev/null 2>&1", &st);
  if (st != 0) throw std::runtime_error("openssl failed");
  auto t = httpd::TLSConfig::FromFiles(dir.join("srv.pem"), dir.join("srv.key"));
  if (!t) throw std::runtime_error(t.error().message());
  p.tls = *t;
  return p;
}

TEST(HttpClientTLS, TrustsOnlyTheGivenCA) {
  TempDir dir;
  TestPKI pki = MakePKI(dir);
  TestServer tls(Routes, {}, &pki.tls);

  auto ok = Client({.caFile = pki.caFile}).send(kBg, {.url = tls.url("/echo")}, kMiB);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);

  // An empty caFile and a CA that did not sign the certificate must both fail, which shows that
  // the success above came from the given file.
  for (const std::string& ca : {std::string(), pki.otherCaFile}) {
    SCOPED_TRACE(ca);
    auto bad = Client({.caFile = ca}).send(kBg, {.url = tls.url("/echo")}, kMiB);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), StartsWith(fmt::format("httpclient: GET https://127.0.0.1:{}: ", tls.port())));
    EXPECT_THAT(bad.error().message(), HasSubstr("certificate"));
    EXPECT_TRUE(bad.error().is(ErrTLSFailed));
    // The library's own words stay in the plain text: they say what was wrong.
    std::string plain = ReachFailureText(bad.error(), tls.url("/echo"));
    EXPECT_THAT(plain, StartsWith("the secure connection to 127.0.0.1 failed ("));
    EXPECT_THAT(plain, HasSubstr("certificate"));
  }
}

TEST(HttpClientTLS, RedirectHookRefusesADowngrade) {
  TempDir dir;
  TestPKI pki = MakePKI(dir);
  TestServer tls(Routes, {}, &pki.tls);
  TestServer plain(Routes);
  // Static, so that the hook can use it without a capture and the check below can look for the
  // same value.
  static const core::ErrorValue kDowngrade{"update manifest redirect downgraded from https"};
  Options opts{.checkRedirect = [](const RedirectHop& h) -> core::Status {
                 // rfind with position 0 tests for a prefix. Only a step from https to something
                 // else is refused, so the way up from plain http further down still passes.
                 if (h.from.rfind("https:", 0) == 0 && h.to.rfind("https:", 0) != 0) return core::Fail(kDowngrade);
                 return core::Ok();
               },
               .caFile = pki.caFile};
  Client c(opts);
  auto down = c.send(kBg, {.url = tls.url("/to?u=" + plain.url("/echo"))}, kMiB);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(kDowngrade));
  // Unlike a sink's error, the hook's error is wrapped: origin asked, origin of the target, then
  // the hook's words. It can still be recognised by its value.
  EXPECT_EQ(down.error().message(),
            fmt::format("httpclient: GET https://127.0.0.1:{}: redirect to http://127.0.0.1:{}: "
                        "update manifest redirect downgraded from https",
                        tls.port(), plain.port()));

  auto up = c.send(kBg, {.url = plain.url("/to?u=" + tls.url("/echo"))}, kMiB);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->url, tls.url("/echo"));
}

class DownloadTest : public HttpClientTest {
 protected:
  // dir_ has to stay above dest_, whose initializer uses it; members are built in the order they
  // are declared.
  TempDir dir_;
  std::string dest_ = dir_.join("pkg.msu");
};

TEST_F(DownloadTest, StreamsToTheFileWithProgress) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    std::vector<std::pair<int64_t, int64_t>> seen;
    // The limit equals the body size, so the download just fits. The second run also finds the
    // file of the first and has to replace it.
    DownloadOptions opts{.maxBytes = 300000, .progress = [&](int64_t got, int64_t total) {
                           seen.emplace_back(got, total);
                         }};
    auto r = Client().download(kBg, {.url = srv_.url(chunked ? "/bytes?n=300000&chunked" : "/bytes?n=300000")},
                               dest_, opts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto data = core::ReadFile(dest_);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, httpd::testing::RandomBytes(300000, 7));
    struct stat sb {};
    ASSERT_EQ(stat(dest_.c_str(), &sb), 0);
    // The mask drops the file type bits. Only the owner may read or write the result.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().first, 0);
    EXPECT_EQ(seen.back().first, 300000);
    // Progress starts with a call at 0, rises strictly and ends at the full size. The total is 0
    // when the server announced no length.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
    for (auto& [got, total] : seen) EXPECT_EQ(total, chunked ? 0 : 300000);
    EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"pkg.msu"});
  }
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  // The old content shows that a failed download leaves an existing destination as it was, not
  // just that no temporary file remains.
  testsupport::WriteFile(dest_, "old");
  struct Case {
    std::string path;
    const core::ErrorValue* want;
  };
  // The sizes are one byte over the limit, with and without an announced length. For the body that
  // breaks off no particular error is required, hence the null.
  const Case kCases[] = {
      {"/status?code=404", &ErrUnexpectedStatus},
      {"/bytes?n=300001", &ErrBodyTooLarge},
      {"/bytes?n=300001&chunked", &ErrBodyTooLarge},
      {"/short", nullptr},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.path);
    auto r = Client().download(kBg, {.url = srv_.url(k.path)}, dest_, {.maxBytes = 300000});
    ASSERT_FALSE(r);
    if (k.want != nullptr) {
      EXPECT_TRUE(r.error().is(*k.want)) << r.error().message();
    }
    EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"pkg.msu"});
    EXPECT_EQ(core::ReadFile(dest_).value_or(""), "old");
  }
  auto r = Client().download(kBg, {.url = srv_.url("/status?code=404")}, dest_);
  ASSERT_FALSE(r);
  // The typed error gives the caller the status as a number, so it need not be read out of the
  // message.
  const StatusError* se = r.error().as<StatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status, 404);
  EXPECT_EQ(se->statusText, "404 Not Found");
  EXPECT_EQ(r.error().message(),
            fmt::format("httpclient: GET http://127.0.0.1:{}: unexpected status 404 Not Found", srv_.port()));
}

TEST_F(DownloadTest, ACheckSeesEveryByteAndCanRefuseTheFile) {
  testsupport::WriteFile(dest_, "old");
  // The refusal comes first because it has to find "old" untouched; the accepted run then
  // overwrites it.
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    std::string seen;
    std::string checked;
    DownloadOptions opts{.observe = [&](std::string_view d) { seen.append(d); },
                         .check = [&](const std::string& part) -> core::Status {
                           checked = part;
                           // check runs after the last byte has been written but before the file
                           // takes its final name, so it reads the complete content under the
                           // temporary path. An error from it comes back unchanged and removes
                           // that file.
                           EXPECT_EQ(core::ReadFile(part).value_or(""), seen);
                           if (refuse) return core::Fail(core::Error("digest mismatch"));
                           return core::Ok();
                         }};
    auto r = Client().download(kBg, {.url = srv_.url("/bytes?n=300000&chunked")}, dest_, opts);
    EXPECT_EQ(seen, httpd::testing::RandomBytes(300000, 7));
    EXPECT_THAT(checked, ::testing::HasSubstr("pkg.msu.part-"));
    if (refuse) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "digest mismatch");
      EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"pkg.msu"});
      EXPECT_EQ(core::ReadFile(dest_).value_or(""), "old");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(core::ReadFile(dest_).value_or(""), seen);
    }
  }
}

TEST_F(DownloadTest, CancellationFromAnotherThreadRemovesThePartialFile) {
  auto [ctx, cancel] = core::Context::WithCancel(kBg);
  std::mutex mu;
  std::condition_variable cv;
  int64_t received = 0;
  // Declared after the mutex, the condition variable and the counter, so it is destroyed and
  // joined before them. The 60 s cap lets the thread end even if the body never gets that far.
  std::jthread canceller([&, cancel = cancel] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return received >= 256 * 1024; });
    // Released first, so that a progress call waiting for the mutex is not held up while the
    // cancellation runs.
    lk.unlock();
    cancel();
  });
  std::vector<std::string> midway;
  DownloadOptions opts{.progress = [&](int64_t got, int64_t) {
    std::lock_guard lk(mu);
    // True in just one call, the one that crosses 256 KiB, because received still holds the
    // previous count here. The listing is taken before the waiting thread can see the new count
    // and cancel.
    if (received < 256 * 1024 && got >= 256 * 1024) midway = FilesIn(dir_.path());
    received = got;
    cv.notify_all();
  }};
  auto r = Client().download(ctx, {.url = srv_.url("/endless")}, dest_, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled)) << r.error().message();
  // While it ran, the body went to a temporary file beside the destination.
  ASSERT_EQ(midway.size(), 1u);
  EXPECT_THAT(midway[0], StartsWith("pkg.msu.part-"));
  EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{});
}

TEST_F(HttpClientTest, ConcurrentExchangesShareOneClient) {
  Client c({.timeout = std::chrono::seconds(60)});
  std::atomic<int> ok{0};
  {
    // The inner block joins all threads before the count is read. The paths need 0 to 7 redirects,
    // all within the limit of ten, so a count below 8 points to exchanges disturbing each other.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto r = c.send(kBg, {.url = srv_.url(fmt::format("/hop/{}", i))}, kMiB);
        if (r && r->body == "done") ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace corvane::httpclient
