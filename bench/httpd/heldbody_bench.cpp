// Many request bodies that trickle, each read by a handler that waits for its
// next byte: what the waiting costs the server. The server runs in a child
// process; 256 connections (by default) each send a POST head that declares a
// large body and then one body byte every few seconds. Once every handler reads,
// prints the server process's CPU seconds (user and system, from /proc) and its
// threads' wake-ups (voluntary context switches) over the measured time.
//
// Usage: bench_httpd_heldbody [bodies=256] [seconds=20] [seconds between bytes=2]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <utility>

#include "bench/httpd/benchutil.h"

using namespace corvane;
using namespace corvane::bench;

namespace {

// What the server child tells the parent.
struct Shared {
  std::atomic<int> port{0};
  std::atomic<int> reading{0};  // handlers that have read their body's first byte
};

[[noreturn]] void serve(Shared* shared) {
  httpd::ServerOptions opts;
  opts.maxConns = 0;  // every body comes from one address
  opts.minBodyRate = 0;
  opts.bodyIdleTimeout = std::chrono::minutes(10);
  httpd::Server srv(
      [shared](httpd::ResponseWriter& w, httpd::Request& r) {
        r.MarkAuthenticated(httpd::Request::Credentials::technician);
        char buf[4096];
        bool first = true;
        for (;;) {
          auto n = r.Body().Read(buf);
          if (!n || *n == 0) break;
          if (std::exchange(first, false)) shared->reading.fetch_add(1);
        }
        w.WriteHeader(204);
      },
      opts);
  auto l = httpd::Listen("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "bench: %s\n", l.error().message().c_str());
    std::_Exit(1);
  }
  shared->port = l->Port();
  (void)srv.Serve(std::move(*l));
  std::_Exit(0);
}

// User and system time of process `pid`, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, the state first.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of every thread of `pid`: how often they slept and woke.
int64_t wakeUps(pid_t pid) {
  int64_t total = 0;
  std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int bodies = argc > 1 ? std::atoi(argv[1]) : 256;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int every = argc > 3 ? std::atoi(argv[3]) : 2;
  rlimit rl;
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  // Before any thread: the child serves, this process holds the bodies.
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* shared = new (mem) Shared;
  pid_t child = ::fork();
  if (child == 0) serve(shared);
  auto killChild = [&] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };
  for (auto until = Clock::now() + std::chrono::seconds(10); shared->port == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto port = static_cast<uint16_t>(shared->port.load());
  if (port == 0) {
    std::fprintf(stderr, "bench: the server did not start\n");
    killChild();
    return 1;
  }

  std::vector<int> fds;
  const std::string head = "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: 1000000\r\n\r\nx";
  for (int i = 0; i < bodies; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      std::fprintf(stderr, "bench: connection %d failed\n", i);
      killChild();
      return 1;
    }
    fds.push_back(fd);
  }
  for (auto until = Clock::now() + std::chrono::seconds(30); shared->reading < bodies && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (shared->reading < bodies) {
    std::fprintf(stderr, "bench: only %d of %d handlers read their body\n", shared->reading.load(), bodies);
    killChild();
    return 1;
  }

  // A byte on every connection each `every` seconds, spread over the interval.
  double cpu0 = cpuSeconds(child);
  int64_t wakes0 = wakeUps(child);
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::seconds(seconds);
  int sends = 0, failed = 0;
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(every)) / bodies;
  for (auto next = t0; next < end;) {
    for (int fd : fds) {
      next += gap;
      if (next >= end) break;
      std::this_thread::sleep_until(next);
      failed += ::send(fd, "x", 1, MSG_NOSIGNAL) != 1;
      ++sends;
    }
  }
  std::this_thread::sleep_until(end);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds(child) - cpu0;
  int64_t wakes = wakeUps(child) - wakes0;
  killChild();
  for (int fd : fds) ::close(fd);
  fmt::print(
      "{} bodies, a byte on each every {} s, over {:.1f} s ({} bytes sent, {} failed): server CPU {:.3f} s "
      "({:.1f} ms/s), {} wake-ups ({:.0f}/s)\n",
      bodies, every, took, sends, failed, cpu, 1000 * cpu / took, wakes, static_cast<double>(wakes) / took);
  return failed == 0 ? 0 : 1;
}
