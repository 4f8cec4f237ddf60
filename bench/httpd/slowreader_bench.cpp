// Honest slow readers against the server's reply pace at its real settings
// (ServerOptions' defaults), over plain HTTP (sendfile) and HTTPS at once:
//   pipelined  a request for a file and a ping on one connection, read at a
//              steady rate: the ping's reply waits behind the file's queued tail;
//   pause      readers that take part of a file larger than the sockets' buffers,
//              stop reading for a while just under the idle limit, then read on
//              as fast as they can;
//   steady     readers at the steady rate that pause as long in the middle and
//              go on at the rate: their kernel shows their reads only in steps;
// then the pauses again with every core kept busy by spinning children (each
// stops by itself after the run's time). Every reader must get its replies whole.
//
// Usage: bench_httpd_slowreader [work-dir] [file-MiB=4] [rate-KiB/s=16] [pause-s=59] [pausers=10] [--no-load]
// Exits 1 when a reader lost a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "bench/httpd/benchutil.h"

using namespace corvane;
using namespace corvane::bench;
using namespace std::chrono_literals;

namespace {

// A part of the reading: `bytes` (-1: the rest) at `rate` bytes a second (0: as
// fast as it can), after a pause of `pause`.
struct Phase {
  int64_t bytes = -1;
  int64_t rate = 0;
  Clock::duration pause{};
};

// Checks a stream of replies as it comes, without keeping it: each must be 200
// with the expected body.
class Replies {
 public:
  explicit Replies(std::vector<std::pair<std::string, std::string_view>> expected) : expected_(std::move(expected)) {}
  void feed(std::string_view in) {
    while (!in.empty() && wrong_.empty()) {
      if (next_ >= expected_.size()) {
        wrong_ = "bytes after the replies";
        return;
      }
      const auto& [path, body] = expected_[next_];
      if (!inBody_) {
        size_t before = head_.size();
        head_.append(in.substr(0, 4096));
        size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (head_.size() > 65536) wrong_ = path + ": no reply head";
          in.remove_prefix(std::min(in.size(), size_t(4096)));
          continue;
        }
        in.remove_prefix(end + 4 - before);
        head_.resize(end);
        size_t cl = head_.find("Content-Length: ");
        if (!head_.starts_with("HTTP/1.1 200 ") || cl == std::string::npos) {
          wrong_ = path + ": " + head_.substr(0, head_.find('\r'));
          return;
        }
        if (static_cast<size_t>(std::atoll(head_.c_str() + cl + 16)) != body.size()) {
          wrong_ = path + ": wrong Content-Length";
          return;
        }
        inBody_ = true;
        at_ = 0;
        head_.clear();
      }
      size_t n = std::min(in.size(), body.size() - at_);
      if (in.substr(0, n) != body.substr(at_, n)) wrong_ = path + ": wrong body";
      in.remove_prefix(n);
      at_ += n;
      if (at_ == body.size()) {
        inBody_ = false;
        ++next_;
      }
    }
  }
  // Empty when every reply came whole.
  std::string verdict() const {
    if (!wrong_.empty()) return wrong_;
    if (next_ < expected_.size()) {
      const auto& [path, body] = expected_[next_];
      return inBody_ ? fmt::format("{}: {} of {} body bytes", path, at_, body.size()) : path + ": no reply";
    }
    return "";
  }

 private:
  std::vector<std::pair<std::string, std::string_view>> expected_;
  size_t next_ = 0;
  bool inBody_ = false;
  size_t at_ = 0;
  std::string head_, wrong_;
};

struct Outcome {
  int64_t bytes = 0;
  double seconds = 0;
  std::string end;      // how the stream ended
  std::string verdict;  // empty: whole
};

class Reader {
 public:
  Reader(uint16_t port, SSL_CTX* tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A reader that the server cuts sees the end at once; the limit only stops a hang.
    timeval tv{600, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
    }
  }
  ~Reader() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }

  Outcome run(const std::string& requests, const std::vector<Phase>& phases, Replies& replies) {
    Outcome o;
    bool sent = ssl_ ? SSL_write(ssl_, requests.data(), static_cast<int>(requests.size())) > 0
                     : ::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL) > 0;
    if (!sent) {
      o.end = "could not send";
      return o;
    }
    auto t0 = Clock::now();
    char buf[16384];
    for (const Phase& p : phases) {
      std::this_thread::sleep_for(p.pause);
      auto start = Clock::now();
      int64_t done = 0;
      while (o.end.empty() && (p.bytes < 0 || done < p.bytes)) {
        size_t want = sizeof buf;
        if (p.rate > 0) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(done * 1000000 / p.rate));
          want = static_cast<size_t>(std::min<int64_t>(sizeof buf, std::max<int64_t>(1, p.rate / 8)));
        }
        if (p.bytes >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), p.bytes - done));
        ssize_t n = readSome(buf, want, o.end);
        if (n <= 0) break;
        replies.feed(std::string_view(buf, static_cast<size_t>(n)));
        done += n;
        o.bytes += n;
      }
      if (!o.end.empty()) break;
    }
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.verdict = replies.verdict();
    return o;
  }

 private:
  ssize_t readSome(char* buf, size_t want, std::string& end) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(want));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      end = e == SSL_ERROR_ZERO_RETURN ? "close_notify" : fmt::format("TLS error {} ({})", e, std::strerror(errno));
      ERR_clear_error();
      return 0;
    }
    ssize_t n = ::recv(fd_, buf, want, 0);
    if (n <= 0) end = n == 0 ? "end of stream" : std::strerror(errno);
    return n;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Children that spin on every core until stopped or `limit` has passed.
class BusyCores {
 public:
  explicit BusyCores(std::chrono::seconds limit) {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cores; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        ::alarm(static_cast<unsigned>(limit.count()));  // ends the child by itself
        volatile uint64_t spins = 0;
        for (;;) {
          spins = spins + 1;
        }
      }
      if (p > 0) pids_.push_back(p);
    }
  }
  ~BusyCores() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Job {
  std::string name;
  bool tls;
  std::string requests;
  std::vector<std::pair<std::string, std::string_view>> replies;  // path, body
  std::vector<Phase> phases;
  std::future<Outcome> result;
};

// Runs the jobs at once; prints each and returns how many lost a reply.
int runAll(std::vector<Job>& jobs, uint16_t plainPort, uint16_t tlsPort, SSL_CTX* client) {
  for (auto& j : jobs) {
    j.result = std::async(std::launch::async, [&j, plainPort, tlsPort, client] {
      Replies replies(j.replies);
      try {
        Reader r(j.tls ? tlsPort : plainPort, j.tls ? client : nullptr);
        return r.run(j.requests, j.phases, replies);
      } catch (const std::exception& e) {
        return Outcome{.end = e.what(), .verdict = "not connected"};
      }
    });
  }
  int lost = 0;
  for (auto& j : jobs) {
    Outcome o = j.result.get();
    if (!o.verdict.empty()) ++lost;
    fmt::print("  {:<52} {:>9} bytes in {:6.1f} s, {}: {}\n", j.name, o.bytes, o.seconds, o.end,
               o.verdict.empty() ? "whole" : o.verdict);
  }
  std::fflush(stdout);
  return lost;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool load = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-load") {
      load = false;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  auto arg = [&](size_t i, int64_t def) { return args.size() > i ? std::atoll(args[i].c_str()) : def; };
  std::string dir = args.size() > 0 ? args[0] : "/tmp/corvane-bench-slowreader";
  const int64_t size = arg(1, 4) << 20;
  const int64_t rate = arg(2, 16) * 1024;
  const auto pause = std::chrono::seconds(arg(3, 59));
  const int pausers = static_cast<int>(arg(4, 10));
  // Far more than loopback's socket buffers hold (4 MiB to send, 6 MiB to
  // receive), so that the server still waits on the reader when it pauses.
  const int64_t pauseSize = 32 << 20;
  ::signal(SIGPIPE, SIG_IGN);
  ::mkdir(dir.c_str(), 0755);
  auto load_file = [&](const std::string& name, int64_t n) {
    EnsureFile(dir + "/" + name, n);
    std::string data(static_cast<size_t>(n), '\0');
    std::ifstream f(dir + "/" + name, std::ios::binary);
    f.read(data.data(), static_cast<std::streamsize>(n));
    return data;
  };
  const std::string file = load_file("big.bin", size), big = load_file("pause.bin", pauseSize);
  MakeCert(dir);
  auto tls = httpd::TLSConfig::FromFiles(dir + "/cert.pem", dir + "/key.pem");
  if (!tls) {
    fmt::print("certificate: {}\n", tls.error().message());
    return 1;
  }
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());

  httpd::ServerOptions real;
  fmt::print("reply pace: writeIdleTimeout {} s, minWriteRate {} B/s\n",
             std::chrono::duration_cast<std::chrono::seconds>(real.writeIdleTimeout).count(), real.minWriteRate);
  uint16_t plainPort = FreePort(), tlsPort = FreePort();
  auto handler = [dir](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.Path() == "/ping") {
      (void)w.Write("pong");
      return;
    }
    httpd::ServeFile(w, r, dir + r.Path());
  };
  OurServer plain(handler, plainPort, nullptr, real);
  OurServer secure(handler, tlsPort, &*tls, real);

  const std::string pipelined =
      "GET /big.bin HTTP/1.1\r\nHost: bench\r\n\r\nGET /ping HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  const std::string one = "GET /pause.bin HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  const char* kinds[] = {"HTTP", "HTTPS"};
  auto pauses = [&](std::vector<Job>& jobs) {
    for (bool https : {false, true}) {
      for (int i = 0; i < pausers; ++i) {
        jobs.push_back(Job{.name = fmt::format("{} pause {} s after 8 MiB #{}", kinds[https], pause.count(), i + 1),
                           .tls = https,
                           .requests = one,
                           .replies = {{"/pause.bin", big}},
                           .phases = {{.bytes = 8 << 20}, {.pause = pause}}});
      }
      // Steady for half a minute on both sides of the pause.
      jobs.push_back(Job{.name = fmt::format("{} {} KiB/s, pause {} s, {} KiB/s", kinds[https], rate / 1024,
                                             pause.count(), rate / 1024),
                         .tls = https,
                         .requests = one,
                         .replies = {{"/pause.bin", big}},
                         .phases = {{.bytes = 30 * rate, .rate = rate},
                                    {.bytes = 30 * rate, .rate = rate, .pause = pause},
                                    {}}});
    }
  };

  int lost = 0;
  {
    fmt::print("pipelined {} MiB file and ping at {} KiB/s, beside the pauses:\n", size >> 20, rate / 1024);
    std::vector<Job> jobs;
    for (bool https : {false, true}) {
      jobs.push_back(Job{.name = fmt::format("{} file + ping at {} KiB/s", kinds[https], rate / 1024),
                         .tls = https,
                         .requests = pipelined,
                         .replies = {{"/big.bin", file}, {"/ping", "pong"}},
                         .phases = {{.rate = rate}}});
    }
    pauses(jobs);
    lost += runAll(jobs, plainPort, tlsPort, client);
  }
  if (load) {
    BusyCores busy(pause + 180s);
    fmt::print("the pauses with {} spinning children on the cores:\n", busy.count());
    std::vector<Job> jobs;
    pauses(jobs);
    lost += runAll(jobs, plainPort, tlsPort, client);
  }
  SSL_CTX_free(client);
  fmt::print("{}\n", lost == 0 ? "every reply came whole" : fmt::format("{} readers lost a reply", lost));
  return lost == 0 ? 0 : 1;
}
