// The server program as a whole: identity, headers, console files, command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "internal/version/version.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names are in lower case because they are looked up as exact keys in Reply::headers, and each
// value has to match to the character. A change to the server's policy strings has to be repeated
// here.
const char* const kSecurityHeaders[][2] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    {"content-security-policy",
     "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; img-src 'self' data:; "
     "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'"},
};

// The ASSERT leaves just this helper at the first missing header, so the calling test goes on
// after it. A wrong value is noted and the remaining headers are still compared; `what` tells in
// the failure text which reply was at fault.
void expectSecurityHeaders(const Reply& r, const std::string& what) {
  for (const auto& h : kSecurityHeaders) {
    auto it = r.headers.find(h[0]);
    ASSERT_NE(it, r.headers.end()) << what << ": missing " << h[0];
    EXPECT_EQ(it->second, h[1]) << what;
  }
}

// The SHA-256 fingerprint of the certificate the server presents, by openssl.
std::string servedFingerprint(int port) {
  // s_client prints the certificate as a PEM block among its session text. The x509 command below
  // picks that block out by itself, so the whole output can be passed on.
  auto conn = RunTool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                       "localhost"},
                      "");
  auto fp = RunTool({"openssl", "x509", "-noout", "-fingerprint", "-sha256"}, conn.out);
  // "sha256 Fingerprint=AB:CD:..." (the label's case varies between versions)
  auto eq = fp.out.find('=');
  // Without a "=" openssl gave no fingerprint, for example because the handshake failed. The empty
  // result then fails the caller's comparison instead of throwing here.
  if (eq == std::string::npos) return "";
  std::string v = fp.out.substr(eq + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

TEST(ServerHost, PingCarriesTheServedFingerprint) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  Reply r = Curl(s.url("/api/v1/ping"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  expectSecurityHeaders(r, "ping");
  // Taken from a real handshake and not from the server's log or files, so the body and the log
  // line are compared with what a client would see.
  std::string fp = servedFingerprint(s.port());
  // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons between them make 95 characters.
  // The ASSERT keeps an empty or cut fingerprint out of the comparisons below.
  ASSERT_EQ(fp.size(), 95u);
  // The body is compared whole, so the order of the fields and the final newline count as well.
  EXPECT_EQ(r.body, "{\"product\":\"corvane\",\"name\":\"test-kelm\",\"version\":\"" +
                        std::string(version::Current()) + "\",\"secured\":false,\"fingerprint\":\"" + fp + "\"}\n");
  // HEAD is answered by the same route, without a body.
  Reply head = Curl(s.url("/api/v1/ping"), {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.find("\"product\""), std::string::npos);
  // The log names the fingerprint and the store.
  EXPECT_NE(s.log().find("TLS fingerprint: " + fp), std::string::npos);
  // No store folder is passed to this server, so the expected path is the default one, "store"
  // inside the data folder.
  EXPECT_NE(s.log().find("image store: " + s.dataDir() + "/store"), std::string::npos);
}

TEST(ServerHost, RefusalsCarryTheSecurityHeaders) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  Reply r = Curl(s.url("/api/v1/whoami"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"technician access code or admin login required\"}\n");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  expectSecurityHeaders(r, "401");
  // whoami accepts a technician code or an admin login, this route an admin login alone. The two
  // error texts tell the two checks apart.
  Reply admin = Curl(s.url("/api/v1/techs"));
  EXPECT_EQ(admin.status, 401);
  EXPECT_EQ(admin.body, "{\"error\":\"admin login required\"}\n");
  expectSecurityHeaders(admin, "admin 401");
}

TEST(ServerHost, CertificateFilesAndFields) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  auto text = RunTool({"openssl", "x509", "-in", s.dataDir() + "/cert.pem", "-noout", "-text"});
  // These are openssl's own renderings, so blanks and punctuation count. The IPv6 loopback
  // address, for instance, is printed with its eight groups written out and not as ::1.
  EXPECT_NE(text.out.find("Subject: O = Corvane, CN = Corvane Kelm"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.out.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(text.out.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.out.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.out.find("IP Address:127.0.0.1"), std::string::npos);
  EXPECT_NE(text.out.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos);
  // The mask keeps the nine read, write and execute bits. Exactly owner read and write (0600) may
  // remain, so one bit for group or others fails the test.
  EXPECT_EQ(fs::status(s.dataDir() + "/key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string fp = servedFingerprint(s.port());
  // The first server has to be down before the second one opens the same data folder.
  s.stop();
  // A second start keeps the identity.
  ServerProcess again({}, s.dataDir());
  ASSERT_TRUE(again.started());
  // Both fingerprints come from handshakes, so equal values mean that the second start loaded the
  // stored certificate and did not make a new one.
  EXPECT_EQ(servedFingerprint(again.port()), fp);
}

TEST(ServerHost, ConsoleFilesCarryETagAndRevalidate) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  Reply r = Curl(s.url("/"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  std::string etag = r.headers["etag"];
  // The tag is built from the program version, and the double quotes are part of its value. It is
  // sent back unchanged in If-None-Match below.
  EXPECT_EQ(etag, "\"cvn-" + std::string(version::Current()) + "\"");
  expectSecurityHeaders(r, "index");
  EXPECT_NE(r.body.find("<title>Corvane \xe2\x80\x94 The Kelm</title>"), std::string::npos);
  Reply again = Curl(s.url("/"), {"-H", "If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  expectSecurityHeaders(again, "304");
  // A POST to the page is answered like a GET: the file server is the fallback route and serves
  // the page for this method too.
  Reply post = Curl(s.url("/"), {"-X", "POST"});
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("<title>"), std::string::npos);
  Reply js = Curl(s.url("/app.js"));
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  Reply svg = Curl(s.url("/assets/favicon.svg"));
  EXPECT_EQ(svg.headers["content-type"], "image/svg+xml");
}

TEST(ServerHost, UnregisteredPathsGetTheFileServers404) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  // These miss in different ways: a path that exists for another method, the same path with a
  // trailing slash, an unknown API path, a DELETE, and a file that does not exist. They must all
  // end in the same plain text reply, not in a JSON error.
  const Case cases[] = {
      {{"-X", "PUT"}, "/api/v1/ping"},
      {{}, "/api/v1/ping/"},
      {{}, "/api/v1/nothing-here"},
      {{"-X", "DELETE"}, "/api/v1/kelm-proof"},
      {{}, "/no-such-file.js"},
  };
  for (const auto& c : cases) {
    Reply r = Curl(s.url(c.path), c.args);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, "404 page not found\n") << c.path;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.path;
    // An error must carry no tag, or a client could later revalidate the 404 as if it were the
    // file.
    EXPECT_EQ(r.headers.count("etag"), 0u) << c.path;
    expectSecurityHeaders(r, c.path);
  }
}

TEST(ServerHost, WebDirFromEnvironment) {
  std::string web = TempDir("corvane-web-");
  { std::ofstream(web + "/index.html") << "from disk"; }
  // The blanks around the path are not part of the folder's name, so the page is found only if the
  // server trims the value. The block above has closed index.html by now, so its text is on disk.
  ServerProcess s({}, "", {{"CORVANE_WEB_DIR", "  " + web + " "}});
  ASSERT_TRUE(s.started());
  EXPECT_EQ(Curl(s.url("/")).body, "from disk");
  fs::remove_all(web);
}

TEST(ServerHost, RequestLogEscapesControlCharacters) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  // %0A decodes to a newline and %20 to a blank. Written raw, the path would begin a second line
  // in the log that reads like an entry of its own.
  Curl(s.url("/a%0Aforged%20line"));
  std::string log = s.log();
  // The expected text holds a backslash and the letter n, two characters, in place of the newline.
  // The next check makes sure that the raw newline is absent.
  EXPECT_NE(log.find(" GET /a\\nforged line"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
}

// Counts the entries in the process's /proc descriptor folder. The folder iterator throws when the
// process has gone, which fails the test instead of giving 0.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

TEST(ServerHost, SilentConnectionsAreBoundByTheShareOfHeads) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  size_t baseline = openDescriptors(s.pid());
  // Connections that never finish their TLS handshake, all from 127.0.0.1: more
  // than the share of connections in their handshake or head.
  constexpr int kSilent = 300, kHeads = 256;
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect returns once the kernel has completed the TCP handshake, so it can succeed before
    // the server has accepted the connection or counted it.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(fd);
  }
  // Those beyond the share are closed by the server at once, the oldest first.
  auto closedByServer = [&] {
    int n = 0;
    for (int fd : silent) {
      pollfd p{fd, POLLIN, 0};
      // With a timeout of 0, poll returns at once: 1 for a socket with something to report, 0 for
      // a quiet one. In TLS the client speaks first and these clients say nothing, so a report
      // here means that the server closed the connection.
      n += ::poll(&p, 1, 0) == 1;
    }
    return n;
  };
  // 300 connections less the share of 256 leaves at least 44 that must be closed. The closing
  // happens in the server's own time, hence the polling.
  EXPECT_TRUE(testsupport::WaitFor([&] { return closedByServer() >= kSilent - kHeads; }, std::chrono::seconds(8)))
      << closedByServer() << " closed";
  // Those pushed out are closed by their own threads, a moment later.
  EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors(s.pid()) <= baseline + kHeads; },
                                   std::chrono::seconds(8)))
      << openDescriptors(s.pid()) << " open, " << baseline << " before";
  // Another client is served all along.
  Reply other = Curl(s.url("/api/v1/ping"), {"--interface", "127.0.0.2", "--max-time", "5"});
  EXPECT_EQ(other.status, 200);
  for (int fd : silent) ::close(fd);
  // The server needs a moment to notice the closed sockets, so the first address is tried until it
  // is served again.
  EXPECT_TRUE(testsupport::WaitFor([&] { return Curl(s.url("/api/v1/ping"), {"--max-time", "5"}).status == 200; }));
}

TEST(ServerHost, ClientsBehindOneAddressWithKeptConnectionsAllGetIn) {
  const std::string work = TempDir("corvane-nat-");
  testsupport::SeedAdminPassword(work + "/data", "correct horse battery");
  {
    ServerProcess s({}, work + "/data");
    ASSERT_TRUE(s.started());
    const std::string jar = work + "/cookies";
    ASSERT_EQ(Curl(s.url("/api/v1/auth/login"), {"-c", jar, "--data", R"({"password":"correct horse battery"})"}).status,
              200);
    Reply t = Curl(s.url("/api/v1/techs"), {"-b", jar, "--data", R"({"name":"Boot clients","no_expiration":true})"});
    ASSERT_EQ(t.status, 201) << t.body;
    // The code issued for the technician is the bearer token, so the 100 clients need no cookie
    // and do not share the jar.
    const std::string bearer = "Authorization: Bearer " + str(ParseBody(t.body), "code");

    // 100 boot clients behind one address (a NAT), each polling on a kept
    // connection that is idle between its requests, until every one has had three
    // answers; a request that fails is tried again, as boot clients do. Places
    // are free, so no address is limited: none fails.
    constexpr int kClients = 100, kAsks = 3;
    // libcurl has to be initialised before threads use it, so this stands ahead of the first
    // client.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Atomic because the loop condition reads `satisfied` without the lock. The plain counters
    // below are touched under `mu` while the clients run.
    std::atomic<int> satisfied{0}, retries{0}, handshakeFailures{0};
    // Clients go in rounds: one answered waits, its kept connection idle, until
    // every client has had as many answers; a refused one tries again once another
    // client has been answered, or at once when no request is under way.
    std::mutex mu;
    std::condition_variable progress;
    std::vector<int> answered(kClients);
    int answers = 0, inFlight = 0;
    // Needs `mu` held, as it reads every client's count. It is called from a wait predicate, which
    // runs with the lock taken.
    auto fewest = [&] { return *std::min_element(answered.begin(), answered.end()); };
    std::vector<std::thread> clients;
    // This limit also bounds both waits, so a client that gets no answers ends in a failed count
    // and not in a test that hangs.
    const auto giveUp = std::chrono::steady_clock::now() + 90s;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // One handle for each thread, used again for each request: libcurl keeps the connection
        // with the handle. A new handle per request would open a new connection and test nothing
        // about kept ones.
        CURL* h = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
        const std::string url = s.url("/api/v1/whoami");
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_INTERFACE, "127.0.0.2");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        // libcurl's timeouts may otherwise use signals, which does not work in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // The plus sign turns the lambda into a plain function pointer, which a variadic call
        // needs. Returning n * m says that the data was consumed; a smaller number would make
        // libcurl abort the transfer.
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
        while (satisfied < kClients && std::chrono::steady_clock::now() < giveUp) {
          {
            std::lock_guard lk(mu);
            ++inFlight;
          }
          // Stays 0 when the transfer fails, so a broken connection takes the same retry path as a
          // refusal.
          long status = 0;
          CURLcode rc = curl_easy_perform(h);
          if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
          // Held to the end of the round. The waits below release it while they sleep, so the
          // counters and the notifications change together.
          std::unique_lock lk(mu);
          --inFlight;
          progress.notify_all();
          if (status != 200) {
            ++retries;
            if (rc == CURLE_SSL_CONNECT_ERROR) ++handshakeFailures;
            // Remembers the total so that the wait ends when it moves. The check for inFlight == 0
            // covers the case where nobody is left to be answered: without it, the refused clients
            // would all sleep until the time limit.
            const int seen = answers;
            progress.wait_until(lk, giveUp, [&] { return answers != seen || inFlight == 0 || satisfied == kClients; });
            continue;
          }
          // The equality counts a client once, at its third answer, even if it goes on to a
          // fourth.
          if (++answered[i] == kAsks) ++satisfied;
          ++answers;
          progress.notify_all();
          const int mine = answered[i];
          // After its first answer a client waits until fewest() is 1, after its second until it
          // is 2. That holds the connections open and idle together, up to 100 at a time.
          progress.wait_until(lk, giveUp, [&] { return fewest() >= mine || satisfied == kClients; });
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
      });
    }
    // Joining first makes it valid to read `answered` below without the lock.
    for (auto& c : clients) c.join();
    for (int i = 0; i < kClients; ++i) EXPECT_GE(answered[i], kAsks) << "client " << i;
    EXPECT_EQ(retries, 0) << handshakeFailures << " of them after a failed handshake";
    EXPECT_EQ(s.log().find("http: refused a "), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("http: pushed out a "), std::string::npos) << s.log();
  }
  // The inner block has ended, so the server is gone before its data folder is removed.
  fs::remove_all(work);
}

TEST(ServerHost, UnspecifiedIPv6AddressServesIPv4Too) {
  ServerProcess s({}, "", {}, false, {}, "[::]");
  ASSERT_TRUE(s.started());  // the harness waits on https://127.0.0.1:port
  EXPECT_EQ(Curl(s.url("/api/v1/ping")).status, 200);
  Reply v6 = Curl("https://[::1]:" + std::to_string(s.port()) + "/api/v1/ping");
  // Status 0 means that no reply came, as on a machine without an IPv6 loopback address; the IPv6
  // part is then passed over.
  if (v6.status != 0) {
    EXPECT_EQ(v6.status, 200);
  }
}

TEST(CommandLine, HelpAndFlagErrors) {
  std::string dir = TempDir("corvane-cli-");
  // Asking for help is a success, with exit code 0, yet the text goes to stderr and stdout stays
  // empty. The \xe2\x80\x94 below is a long dash in UTF-8.
  auto help = RunTool({ServerBinary(), "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.empty());
  EXPECT_TRUE(help.err.starts_with("corvane-server \xe2\x80\x94 the Corvane Kelm\n\n"));
  EXPECT_TRUE(help.err.ends_with("  -pxe-media <path>   exact extracted release bundle used with -enable-pxe\n"));
  EXPECT_EQ(RunTool({ServerBinary(), "--help"}).err, help.err);
  EXPECT_EQ(RunTool({ServerBinary(), "-h"}).err, help.err);

  // The data folder does not exist yet, so the check further down can show that a refused command
  // line creates nothing. Errors in the command line end with 2, a failed start with 1.
  auto bad = RunTool({ServerBinary(), "-data", dir + "/data", "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\n")) << bad.err;
  auto pxe = RunTool({ServerBinary(), "-data", dir + "/data", "-enable-pxe"});
  EXPECT_EQ(pxe.status, 2);
  EXPECT_EQ(pxe.err, "corvane-server: -enable-pxe and -pxe-media are only valid with the install command\n");
  EXPECT_FALSE(fs::exists(dir + "/data"));
  fs::remove_all(dir);
}

TEST(CommandLine, ServerThatCannotBeBuiltExits1) {
  std::string dir = TempDir("corvane-cli-");
  { std::ofstream(dir + "/data") << "a file, not a folder"; }
  // The data path is taken by a regular file, so the server cannot make its folder there. The
  // command line itself is valid, which is why the exit code is 1 and not 2.
  auto r = RunTool({ServerBinary(), "-data", dir + "/data", "-addr", "127.0.0.1:0", "-no-discovery"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("corvane-server: "), std::string::npos) << r.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::testing
