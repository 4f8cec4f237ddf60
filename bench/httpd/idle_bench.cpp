// Holds 1,000 idle keep-alive connections: each makes a request, waits, and makes
// another on the same connection. Prints errors, threads and resident memory.
//
// Usage: bench_httpd_idle [connections] [idle-seconds]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "bench/httpd/benchutil.h"

using namespace corvane;
using namespace corvane::bench;

namespace {

// One request and its whole reply ("pong", 4 bytes).
bool roundTrip(int fd) {
  const std::string req = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[1024];
  // A reply may arrive in pieces, so the search runs over everything received so far. Looking for
  // the blank line together with the body keeps a head without its body from counting as complete.
  while (got.find("\r\n\r\npong") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds limit each wait for more bytes, not the whole reply.
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("HTTP/1.1 200 OK", 0) == 0;
}

// Counts the entries of the process's task directory, one per thread, leaving out the dot entries.
// Server and client share this process, so the main thread is in the count too.
size_t threads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
  rlimit rl;
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Both ends of every connection live in this process, so 1000 connections take about 2000
  // descriptors, more than a common soft limit allows.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  uint16_t port = FreePort();
  // Taken before the server exists, so the growth printed at the end includes the server itself as
  // well as its connections.
  int64_t rssBefore = RssKiB();
  // Every connection comes from one address: the cap on connections is lifted.
  httpd::ServerOptions opts;
  opts.maxConns = 0;
  OurServer srv([](httpd::ResponseWriter& w, httpd::Request&) { (void)w.Write("pong"); }, port, nullptr, opts);
  std::vector<int> fds;
  int errors = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0 || !roundTrip(fd)) {
      // A connection that fails here is closed and kept out of fds, so the second pass cannot
      // count it again.
      ++errors;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  double setup = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  // Read before the second requests, while the connections are still idle, so one that the server
  // dropped during the wait shows up as missing.
  size_t open = srv.server().ConnectionCount();
  int64_t rss = RssKiB();
  size_t thr = threads();
  int secondErrors = 0;
  for (int fd : fds) secondErrors += !roundTrip(fd);
  for (int fd : fds) ::close(fd);
  fmt::print(
      "{} connections opened in {:.2f} s ({} errors); after {} s idle: {} open on the server, {} threads, "
      "RSS {:.1f} MiB (+{:.1f} MiB); second request on each: {} errors\n",
      count, setup, errors, idleSeconds, open, thr, static_cast<double>(rss) / 1024,
      static_cast<double>(rss - rssBefore) / 1024, secondErrors);
  // With 1000 asked for and 3 dropped while idle, open is 997 and the run fails even before the
  // second requests' errors are considered.
  return errors + secondErrors == 0 && open == static_cast<size_t>(count) ? 0 : 1;
}
