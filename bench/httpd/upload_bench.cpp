// A chunked upload of 1 GiB streamed to disk by this server and by nginx (WebDAV
// PUT) in the same run; prints throughput, the ratio and this server's peak memory.
//
// Usage: bench_httpd_upload [work-dir] [MiB]
#include <fcntl.h>

#include "bench/httpd/benchutil.h"

using namespace corvane;
using namespace corvane::bench;

// Pipes the same source file through curl to each server in turn and keeps the shortest time of
// two rounds. This server's handler ignores the request path and writes to ours.bin, while nginx
// stores its copy beside it in the same directory, so both write to the same place. The exit
// status compares the size of ours.bin with the source.
int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/corvane-bench-httpd";
  int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/up").c_str(), 0755);
  std::string src = dir + "/upload-src.bin";
  EnsureFile(src, size);
  MakeCert(dir);

  uint16_t ours = FreePort(), ngPlain = FreePort(), ngTLS = FreePort();
  std::string dest = dir + "/up/ours.bin";
  OurServer srv(
      [dest](httpd::ResponseWriter& w, httpd::Request& r) {
        // Truncating makes each round start from an empty file, so the size checked at the end is
        // that of the last upload, not a sum.
        int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string buf(65536, '\0');
        int64_t total = 0;
        for (;;) {
          auto n = r.Body().Read(buf);
          // A read error and the end of the body both leave the loop.
          if (!n || *n == 0) break;
          if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) break;
          total += static_cast<int64_t>(*n);
        }
        ::close(fd);
        w.WriteHeader(201);
        (void)w.Write(std::to_string(total));
      },
      ours, nullptr);
  Nginx nginx(dir + "/nginx-up", dir + "/up", ngPlain, ngTLS, dir, true);

  auto upload = [&](const std::string& url) {
    auto t0 = Clock::now();
    // Curl reads from a pipe and so cannot know the length in advance. The time covers starting
    // the shell pipeline and reading the source, equally for both servers. The doubled braces are
    // fmt's escape: curl receives single ones.
    std::string code = Run(fmt::format(
        "cat {} | curl -s --http1.1 -o /dev/null -w '%{{http_code}}' -H 'Transfer-Encoding: chunked' -T - '{}'", src,
        url));
    return std::pair{std::chrono::duration<double>(Clock::now() - t0).count(), code};
  };
  // Starting values in seconds, far longer than a real run, so the first round replaces them.
  double bestOurs = 1e9, bestNginx = 1e9;
  int64_t peak = 0;
  for (int round = 0; round < 2; ++round) {
    {
      RssSampler rss;
      auto [t, code] = upload(fmt::format("http://127.0.0.1:{}/up", ours));
      peak = std::max(peak, rss.peakKiB());
      if (code != "201") fmt::print("ours answered {}\n", code);
      bestOurs = std::min(bestOurs, t);
    }
    auto [t, code] = upload(fmt::format("http://127.0.0.1:{}/nginx.bin", ngPlain));
    // nginx answers 201 when the PUT creates the file and 204 when it replaces one, as in the
    // second round.
    if (code != "201" && code != "204") fmt::print("nginx answered {}\n", code);
    bestNginx = std::min(bestNginx, t);
  }
  struct stat st;
  ::stat(dest.c_str(), &st);
  // Decimal gigabytes: 1024 MiB in 0.5 s is 1073741824 / 0.5 / 1e9, about 2.15 GB/s.
  double gbOurs = static_cast<double>(size) / bestOurs / 1e9, gbNginx = static_cast<double>(size) / bestNginx / 1e9;
  fmt::print("chunked upload of {} MiB to disk: ours {:.2f} GB/s  nginx {:.2f} GB/s  ratio {:.2f}x  stored {} bytes  "
             "peak RSS {:.1f} MiB\n",
             size >> 20, gbOurs, gbNginx, gbOurs / gbNginx, static_cast<int64_t>(st.st_size),
             static_cast<double>(peak) / 1024);
  return st.st_size == size ? 0 : 1;
}
