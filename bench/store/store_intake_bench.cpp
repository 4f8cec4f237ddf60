// Streams one file into a store as an image upload and hashes the same file with
// `openssl dgst -sha256`; prints both speeds, their ratio and the peak resident
// memory of this process. Usage: bench_store_intake [size-MiB] [folder]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/core/files.h"
#include "internal/store/store.h"

using Clock = std::chrono::steady_clock;

static double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

static long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 2048;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  std::string path = dir + "/corvane-bench-intake.bin";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(1 << 20);
    unsigned x = 12345;
    for (auto& c : buf) c = static_cast<char>(x = x * 1103515245 + 12345);
    for (long i = 0; i < mib; ++i) {
      buf[i % buf.size()] ^= 1;
      if (!corvane::core::WriteAll(fd, {buf.data(), buf.size()}, path)) return 1;
    }
    // Clean pages only: the source's dirty pages would otherwise count against the
    // intake's writes and throttle them.
    ::fsync(fd);
    ::close(fd);
  }
  auto root = corvane::core::MakeTempDir(dir, "corvane-bench-store-");
  if (!root) return 1;
  auto store = corvane::store::Open(*root, {});
  if (!store) return 1;
  long rssBefore = peakRSSKiB();

  double bytes = static_cast<double>(mib) * (1 << 20);
  double bestOurs = 1e9, bestOpenssl = 1e9, bestCat = 1e9;
  std::string digestOurs, digestOpenssl;
  for (int round = 0; round < 5; ++round) {
    int fd = ::open(path.c_str(), O_RDONLY);
    auto t0 = Clock::now();
    auto img = (*store)->CreateWithIntent("bench", "", "", "", "", "", corvane::store::SourceFromFd(fd));
    auto t1 = Clock::now();
    ::close(fd);
    if (!img) {
      std::fprintf(stderr, "intake: %s\n", img.error().message().c_str());
      return 1;
    }
    digestOurs = img->SHA256;
    bestOurs = std::min(bestOurs, seconds(t0, t1));
    (void)(*store)->Delete(img->ID);

    std::string cmd = "openssl dgst -sha256 -r " + path;
    t0 = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    char out[128] = {};
    size_t n = fread(out, 1, 64, p);
    pclose(p);
    t1 = Clock::now();
    digestOpenssl.assign(out, n);
    bestOpenssl = std::min(bestOpenssl, seconds(t0, t1));

    // The same bytes copied without hashing: what the disk and page cache allow.
    std::string copy = *root + "/copy.bin";
    cmd = "cat " + path + " > " + copy;
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    t1 = Clock::now();
    ::unlink(copy.c_str());
    bestCat = std::min(bestCat, seconds(t0, t1));
  }
  ::unlink(path.c_str());
  (void)corvane::core::RemoveAll(*root);
  std::printf("stream: %ld MiB\n", mib);
  std::printf("CreateWithIntent:     %.3f s  %.0f MB/s\n", bestOurs, bytes / bestOurs / 1e6);
  std::printf("openssl dgst -sha256: %.3f s  %.0f MB/s\n", bestOpenssl, bytes / bestOpenssl / 1e6);
  std::printf("cat (copy, no hash):  %.3f s  %.0f MB/s\n", bestCat, bytes / bestCat / 1e6);
  std::printf("digests %s\n", digestOurs == digestOpenssl ? "match" : "DIFFER");
  std::printf("ratio (intake / openssl speed): %.3f\n", bestOpenssl / bestOurs);
  std::printf("peak RSS: %.1f MiB (%.1f MiB before the first intake)\n", peakRSSKiB() / 1024.0, rssBefore / 1024.0);
  return digestOurs == digestOpenssl ? 0 : 1;
}
