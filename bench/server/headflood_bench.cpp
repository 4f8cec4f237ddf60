// A flood of slow request heads from many addresses, beside an admin
// in a browser and the console on the machine:
//
//   bench_server_headflood [connections] [seconds] [server binary] [--ipv6] [--pace-ms=MS]
//                          [--reconnect-ms=MS] [--from=N] [--split-ms=MS] [--check]
//
// The server (the real program) listens on every address (dual-stack) in a network
// namespace of its own; the clients live in another. The attackers hold
// `connections` (1,100 by default): each a TLS handshake, then a request head that
// never ends (a few bytes, then one byte of a header every --pace-ms, 3000 by
// default). A connection the server closes opens again at once from the next of
// the attackers' addresses: twice as many as connections, so that each holds one
// and opens again from a fresh one, or --from=N of them (--from=60 with 300
// connections: five heads from each address, each opened again the moment it
// gives way). --ipv6: the attackers, the admin and the other clients come over
// IPv6, each address in a /64 of its own (of a ULA prefix), else over IPv4.
//
// Beside them, for the whole run:
//   - the admin in a browser, from one address: up to six kept-alive connections
//     reused most recent first, as a browser does; every 250 ms a sign-in
//     (POST /api/v1/auth/login) and a GET /api/v1/whoami with the session, each on
//     its own thread. A connection the server closed is replaced by a new one; a
//     request on a reused connection that closed before any byte of its answer is
//     sent again once on a new connection (what browsers do); a failure after that
//     counts. Every --reconnect-ms (2000 by default; 0: never) it closes its idle
//     connections, as a browser does on a new page, so it opens new ones too;
//   - the console on the machine: a thread inside the server's namespace asks
//     GET / and GET /api/v1/whoami with the admin's session from 127.0.0.1 every
//     250 ms, each on a new connection;
//   - a boot client's deploy progress and a technician's image list every 250 ms,
//     each on a new connection (reported, not checked);
//   - with --split-ms: a remote admin on a slow link, from an address of its own,
//     signing in on a new connection each time, one try after another, its
//     request head in two pieces --split-ms apart (the first line and Host, then
//     the rest).
// --check: exit 1 unless the admin's sign-ins and whoamis (and with --split-ms,
// the slow admin's) succeed at least 99 % and the console on the machine 100 %.
#include <fcntl.h>
#include <sched.h>

#include "bench/server/attack.h"

using namespace corvane::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 8967;  // the server has its namespace to itself
constexpr int kLimitSeconds = 5;  // a request that takes longer fails

struct AddressPool {
  std::vector<std::string> all;
  std::atomic<size_t> next{0};
  std::string take() { return all[next++ % all.size()]; }
};

// `count` connections, each from an address of `pool` taken when it opens, that
// send the beginning of a head, then one byte of it every `pace`, until `stop`.
void slowHeads(const Target& t, AddressPool& pool, int count, std::chrono::milliseconds pace,
               const std::atomic<bool>& stop, AttackCounts& n) {
  trickleConnections(
      t.ctx, t.host.c_str(), t.port, [&pool] { return pool.take(); }, count,
      "GET /api/v1/whoami HTTP/1.1\r\nHost: kelm\r\nX-Wait: ", pace, [](int) { return std::string("a"); }, stop,
      n);
}

// One reply of a kept-alive connection: its head and body, or where it failed.
struct Reply {
  std::string text;
  bool anyByte = false;   // some of it came
  bool complete = false;  // all of it came
  bool keep = false;      // the connection may carry another request
};

// Reads one reply (Content-Length or chunked) off `c`.
Reply readReply(TLSConn& c) {
  Reply r;
  char buf[16384];
  size_t headEnd = std::string::npos;
  for (;;) {
    if (headEnd == std::string::npos) headEnd = r.text.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = r.text.substr(0, headEnd + 4);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      const bool close = lower.find("\r\nconnection: close") != std::string::npos;
      size_t cl = lower.find("\r\ncontent-length:");
      if (cl != std::string::npos) {
        size_t want = headEnd + 4 + std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
        if (r.text.size() >= want) {
          r.complete = true;
          r.keep = !close;
          return r;
        }
      } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        if (r.text.compare(r.text.size() - std::min<size_t>(r.text.size(), 5), 5, "0\r\n\r\n") == 0 &&
            r.text.size() >= headEnd + 9) {
          r.complete = true;
          r.keep = !close;
          return r;
        }
      } else if (r.text.starts_with("HTTP/1.1 204") || r.text.starts_with("HTTP/1.1 304")) {
        r.complete = true;
        r.keep = !close;
        return r;
      }
    }
    ERR_clear_error();
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) {
      // Without a length, the end of the stream ends the reply.
      r.complete = headEnd != std::string::npos && r.text.find("\r\ncontent-length:") == std::string::npos &&
                   r.text.find("\r\nContent-Length:") == std::string::npos &&
                   r.text.find("chunked") == std::string::npos;
      return r;
    }
    r.text.append(buf, static_cast<size_t>(n));
    r.anyByte = true;
  }
}

// The admin's browser: one address, up to six kept-alive connections.
class Browser {
 public:
  Browser(const Target& t, std::string from) : t_(t), from_(std::move(from)) {}
  ~Browser() {
    for (auto* c : idle_) delete c;
  }
  struct Counts {
    std::atomic<long> opened{0}, reused{0}, retried{0}, closedIdle{0};
    // Failures: cut after some of the answer; the handshake of a new connection
    // failed; a new connection closed or timed out before its answer was whole.
    std::atomic<long> cutReused{0}, handshakeFailed{0}, cutFresh{0};
  } counts;

  // Closes the idle connections, as a browser does with those unused a while, or
  // on a new page: the next requests open new ones.
  void dropIdle() {
    std::lock_guard lk(mu_);
    for (auto* c : idle_) delete c;
    idle_.clear();
  }

  // The reply to `req` (a keep-alive request); empty on failure.
  std::string fetch(const std::string& req) {
    std::unique_ptr<TLSConn> c = takeIdle();
    if (c) {
      ++counts.reused;
      Reply r = send(*c, req);
      if (r.complete) return finish(std::move(c), r);
      release();
      if (r.anyByte) {
        ++counts.cutReused;
        return {};
      }
      // Closed before any byte of the answer: once more on a new connection.
      ++counts.retried;
    }
    c = open();
    if (!c) {
      ++counts.handshakeFailed;
      return {};
    }
    Reply r = send(*c, req);
    if (r.complete) return finish(std::move(c), r);
    ++counts.cutFresh;
    release();
    return {};
  }

 private:
  std::unique_ptr<TLSConn> open() {
    {
      std::lock_guard lk(mu_);
      if (busy_ + idle_.size() >= 6) {
        // At six, a browser closes an idle one for the new one (or waits: none idle
        // here means every one is busy, and then it opens past the pool briefly).
        if (!idle_.empty()) {
          delete idle_.front();
          idle_.erase(idle_.begin());
        }
      }
      ++busy_;
    }
    auto c = std::make_unique<TLSConn>();
    ++counts.opened;
    if (!handshake(t_.ctx, *c, from_.c_str(), t_.port, kLimitSeconds, t_.host.c_str())) {
      std::lock_guard lk(mu_);
      --busy_;
      return nullptr;
    }
    return c;
  }
  // The most recently used idle connection that still looks open.
  std::unique_ptr<TLSConn> takeIdle() {
    std::lock_guard lk(mu_);
    while (!idle_.empty()) {
      std::unique_ptr<TLSConn> c(idle_.back());
      idle_.pop_back();
      // A browser notices a connection the server closed while idle (its end
      // of stream has come) and does not reuse it.
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        // Its end of stream or a close_notify came, or only session tickets: read
        // what came, and reuse it only if nothing but tickets did.
        ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
        char buf[4096];
        ERR_clear_error();
        int n = SSL_read(c->ssl, buf, sizeof buf);
        bool open = n <= 0 && SSL_get_error(c->ssl, n) == SSL_ERROR_WANT_READ;
        ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) & ~O_NONBLOCK);
        if (!open) {
          ++counts.closedIdle;
          continue;
        }
      }
      ++busy_;
      return c;
    }
    return nullptr;
  }
  Reply send(TLSConn& c, const std::string& req) {
    ERR_clear_error();
    if (SSL_write(c.ssl, req.data(), static_cast<int>(req.size())) <= 0) return {};
    return readReply(c);
  }
  void release() {
    std::lock_guard lk(mu_);
    --busy_;
  }
  std::string finish(std::unique_ptr<TLSConn> c, const Reply& r) {
    std::lock_guard lk(mu_);
    --busy_;
    if (r.keep && idle_.size() + busy_ < 6) idle_.push_back(c.release());
    return r.text;
  }

  const Target& t_;
  std::string from_;
  std::mutex mu_;
  std::vector<TLSConn*> idle_;  // least recently used first
  size_t busy_ = 0;
};

// Runs `probe` every `pace` until `end` on a thread of its own, adding what it
// measured (-1: failed) to `into`.
std::thread every(std::chrono::milliseconds pace, Clock::time_point end, Probes& into,
                  std::function<double()> probe, std::function<void()> first = {}) {
  return std::thread([=, &into] {
    if (first) first();
    for (auto next = Clock::now(); next < end; next += pace) {
      std::this_thread::sleep_until(next);
      into.add(probe());
    }
  });
}

double timed(const std::function<bool()>& f) {
  auto t0 = Clock::now();
  bool ok = f();
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

std::string keepAlive(const std::string& method, const std::string& path, const std::string& headers,
                      const std::string& body = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: kelm\r\n{}{}\r\n{}", method, path, headers,
                     body.empty() && method == "GET" ? "" : fmt::format("Content-Length: {}\r\n", body.size()), body);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const BenchArgs args(argc, argv);
  const int addresses = args.number(0, 1100);
  const int seconds = args.number(1, 30);
  const std::string binary = args.word(2, CORVANE_SERVER_BINARY);
  const bool v6 = args.has("ipv6");
  const int paceMs = std::atoi(args.option("pace-ms", "3000").c_str());
  const int reconnectMs = std::atoi(args.option("reconnect-ms", "2000").c_str());
  const int attackAddresses = std::atoi(args.option("from", std::to_string(2 * addresses)).c_str());
  const int splitMs = std::atoi(args.option("split-ms", "0").c_str());
  if (!args.onlyKnown({"ipv6", "pace-ms", "reconnect-ms", "from", "split-ms"})) return 2;
  if (addresses < 1 || addresses > 4000 || seconds < 1 || paceMs < 1 || reconnectMs < 0 || attackAddresses < 1 ||
      attackAddresses > 8000 || splitMs < 0) {
    std::fprintf(stderr,
                 "bench: between 1 and 4000 connections from 1 to 8000 addresses, at least one second and a pace "
                 "of 1 ms\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench: network namespaces need root\n");
    return 77;
  }
  if (!prepareForConnections(static_cast<size_t>(addresses) + 300)) return 2;

  // The clients' addresses sit behind the clients' end of the pair, routed through
  // it, so that the server's side keeps one neighbour entry.
  const int wideNet = 100 + ::getpid() % 100;
  corvane::testsupport::NetnsPair net(corvane::testsupport::NetnsPair::Options{
      .prefix = "cvhf", .ipA = fmt::format("10.{}.0.1", wideNet), .ipB = fmt::format("10.{}.0.2", wideNet)});
  if (!net.ok()) {
    std::fprintf(stderr, "bench: no network namespaces: %s\n", net.why().c_str());
    return 77;
  }
  const std::string v6net = fmt::format("fd4b:{:x}", wideNet);  // a ULA prefix
  const std::string serverHost = v6 ? v6net + "::1" : net.ipA;
  constexpr int kHonest = 8;
  std::vector<std::string> from;
  std::string batchB, batchA;
  if (v6) {
    batchA += fmt::format("addr add {}::1/64 dev {} nodad\n", v6net, net.ifA);
    batchB += fmt::format("addr add {}::2/64 dev {} nodad\n", v6net, net.ifB);
  }
  for (int i = 0; i < attackAddresses + kHonest; ++i) {
    if (v6) {
      from.push_back(fmt::format("{}:1:{:x}::1", v6net, i + 1));  // a /64 each
      batchB += fmt::format("addr add {}/128 dev {} nodad\n", from.back(), net.ifB);
    } else {
      from.push_back(fmt::format("10.{}.{}.{}", wideNet + 1, i / 250, 1 + i % 250));
      batchB += fmt::format("addr add {}/32 dev {}\n", from.back(), net.ifB);
    }
  }
  batchA += v6 ? fmt::format("route add {}:1::/48 via {}::2\n", v6net, v6net)
               : fmt::format("route add 10.{}.0.0/16 via {}\n", wideNet + 1, net.ipB);
  for (const auto& [ns, batch] : {std::pair{net.b, batchB}, std::pair{net.a, batchA}}) {
    if (auto r = corvane::testsupport::RunTool({"ip", "-n", ns, "-batch", "-"}, batch); r.status != 0) {
      std::fprintf(stderr, "bench: adding the clients' addresses and routes: %s\n", r.err.c_str());
      return 1;
    }
  }
  // This thread (and every one started later) lives in the clients' namespace; the
  // console's thread enters the server's.
  const int serverNs = ::open(("/var/run/netns/" + net.a).c_str(), O_RDONLY | O_CLOEXEC);
  int nsFd = ::open(("/var/run/netns/" + net.b).c_str(), O_RDONLY | O_CLOEXEC);
  if (serverNs < 0 || nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench: entering %s: %s\n", net.b.c_str(), std::strerror(errno));
    return 1;
  }
  ::close(nsFd);
  auto honest = [&](int i) { return from[static_cast<size_t>(attackAddresses + i)]; };
  const std::string bootFrom = honest(0), techFrom = honest(1), adminFrom = honest(2), slowFrom = honest(3);

  BenchServer server({.binary = binary,
                      .port = kPort,
                      .wrapper = net.inA(),
                      .listen = "",  // every address, IPv4 and IPv6
                      .host = serverHost,
                      .from = adminFrom});
  if (!server.up()) return 1;
  const Target& t = server.target();
  const auto access = signInWithCodes(server, adminFrom, {"Boot client"});
  if (!access) return 1;
  const std::string bearer = access->codes[0].bearer();
  const std::string session = access->session();
  const std::string password = "benchmark password";  // BenchServer's

  PeakSampler peaks(server.child().pid());
  AttackCounts counts;
  AddressPool pool;
  pool.all.assign(from.begin(), from.begin() + attackAddresses);
  std::atomic<bool> stopAttack{false};
  std::vector<std::thread> attackers;
  for (int done = 0; done < addresses; done += 25) {
    attackers.emplace_back([&, done] {
      slowHeads(t, pool, std::min(25, addresses - done), std::chrono::milliseconds(paceMs), stopAttack, counts);
    });
  }
  // The flood fills the head share before the measurement begins.
  corvane::testsupport::WaitFor([&] { return counts.opened.load() >= addresses; }, std::chrono::seconds(30));
  std::this_thread::sleep_for(2s);
  std::printf("headflood: %d slow heads (a byte every %d ms) from %d addresses over %s, each opened again at once "
              "from the next address; %d s\n",
              addresses, paceMs, attackAddresses, v6 ? "IPv6" : "IPv4", seconds);
  const long openedBefore = counts.opened, closedBefore = counts.closedByServer;

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  Probes signIn, whoami, consolePage, consoleWhoami, boot, techs, slowSignIn;
  Browser browser(t, adminFrom);
  std::mutex sessionMu;
  std::string browserSession = session;
  std::vector<std::thread> probes;
  probes.push_back(every(250ms, end, signIn, [&] {
    return timed([&] {
      std::string reply = browser.fetch(keepAlive("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                                                  fmt::format(R"({{"password":"{}"}})", password)));
      std::string s = success(reply) ? cookieOf(reply, "corvane_session") : "";
      if (s.empty()) return false;
      std::lock_guard lk(sessionMu);
      browserSession = sessionHeader(s);
      return true;
    });
  }));
  probes.push_back(every(250ms, end, whoami, [&] {
    return timed([&] {
      std::string s;
      {
        std::lock_guard lk(sessionMu);
        s = browserSession;
      }
      return success(browser.fetch(keepAlive("GET", "/api/v1/whoami", s)));
    });
  }));
  if (reconnectMs > 0) {
    probes.push_back(std::thread([&] {
      for (auto next = Clock::now() + std::chrono::milliseconds(reconnectMs); next < end;
           next += std::chrono::milliseconds(reconnectMs)) {
        std::this_thread::sleep_until(next);
        browser.dropIdle();
      }
    }));
  }
  // The console on the machine, from loopback inside the server's namespace.
  const Target local{t.ctx, "127.0.0.1", t.port};
  std::atomic<bool> inServerNs{false};
  auto enterServerNs = [&] {
    if (::setns(serverNs, CLONE_NEWNET) == 0) {
      inServerNs = true;
    } else {
      std::fprintf(stderr, "bench: entering %s: %s\n", net.a.c_str(), std::strerror(errno));
    }
  };
  probes.push_back(every(
      250ms, end, consolePage,
      [&] {
        return timed([&] { return inServerNs && success(ask(local, "127.0.0.1", request("GET", "/", ""), kLimitSeconds)); });
      },
      enterServerNs));
  probes.push_back(every(
      250ms, end, consoleWhoami,
      [&] {
        return timed([&] {
          return inServerNs && success(ask(local, "127.0.0.1", request("GET", "/api/v1/whoami", session), kLimitSeconds));
        });
      },
      enterServerNs));
  probes.push_back(every(250ms, end, boot, [&] {
    return timed([&] {
      return success(ask(t, bootFrom, deployProgress(bearer), kLimitSeconds));
    });
  }));
  probes.push_back(every(250ms, end, techs, [&] {
    return timed([&] { return success(ask(t, techFrom, request("GET", "/api/v1/images", bearer), kLimitSeconds)); });
  }));
  if (splitMs > 0) {
    probes.push_back(std::thread([&] {
      const std::string body = fmt::format(R"({{"password":"{}"}})", password);
      const std::string first = "POST /api/v1/auth/login HTTP/1.1\r\nHost: kelm\r\n";
      const std::string rest = fmt::format(
          "Content-Type: application/json\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      while (Clock::now() < end) {
        slowSignIn.add(timed([&] {
          TLSConn c;
          if (!handshake(t.ctx, c, slowFrom.c_str(), t.port, kLimitSeconds, t.host.c_str())) return false;
          if (SSL_write(c.ssl, first.data(), static_cast<int>(first.size())) <= 0) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(splitMs));
          std::string reply = roundTrip(c, rest);
          return success(reply) && !cookieOf(reply, "corvane_session").empty();
        }));
      }
    }));
  }
  for (auto& p : probes) p.join();
  const long openedDuring = counts.opened - openedBefore, closedDuring = counts.closedByServer - closedBefore;
  const size_t descriptorsAtEnd = peaks.descriptorsNow();
  stopAttack = true;
  for (auto& a : attackers) a.join();
  peaks.stop();
  ::close(serverNs);

  std::printf("  attackers: %ld opened during the measurement (%.0f a second), %ld closed by the server, "
              "%ld handshakes failed in all, %ld header bytes sent, %ld answered\n",
              openedDuring, static_cast<double>(openedDuring) / seconds, closedDuring, counts.failedOpens.load(),
              counts.pieces.load(), counts.answered.load());
  std::printf("  admin's browser from %s: %ld connections opened, %ld requests on reused ones, %ld sent again, "
              "%ld idle ones found closed; failed: %ld cut on a reused one, %ld handshakes, %ld cut or late on a "
              "new one\n",
              adminFrom.c_str(), browser.counts.opened.load(), browser.counts.reused.load(),
              browser.counts.retried.load(), browser.counts.closedIdle.load(), browser.counts.cutReused.load(),
              browser.counts.handshakeFailed.load(), browser.counts.cutFresh.load());
  signIn.print("admin sign-in (browser)          ");
  whoami.print("admin whoami (browser)           ");
  consolePage.print("console page from 127.0.0.1      ");
  consoleWhoami.print("console whoami from 127.0.0.1    ");
  boot.print(fmt::format("boot client deploy progress from {}", bootFrom));
  techs.print(fmt::format("technician image list from {}", techFrom));
  if (splitMs > 0) slowSignIn.print(fmt::format("admin sign-in in two pieces {} ms apart from {}", splitMs, slowFrom));
  peaks.print();
  std::printf("  server: %zu descriptors at the end of the measurement\n", descriptorsAtEnd);
  server.child().stop();
  printGiveWayLines(server.log(), "headflood");
  if (args.check) {
    if (!signIn.atLeast99() || !whoami.atLeast99() || (splitMs > 0 && !slowSignIn.atLeast99())) {
      std::fprintf(stderr, "bench: fewer than 99 %% of the admin's sign-ins or whoamis succeeded\n");
      return 1;
    }
    if (consolePage.failures > 0 || consoleWhoami.failures > 0 || consolePage.ms.empty()) {
      std::fprintf(stderr, "bench: a request of the console on the machine failed\n");
      return 1;
    }
  }
  return 0;
}
