// Downloads of one large file from nginx on loopback, to a file, by
// httpclient::Client::download and by the curl program in the same run, over HTTP
// and HTTPS; with this process's peak resident memory during its own downloads.
//
// Usage: bench_httpclient_download [work-dir] [file-MiB]
#include <cstdlib>

#include "bench/httpd/benchutil.h"
#include "internal/httpclient/httpclient.h"

using namespace corvane;
using namespace corvane::bench;

// Prepares the file, the certificate and nginx, then for each scheme runs three rounds of our
// download followed by curl's, both writing to the same output path. A failed download doesn't
// stop the run, but it turns the exit status to 1.
int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/corvane-bench-httpclient";
  int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/www").c_str(), 0755);
  EnsureFile(dir + "/www/big.bin", size);
  // Has to come before nginx starts, because its configuration names cert.pem and key.pem in this
  // folder.
  MakeCert(dir);
  uint16_t plain = FreePort(), tls = FreePort();
  Nginx nginx(dir + "/nginx", dir + "/www", plain, tls, dir);
  std::string out = dir + "/out.bin";

  // The certificate is self-signed, so it serves as its own CA here; curl gets the same file
  // through --cacert.
  httpclient::Client client({.caFile = dir + "/cert.pem"});
  bool allOk = true;
  for (bool useTLS : {false, true}) {
    std::string url = fmt::format("{}://127.0.0.1:{}/big.bin", useTLS ? "https" : "http", useTLS ? tls : plain);
    double bestOurs = 0, bestCurl = 0;
    int64_t peakRss = 0;
    for (int round = 0; round < 3; ++round) {
      {
        // Lives only in this inner block, so sampling has stopped before curl starts.
        RssSampler rss;
        auto t0 = Clock::now();
        auto r = client.download(core::Context(), {.url = url}, out);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        struct stat st {};
        // Success needs the file on disk to have the full size, not just a result without an
        // error.
        if (!r || ::stat(out.c_str(), &st) != 0 || st.st_size != size) {
          fmt::print("our download failed: {}\n", r ? "wrong size" : r.error().message());
          allOk = false;
        }
        bestOurs = std::max(bestOurs, static_cast<double>(size) / s / 1e9);
        peakRss = std::max(peakRss, rss.peakKiB());
      }
      auto t0 = Clock::now();
      // The doubled braces come out of fmt as %{size_download}, so curl prints the number of bytes
      // it received, which is checked against the size below.
      std::string got = Run(fmt::format("curl -s --http1.1 --cacert {}/cert.pem -o {} -w '%{{size_download}}' '{}'",
                                        dir, out, url));
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (std::atoll(got.c_str()) != size) allOk = false;
      bestCurl = std::max(bestCurl, static_cast<double>(size) / s / 1e9);
    }
    // Rates are in units of 1e9 bytes per second while sizes are in MiB; a ratio above 1 means our
    // client was faster.
    fmt::print("{:<6} {} MiB to a file: ours {:5.2f} GB/s  curl {:5.2f} GB/s  ratio {:.2f}x  peak RSS {:.1f} MiB\n",
               useTLS ? "HTTPS" : "HTTP", size >> 20, bestOurs, bestCurl, bestOurs / bestCurl,
               static_cast<double>(peakRss) / 1024);
  }
  ::unlink(out.c_str());
  return allOk ? 0 : 1;
}
