// Downloads of one large file from this server and from nginx in the same run:
// HTTPS to 1 and to 50 clients, plain HTTP (sendfile) to 1 and to 50 clients, and
// the server's resident memory during the 50 plain downloads.
//
// Usage: bench_httpd_download [work-dir] [file-GiB] [bytes-per-TLS-client-MiB]
#include <cstdlib>
#include <cstring>

#include "bench/httpd/benchutil.h"

using namespace corvane;
using namespace corvane::bench;

// Serves one generated file from both servers, then drives each case through Download in
// alternating rounds and keeps the fastest batch of each side. The certificate has to be made
// before TLSConfig::FromFiles loads it, and the same certificate file is what curl is later told
// to accept. The exit status rests on the failures recorded in the kept batches.
int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/corvane-bench-httpd";
  // Whole GiB to bytes: the default 2 becomes 2147483648.
  int64_t size = (argc > 2 ? std::atoll(argv[2]) : 2) << 30;
  int64_t tlsEach = (argc > 3 ? std::atoll(argv[3]) : 512) << 20;
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/www").c_str(), 0755);
  std::string file = dir + "/www/big.bin";
  fmt::print("preparing {} bytes in {}\n", size, file);
  EnsureFile(file, size);
  MakeCert(dir);
  auto tls = httpd::TLSConfig::FromFiles(dir + "/cert.pem", dir + "/key.pem");
  if (!tls) {
    fmt::print("certificate: {}\n", tls.error().message());
    return 1;
  }

  uint16_t ourPlain = FreePort(), ourTLS = FreePort(), ngPlain = FreePort(), ngTLS = FreePort();
  auto handler = [file](httpd::ResponseWriter& w, httpd::Request& r) { httpd::ServeFile(w, r, file); };
  OurServer plain(handler, ourPlain, nullptr);
  // The pointer leads into tls, which is declared earlier in main and therefore destroyed after
  // this server.
  OurServer secure(handler, ourTLS, &*tls);
  Nginx nginx(dir + "/nginx", dir + "/www", ngPlain, ngTLS, dir);

  // The variable's value is the number of seconds to keep serving; text that is not a number gives
  // 0 and ends the run at once.
  if (std::getenv("BENCH_SERVE_ONLY")) {
    // For trying clients by hand against both servers.
    fmt::print("ours http {} https {}; nginx http {} https {}\n", ourPlain, ourTLS, ngPlain, ngTLS);
    // Redirected output is buffered, so without the flush the ports would show only after the
    // sleep.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("BENCH_SERVE_ONLY"))));
    return 0;
  }
  std::string ca = "--cacert " + dir + "/cert.pem";
  // Both ends of a byte range are included, hence the minus one: 512 MiB asks for 0-536870911,
  // exactly the tlsEach bytes given to Download as the expected size.
  std::string range = fmt::format("{} -r 0-{}", ca, tlsEach - 1);
  struct Case {
    std::string name;
    bool tls;
    int clients;
    std::string extra;
    int64_t each;
  };
  const Case cases[] = {
      {"HTTPS, 1 client, whole file", true, 1, ca, size},
      {fmt::format("HTTPS, 50 clients, {} MiB each", tlsEach >> 20), true, 50, range, tlsEach},
      {"HTTP (sendfile), 1 client, whole file", false, 1, "", size},
      {"HTTP (sendfile), 50 clients, whole file", false, 50, "", size},
  };
  bool allOk = true;
  for (const Case& c : cases) {
    std::string ours = fmt::format("{}://127.0.0.1:{}/big.bin", c.tls ? "https" : "http", c.tls ? ourTLS : ourPlain);
    std::string theirs = fmt::format("{}://127.0.0.1:{}/big.bin", c.tls ? "https" : "http", c.tls ? ngTLS : ngPlain);
    Batch bestOurs, bestNginx;
    int64_t peakRss = 0;
    // Alternating rounds, the best of each; short runs get more rounds.
    int rounds = c.clients == 1 ? 5 : 2;
    for (int round = 0; round < rounds; ++round) {
      {
        // The inner block ends the sampler before nginx's turn, so its peak covers this server's
        // download alone.
        RssSampler rss;
        Batch b = Download(ours, c.clients, c.extra, c.each);
        peakRss = std::max(peakRss, rss.peakKiB());
        // Round 0 is taken whatever its rate, so a first batch that moved nothing still replaces
        // the empty one and brings its failure count along.
        if (b.gbps() > bestOurs.gbps() || round == 0) bestOurs = b;
      }
      Batch n = Download(theirs, c.clients, c.extra, c.each);
      if (n.gbps() > bestNginx.gbps() || round == 0) bestNginx = n;
    }
    double ratio = bestOurs.gbps() / bestNginx.gbps();
    fmt::print("{:<44} ours {:6.2f} GB/s  nginx {:6.2f} GB/s  ratio {:.2f}x  (failures {}/{})  peak RSS {:.1f} MiB\n",
               c.name, bestOurs.gbps(), bestNginx.gbps(), ratio, bestOurs.failures, bestNginx.failures,
               static_cast<double>(peakRss) / 1024);
    if (bestOurs.failures || bestNginx.failures) allOk = false;
  }
  return allOk ? 0 : 1;
}
