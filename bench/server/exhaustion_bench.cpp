// Connection exhaustion against the real corvane-server program: one client address
// (127.0.0.1) opens many TLS connections, each sending the header of a request with
// a body that never comes (half to sign-in, which reads its body, half to an upload
// route, which refuses at once), while another address (127.0.0.2) pings over a new
// TLS connection every 20 ms. Prints the ping latencies during the storm and while the
// silent bodies are held, and the server's peak descriptors and threads.
//
// Usage: bench_server_exhaustion [connections, default 10000] [hold seconds, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/files.h"
#include "internal/httpd/httpd.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int connectFrom(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct TLSConn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~TLSConn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

bool handshake(SSL_CTX* ctx, TLSConn& c, const char* from, uint16_t port) {
  c.fd = connectFrom(from, port);
  if (c.fd < 0) return false;
  c.ssl = SSL_new(ctx);
  SSL_set_fd(c.ssl, c.fd);
  ERR_clear_error();
  return SSL_connect(c.ssl) == 1;
}

// Milliseconds for a new TLS connection and GET /api/v1/ping answered 200; -1 on failure.
double ping(SSL_CTX* ctx, uint16_t port) {
  auto t0 = Clock::now();
  TLSConn c;
  if (!handshake(ctx, c, "127.0.0.2", port)) return -1;
  std::string req = "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (SSL_write(c.ssl, req.data(), static_cast<int>(req.size())) <= 0) return -1;
  std::string got;
  char buf[4096];
  for (;;) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

size_t countDir(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

long threadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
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
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(count) + 100) {
    std::fprintf(stderr, "bench: the descriptor limit %llu is too small for %d connections\n",
                 static_cast<unsigned long long>(rl.rlim_cur), count);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string root = corvane::core::MakeTempDir(fs::temp_directory_path().string(), "corvane-bench-").value();
  uint16_t port;
  {
    auto l = corvane::httpd::Listen("127.0.0.1:0");
    port = l->Port();
  }
  std::string log = root + "/server.log";
  pid_t server = ::fork();
  if (server == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::string addr = "127.0.0.1:" + std::to_string(port), data = root + "/data";
    ::execl(CORVANE_SERVER_BINARY, "corvane-server", "-data", data.c_str(), "-addr", addr.c_str(), "-no-discovery",
            nullptr);
    ::_exit(127);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = ping(ctx, port) >= 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "bench: the server did not start; see %s\n", log.c_str());
    ::kill(server, SIGKILL);
    return 1;
  }
  std::string fdDir = "/proc/" + std::to_string(server) + "/fd";
  size_t baseFds = countDir(fdDir);

  std::atomic<int> phase{0};  // 0 storm, 1 hold, 2 done
  std::atomic<size_t> peakFds{0};
  std::atomic<long> peakThreads{0};
  std::thread sampler([&] {
    while (phase < 2) {
      peakFds = std::max(peakFds.load(), countDir(fdDir));
      peakThreads = std::max(peakThreads.load(), threadsOf(server));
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
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  SSL_CTX_free(ctx);
  fs::remove_all(root);
  return 0;
}
