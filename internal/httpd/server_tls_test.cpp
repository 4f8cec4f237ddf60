// The server over TLS: one certificate, handshakes as heads, handshake errors,
// large transfers, a key that does not fit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/core/timefmt.h"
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

// Each test gets a fresh directory and certificate. The server is started with `cert.tls`, and
// clients verify it against `cert.certFile`, so a fetch without that file has no reason to trust
// the server.
class TLSServer : public ::testing::Test {
 protected:
  // Must stay declared before `cert`, whose initializer writes into this directory: members are
  // initialized in declaration order.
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
  // No new connection: the client kept the one from the first fetch, so the second request needs
  // no handshake.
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
  // Two silent connections fill the head share, so the fetch below is a third head and gets in
  // only if one of them gives way.
  o.maxHeadConns = 2;
  TestServer s(hello(), o, &cert.tls);
  core::log::Capture logs;
  // Connected, and never a ClientHello.
  RawConn first(s.port(), "127.0.0.1", "127.0.0.2");
  // Waiting for the count here fixes the order of arrival: `first` is the older head when room is
  // needed, and the one expected to close.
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
  // Matches from the start of the line and stops before the port, which differs with each client.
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
  // One line may come at once and one more for each full second: a run of 1.2 seconds allows two.
  EXPECT_LE(got.size(), 1 + static_cast<size_t>(took));
  // With only two clients none would have gone unlogged, and the second line would have no count
  // to check.
  EXPECT_GT(sent, 2);
  // Searches from the end, since the error text before the count may hold parentheses too.
  size_t open = got[1].rfind(" (");
  ASSERT_NE(open, std::string::npos) << got[1];
  EXPECT_THAT(got[1].substr(open), ::testing::EndsWith(" more since the last report)"));
  // Skipping the two characters of " (" puts `stoi` at the digits, and it stops at the space after
  // them. The two logged clients plus the counted ones must equal all sent: 40 sent means "38
  // more".
  EXPECT_EQ(2 + std::stoi(got[1].substr(open + 2)), sent) << ::testing::PrintToString(got);
}

TEST_F(TLSServer, LargeDownloadAndUpload) {
  const std::string data = testing::RandomBytes(6 << 20, 3);
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Method() == "PUT") {
          // A failed read leaves `b` empty; testing it before the comparison turns that into
          // "different".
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
  // Compared inside `EXPECT_TRUE` so that a mismatch doesn't print megabytes of random bytes.
  EXPECT_TRUE(rep.body == data);
  auto up = Fetch(s.url("/"), {.method = "PUT", .body = data, .caFile = cert.certFile});
  EXPECT_EQ(up.body, "same");
}

TEST_F(TLSServer, RefusesAKeyOfAnotherCertificate) {
  testing::TempDir other;
  auto second = testing::MakeCert(other.path());
  // Both halves are well formed, so only a check of the key against the certificate can refuse the
  // pair.
  TLSConfig mixed{cert.tls.certPEM, second.tls.keyPEM};
  Server srv(hello());
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto st = srv.ServeTLS(std::move(*l), mixed);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("http: TLS"));
  Server srv2(hello());
  auto l2 = Listen("127.0.0.1:0");
  // Here neither half parses, so the refusal comes before any matching of key and certificate.
  auto st2 = srv2.ServeTLS(std::move(*l2), TLSConfig{"not a pem", "nor this"});
  EXPECT_FALSE(st2);
}

}  // namespace
}  // namespace corvane::httpd
