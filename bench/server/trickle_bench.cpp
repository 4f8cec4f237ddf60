// Trickling request heads against the real corvane-server program: from each of
// many loopback source addresses (127.0.0.2 on), a number of TLS connections send a
// request line and then one header line every 2 s, never ending the head; one the
// server closes is opened again at once. Meanwhile the admin asks GET
// /api/v1/whoami with a session cookie from 127.0.0.1 every 100 ms, and a boot
// client asks it with a technician code from the next free address every 500 ms,
// each on a new TLS connection. Prints how many of them succeeded and their
// latencies (a failure counts as 5 s), what the attackers saw, and the server's
// peak descriptors and threads.
//
// Usage: bench_server_trickle [addresses=32] [connections per address=60] [seconds=60] [server binary]
// (the binary defaults to the one built beside this benchmark; name another to
// compare builds).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/server/attack.h"
#include "internal/core/files.h"
#include "internal/httpd/httpd.h"
#include "tests/support/support.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

constexpr double kFailedMs = kProbeLimitMs;

// Milliseconds for a new TLS connection from `from` and `request` answered 200;
// -1 on failure.
double probe(SSL_CTX* ctx, uint16_t port, const char* from, const std::string& request) {
  auto t0 = Clock::now();
  TLSConn c;
  if (!handshake(ctx, c, from, port, static_cast<int>(kFailedMs / 1000))) return -1;
  if (roundTrip(c, request).rfind("HTTP/1.1 200", 0) != 0) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return ms < kFailedMs ? ms : -1;
}

// `count` connections from `from` that trickle their heads, a line every 2 s,
// until `stop`.
void trickle(SSL_CTX* ctx, uint16_t port, std::string from, int count, const std::atomic<bool>& stop,
             AttackCounts& n) {
  trickleConnections(ctx, "127.0.0.1", port, from, count, "GET /api/v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                     std::chrono::seconds(2), [](int i) { return fmt::format("X-Trickle-{}: {}\r\n", i, i); }, stop,
                     n);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv);
  const int addresses = args.number(0, 32);
  const int perAddress = args.number(1, 60);
  const int seconds = args.number(2, 60);
  if (!args.onlyKnown({})) return 2;
  if (addresses < 1 || addresses > 250) {
    std::fprintf(stderr, "bench: between 1 and 250 addresses\n");
    return 2;
  }
  if (!prepareForConnections(static_cast<size_t>(addresses * perAddress) + 200)) return 2;

  BenchServer server({.binary = args.word(3, CORVANE_SERVER_BINARY)});
  if (!server.up()) return 1;
  const auto access = signInWithCodes(server, "127.0.0.1", {"Boot client"});
  if (!access) return 1;
  SSL_CTX* ctx = server.ctx();
  const uint16_t port = server.port();
  const std::string& cookie = access->cookie;
  const std::string& code = access->codes[0].code;
  const std::string bootFrom = fmt::format("127.0.0.{}", 2 + addresses);

  std::atomic<bool> stopAttack{false};
  AttackCounts counts;
  std::vector<std::thread> attackers;
  for (int a = 0; a < addresses; ++a) {
    attackers.emplace_back(trickle, ctx, port, fmt::format("127.0.0.{}", 2 + a), perAddress, std::cref(stopAttack),
                           std::ref(counts));
  }
  // Every attacker's connections open once before the measurement starts.
  auto rampUntil = Clock::now() + 30s;
  while (counts.opened < addresses * perAddress && Clock::now() < rampUntil) std::this_thread::sleep_for(50ms);
  std::printf("%d addresses x %d trickling connections: all opened once after %ld opens\n", addresses, perAddress,
              counts.opened.load());

  PeakSampler peaks(server.child().pid());
  Probes admin, boot;
  long opensBefore = counts.opened, closedBefore = counts.closedByServer;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::seconds(seconds);
  std::thread adminProbe([&] {
    const std::string req = "GET /api/v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: "
                            "corvane_session=" + cookie + "\r\n\r\n";
    for (auto next = Clock::now(); Clock::now() < end; next += 100ms) {
      admin.add(probe(ctx, port, "127.0.0.1", req));
      std::this_thread::sleep_until(next + 100ms);
    }
  });
  std::thread bootProbe([&] {
    const std::string req = "GET /api/v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: "
                            "Bearer " + code + "\r\n\r\n";
    for (auto next = Clock::now(); Clock::now() < end; next += 500ms) {
      boot.add(probe(ctx, port, bootFrom.c_str(), req));
      std::this_thread::sleep_until(next + 500ms);
    }
  });
  adminProbe.join();
  bootProbe.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  long opens = counts.opened - opensBefore, closed = counts.closedByServer - closedBefore;
  peaks.stop();
  stopAttack = true;
  for (auto& t : attackers) t.join();

  std::printf("over %.1f s of trickling heads (%ld header lines sent; %.0f connections opened and %.0f closed by the "
              "server a second, %ld opens failed):\n",
              took, counts.pieces.load(), opens / took, closed / took, counts.failedOpens.load());
  admin.print("admin whoami from 127.0.0.1      ");
  boot.print(fmt::format("boot client whoami from {}", bootFrom).c_str());
  peaks.print();
  return 0;
}
