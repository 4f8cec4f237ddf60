// A package download into the update pool over HTTPS from nginx on loopback, with
// and without the check against a published SHA-256 digest, beside
// `openssl dgst -sha256` over the same file; with this process's peak resident
// memory during its own downloads.
//
// Usage: bench_pool_download [work-dir] [file-MiB]
#include <cstdlib>

#include "bench/httpd/benchutil.h"
#include "internal/server/updates/updatesets.h"

using namespace corvane;
using namespace corvane::bench;

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/corvane-bench-pool-download";
  // The argument counts MiB, and the shift by 20 turns it into bytes: the default 1024 becomes
  // 1073741824.
  int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/www").c_str(), 0755);
  EnsureFile(dir + "/www/big.msu", size);
  MakeCert(dir);
  uint16_t plain = FreePort(), tls = FreePort();
  Nginx nginx(dir + "/nginx", dir + "/www", plain, tls, dir);
  std::string url = fmt::format("https://127.0.0.1:{}/big.msu", tls);
  std::string out = dir + "/big.msu";

  // With -r openssl puts the hex digest first on the line, so the first 64 characters are the
  // SHA-256 without the file name.
  std::string digest = Run(fmt::format("openssl dgst -sha256 -r {}/www/big.msu", dir)).substr(0, 64);
  httpclient::Client client({.caFile = dir + "/cert.pem"});
  bool allOk = true;
  // Best speeds in GB/s, indexed by `checked`: 0 without a wanted digest, 1 with it.
  double best[2] = {0, 0};
  int64_t peakRss = 0;
  for (int round = 0; round < 3; ++round) {
    // The two kinds alternate within a round, so a slow spell of the machine does not fall on one
    // kind alone.
    for (int checked = 0; checked < 2; ++checked) {
      ::unlink(out.c_str());
      server::packageDigest want;
      if (checked) want.sha256 = digest;
      RssSampler rss;
      auto t0 = Clock::now();
      auto r = server::downloadToFile(core::Context(), client, url, out, {}, server::kPoolDownloadLimit, want);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      // The rounds go on after a failure, and the exit status becomes 1.
      if (!r) {
        fmt::print("download failed: {}\n", r.error().message());
        allOk = false;
      }
      // Decimal gigabytes: 1073741824 bytes in 0.5 s count as 2.15 GB/s.
      best[checked] = std::max(best[checked], static_cast<double>(size) / s / 1e9);
      peakRss = std::max(peakRss, rss.peakKiB());
    }
  }
  double bestOpenssl = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    Run(fmt::format("openssl dgst -sha256 {}/www/big.msu", dir));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    bestOpenssl = std::max(bestOpenssl, static_cast<double>(size) / s / 1e9);
  }
  // The ratio is checked over unchecked, so 1.50 against 2.00 GB/s prints 0.75x; the peak is held
  // in KiB and divided by 1024 for MiB.
  fmt::print("HTTPS {} MiB into the pool: unchecked {:5.2f} GB/s  checked {:5.2f} GB/s  ratio {:.2f}x  "
             "(openssl dgst -sha256 alone {:5.2f} GB/s)  peak RSS {:.1f} MiB\n",
             size >> 20, best[0], best[1], best[1] / best[0], bestOpenssl, static_cast<double>(peakRss) / 1024);
  ::unlink(out.c_str());
  return allOk ? 0 : 1;
}
