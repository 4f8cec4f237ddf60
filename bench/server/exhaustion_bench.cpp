// Connection exhaustion against the real corvane-server program: one client address
// (127.0.0.1) opens many TLS connections, each sending the header of a request with
// a body that never comes (half to sign-in, which reads its body, half to an upload
// route, which refuses at once), while another address (127.0.0.2) pings over a new
// TLS connection every 20 ms. Prints the ping latencies during the storm and while the
// silent bodies are held, and the server's peak descriptors and threads.
//
// Usage: bench_server_exhaustion [connections, default 10000] [hold seconds, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/attack.h"
#include "internal/core/files.h"
#include "internal/httpd/httpd.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

// Milliseconds for a new TLS connection and GET /api/v1/ping answered 200; -1 on failure.
double ping(SSL_CTX* ctx, uint16_t port) {
  auto t0 = Clock::now();
  TLSConn c;
  if (!handshake(ctx, c, "127.0.0.2", port)) return -1;
  std::string got = roundTrip(c, "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  std::vector<double> ms;
  int failures = 0;
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf("  ping %s: %zu answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what, ms.size(),
                failures, at(0.5), at(0.99), ms.empty() ? -1.0 : ms.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  int holdSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!prepareForConnections(static_cast<size_t>(count) + 100)) return 2;

  std::string root = corvane::core::MakeTempDir(fs::temp_directory_path().string(), "corvane-bench-").value();
  const auto port = static_cast<uint16_t>(corvane::testsupport::FreePort());
  ServerChild server(CORVANE_SERVER_BINARY, root, port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!server.waitUp(ctx, port, "127.0.0.2")) {
    std::fprintf(stderr, "bench: the server did not start; see %s\n", server.log().c_str());
    return 1;
  }
  std::string fdDir = "/proc/" + std::to_string(server.pid()) + "/fd";
  size_t baseFds = countDir(fdDir);

  std::atomic<int> phase{0};  // 0 storm, 1 hold, 2 done
  std::atomic<size_t> peakFds{0};
  std::atomic<long> peakThreads{0};
  std::thread sampler([&] {
    while (phase < 2) {
      peakFds = std::max(peakFds.load(), countDir(fdDir));
      peakThreads = std::max(peakThreads.load(), threadsOf(server.pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  Stats storm, hold;
  std::thread pinger([&] {
    while (phase < 2) {
      int p = phase;
      double ms = ping(ctx, port);
      Stats& s = p == 0 ? storm : hold;
      if (ms < 0) {
        ++s.failures;
      } else {
        s.ms.push_back(ms);
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // The storm: four attackers from 127.0.0.1, each with its share of connections.
  std::mutex mu;
  std::vector<std::unique_ptr<TLSConn>> held;
  std::atomic<int> handshakes{0}, refused{0};
  auto t0 = Clock::now();
  {
    std::vector<std::thread> attackers;
    for (int a = 0; a < 4; ++a) {
      attackers.emplace_back([&, a] {
        for (int i = a; i < count; i += 4) {
          auto c = std::make_unique<TLSConn>();
          if (!handshake(ctx, *c, "127.0.0.1", port)) {
            ++refused;
            continue;
          }
          ++handshakes;
          std::string req = i % 2 == 0 ? "POST /api/v1/auth HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                                       : "POST /api/v1/images HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/octet-stream\r\nContent-Length: 1000000000\r\n\r\n";
          (void)SSL_write(c->ssl, req.data(), static_cast<int>(req.size()));
          std::lock_guard lk(mu);
          held.push_back(std::move(c));
        }
      });
    }
    for (auto& t : attackers) t.join();
  }
  double stormSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  phase = 2;
  pinger.join();
  sampler.join();

  std::printf("%d silent-body connections from 127.0.0.1 in %.2f s: %d completed TLS, %d refused\n", count,
              stormSeconds, handshakes.load(), refused.load());
  storm.print("during the storm");
  hold.print("while held     ");
  std::printf("  server descriptors: %zu at rest, %zu at most; threads at most %ld\n", baseFds, peakFds.load(),
              peakThreads.load());
  held.clear();
  server.stop();
  SSL_CTX_free(ctx);
  fs::remove_all(root);
  return 0;
}
