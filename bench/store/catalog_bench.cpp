// One small image into a store of 100, 1,000 and 10,000 images: the time of
// CreateWithIntent (the payload, its metadata and the catalog written again), and
// of encoding the list reply once after the change.
// Usage: bench_store_catalog [uploads per size (default 20)] [sizes...]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/store/store.h"

using Clock = std::chrono::steady_clock;
using namespace corvane;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// CPU time of this thread: on a busy machine the wall time also holds the waits for a core.
double cpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A catalog of `n` records shaped like real uploads and captures.
std::string catalogOf(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += fmt::format(
        R"({{"id":"{:012x}","name":"Windows 11 Pro 24H2 build {}","description":"Monthly image for the {} floor, with Office and the line-of-business apps","os_name":"Windows 11 Pro","category":"{}","size_bytes":{},"sha256":"{:064x}","created_at":"2026-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.5Z","created_by":"tech-{}","capture_intent":"deployment","architecture":"amd64"}})",
        0x100000000000ULL + static_cast<uint64_t>(i), 26100 + i, i % 7, i % 3 ? "Desktops" : "Laptops",
        5000000000LL + i, static_cast<uint64_t>(i) * 2654435761ULL, 1 + i % 12, 1 + i % 28, i % 24, i % 60,
        (i / 60) % 60, i % 40);
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 10000};
  const std::string dir = core::MakeTempDir("/tmp", "corvane-bench-catalog-").value();
  if (std::system(fmt::format("mkdir -p {0}/src && echo bench > {0}/src/readme.txt && wimlib-imagex capture "
                              "{0}/src {0}/small.wim Bench >/dev/null",
                              dir)
                      .c_str()) != 0) {
    return 2;
  }
  const std::string wim = core::ReadFile(dir + "/small.wim").value();
  std::printf("%7s | %12s %12s %12s | %12s | %10s\n", "images", "upload ms", "worst", "its CPU ms", "list ms",
              "list bytes");
  for (int n : sizes) {
    const std::string root = fmt::format("{}/store-{}", dir, n);
    (void)core::MkdirAll(root, 0755);
    {
      std::ofstream f(root + "/catalog.json");
      f << catalogOf(n);
    }
    auto st = store::Open(root, {});
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 2;
    }
    std::vector<double> times, lists, cpu;
    size_t bytes = 0;
    for (int i = 0; i < uploads; ++i) {
      auto t0 = Clock::now();
      double c0 = cpuMs();
      auto img = (*st)->CreateWithIntent("small", "", "", "", "admin", "", store::SourceFromString(wim));
      auto t1 = Clock::now();
      cpu.push_back(cpuMs() - c0);
      if (!img) {
        std::fprintf(stderr, "%s\n", img.error().message().c_str());
        return 2;
      }
      bytes = (*st)->ListJSON()->size();
      lists.push_back(ms(t1, Clock::now()));
      times.push_back(ms(t0, t1));
    }
    std::sort(times.begin(), times.end());
    std::sort(lists.begin(), lists.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%7d | %12.2f %12.2f %12.2f | %12.2f | %10zu\n", n, times[times.size() / 2], times.back(),
                cpu[cpu.size() / 2], lists[lists.size() / 2], bytes);
  }
  (void)core::RemoveAll(dir);
  return 0;
}
