/*
 * Sets up and measures HTTP transfers on loopback. A benchmark creates a data file and a
 * certificate, takes free ports, and starts nginx or the in-process server on them; both servers
 * run until their objects are destroyed. Load comes from curl processes started through the shell,
 * whose printed byte counts are the evidence of success, since their exit statuses are not looked
 * at. Memory is read from /proc, either once or by a sampling thread that keeps the highest value.
 */
#pragma once
// Shared pieces of the HTTP benchmarks: nginx on loopback, curl clients, the test
// file, resident memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/httpd/httpd.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// A plain TCP connection to 127.0.0.1:port; -1 when it fails.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns what the shell command wrote to standard output. The exit status is dropped, so a
// command that fails shows only in its output, often an empty string; the exception covers just a
// failed popen.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("popen " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Port 0 lets the kernel pick an unused port. The listener is local to this call, so the caller
// gets only the number and binds it again later.
inline uint16_t FreePort() {
  auto l = httpd::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  return l->Port();
}

// A file of `size` bytes of pseudo-random data, reused when it exists.
inline void EnsureFile(const std::string& path, int64_t size) {
  struct stat st;
  // Only the size is compared, so an existing file of the right length is kept whatever it
  // contains.
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return;
  std::string block(1 << 20, '\0');
  std::mt19937_64 g(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = g();
    std::memcpy(&block[i], &v, 8);
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    block[0] = static_cast<char>(done >> 20);  // no two blocks alike
    // The last write is cut to what remains: 2.5 MiB goes out as two full blocks and one of 524288
    // bytes.
    f.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - done)));
  }
}

inline void MakeCert(const std::string& dir) {
  Run(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem 2>/dev/null",
      dir));
}

// nginx from Debian, serving `root` on a plain and a TLS port of 127.0.0.1.
class Nginx {
 public:
  // Returns once nginx answers on the plain port, and throws if it doesn't. certDir must already
  // hold cert.pem and key.pem; dav adds support for PUT uploads.
  Nginx(const std::string& prefix, const std::string& root, uint16_t plainPort, uint16_t tlsPort,
        const std::string& certDir, bool dav = false) {
    ::mkdir(prefix.c_str(), 0755);
    std::string conf = prefix + "/nginx.conf";
    std::ofstream f(conf);
    // "daemon off" keeps the nginx master in the forked child, so pid_ is the process to signal
    // and wait for. Doubled braces are literal ones for fmt.
    f << fmt::format(R"(user root;
worker_processes auto;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  client_max_body_size 0;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1};
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {3}/cert.pem;
    ssl_certificate_key {3}/key.pem;
    root {4};
    {5}
  }}
}}
)",
                     prefix, plainPort, tlsPort, certDir, root, dav ? "dav_methods PUT; create_full_put_path on;" : "");
    // Flushes the configuration to disk before the child reads it.
    f.close();
    pid_ = ::fork();
    // execlp returns only on failure; _exit then ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once the port answers.
    for (int i = 0; i < 100; ++i) {
      // curl prints 000 when it got no HTTP response, so any real status, even 404, counts as
      // ready.
      if (Run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/", plainPort)) != "000")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached after 100 tries with 50 ms between them, at least 5 seconds.
    throw std::runtime_error("nginx did not start; see " + prefix + "/error.log");
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Batch {
  double seconds = 0;
  int64_t bytes = 0;
  int failures = 0;
  double gbps() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0; }
};

// Runs `clients` curl downloads at once; counts the bytes they report.
inline Batch Download(const std::string& url, int clients, const std::string& extra, int64_t expectEach) {
  // All curls are started before any output is read, so the transfers overlap. Reading them one
  // after another is fine, as each prints just a short number at its end.
  std::vector<FILE*> procs;
  auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    std::string cmd = fmt::format("curl -s --http1.1 -o /dev/null -w '%{{size_download}}' {} '{}'", extra, url);
    procs.push_back(::popen(cmd.c_str(), "r"));
  }
  Batch b;
  for (FILE* f : procs) {
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    int64_t got = std::atoll(std::string(buf, n).c_str());
    b.bytes += got;
    // A short transfer counts as a failure, yet its bytes stay in the total.
    if (got != expectEach) ++b.failures;
  }
  b.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return b;
}

// Pid 0 means this process. The number follows the six characters of "VmRSS:", and atoll skips the
// padding and stops at the unit: "VmRSS:   5120 kB" gives 5120. Without such a line the result is
// 0.
inline int64_t RssKiB(pid_t pid = 0) {
  std::ifstream f(pid ? fmt::format("/proc/{}/status", pid) : "/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Samples this process's resident memory while alive; keeps the peak.
class RssSampler {
 public:
  RssSampler() : t_([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int64_t r = RssKiB();
        int64_t p = peak_.load();
        // A failed exchange reloads p, so the loop ends as soon as the stored peak is at least r.
        while (r > p && !peak_.compare_exchange_weak(p, r)) {
        }
        // Peaks shorter than this interval can be missed, and destruction may wait this long for
        // the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }) {}
  int64_t peakKiB() const { return peak_.load(); }

 private:
  std::atomic<int64_t> peak_{0};
  // Declared after peak_ so that the thread starts once peak_ is initialised and is joined before
  // peak_ goes away.
  std::jthread t_;
};

// Our server on a listener, in a thread.
class OurServer {
 public:
  OurServer(httpd::Handler h, uint16_t port, const httpd::TLSConfig* tls, httpd::ServerOptions opts = {})
      : srv_(std::move(h), opts) {
    // Listening happens in the constructor, not in the thread, so a bind error reaches the caller
    // as an exception.
    auto l = httpd::Listen(fmt::format("127.0.0.1:{}", port));
    if (!l) throw std::runtime_error(l.error().message());
    // The thread gets its own copy, so the caller's TLSConfig needn't outlive the constructor. A
    // null tls means plain HTTP.
    httpd::TLSConfig cfg = tls ? *tls : httpd::TLSConfig{};
    bool useTLS = tls != nullptr;
    t_ = std::thread([this, l = std::move(*l), cfg, useTLS]() mutable {
      (void)(useTLS ? srv_.ServeTLS(std::move(l), cfg) : srv_.Serve(std::move(l)));
    });
  }
  ~OurServer() {
    // Close comes first because join waits for the serve call to return.
    srv_.Close();
    t_.join();
  }
  httpd::Server& server() { return srv_; }

 private:
  httpd::Server srv_;
  std::thread t_;
};

}  // namespace corvane::bench
