// Lists the summaries of the newest 500 boot reports, as the media status does, from a folder of
// reports of a given size: a fresh store (every file parsed) and a store that has
// listed once (unchanged files reused), against reading the same files whole with
// read(2). Then times a save made while a fresh store's listing runs.
// Usage: bench_bootreportstore_list [reports] [KiB-per-report] [folder]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "internal/bootreportstore/bootreportstore.h"
#include "internal/core/files.h"

using Clock = std::chrono::steady_clock;
using corvane::bootreportstore::BootReport;
using corvane::bootreportstore::Store;

static double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Resident memory of this process now, in MiB.
static double rssMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

static BootReport makeReport(int i, long kib) {
  BootReport r;
  r.SchemaVersion = 1;
  r.ID = "bench-report-" + std::to_string(100000 + i);
  r.SessionID = "20250314-081502-" + std::to_string(i);
  r.StartedAt = *corvane::core::Time::Parse("2025-03-14T08:15:02Z");
  r.CapturedAt = *corvane::core::Time::Parse("2025-03-14T08:15:41Z");
  r.Client = {"1.2.24", "windows", "amd64"};
  r.Machine.Model = "Latitude 5440";
  // Problem devices with their hardware IDs make up the bulk of a large report.
  while (static_cast<long>(corvane::core::json::Marshal(r, true).size()) < kib * 1024) {
    corvane::protocol::BootProblemDevice d;
    d.InstanceID = "PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20\\3&11583659&0&" + std::to_string(r.Problems.size());
    d.Description = "Network Controller";
    d.Status = "Error";
    d.ProblemCode = "CM_PROB_FAILED_INSTALL";
    d.HardwareIDs = {"PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20", "PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086"};
    d.CompatibleIDs = {"PCI\\VEN_8086&DEV_A0F0&REV_20", "PCI\\CC_028000"};
    r.Problems.push_back(d);
  }
  return r;
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500;
  long kib = argc > 2 ? std::atol(argv[2]) : 256;
  std::string base = argc > 3 ? argv[3] : "/tmp";
  auto root = corvane::core::MakeTempDir(base, "corvane-bench-bootreports-");
  if (!root) return 1;
  std::string dir = *root + "/bootreports";
  {
    Store writer(dir, nullptr);
    for (int i = 0; i < n; ++i) {
      if (!writer.Save(makeReport(i, kib))) return 1;
    }
  }

  double bestRead = 1e18, bestCold = 1e18, bestWarm = 1e18;
  size_t listed = 0;
  double rssBefore = 0, rssCached = 0;
  for (int round = 0; round < 5; ++round) {
    // Reference: read(2) of every report file, no parsing.
    auto t0 = Clock::now();
    std::vector<char> buf(1 << 16);
    for (int i = 0; i < n; ++i) {
      std::string p = dir + "/bench-report-" + std::to_string(100000 + i) + ".json";
      int fd = ::open(p.c_str(), O_RDONLY);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
    auto t1 = Clock::now();
    bestRead = std::min(bestRead, ms(t0, t1));

    Store store(dir, nullptr);
    ::malloc_trim(0);
    if (round == 0) rssBefore = rssMiB();
    t0 = Clock::now();
    auto cold = store.ListSummaries(500);
    t1 = Clock::now();
    auto warm = store.ListSummaries(500);
    auto t2 = Clock::now();
    if (!cold || !warm) return 1;
    listed = cold->size();
    cold->clear();
    cold->shrink_to_fit();
    warm->clear();
    warm->shrink_to_fit();
    // The listings' results are gone: what stays is the cache.
    ::malloc_trim(0);
    if (round == 0) rssCached = rssMiB();
    bestCold = std::min(bestCold, ms(t0, t1));
    bestWarm = std::min(bestWarm, ms(t1, t2));
  }

  // A save while a fresh store lists: it waits only for the folder scan.
  Store store(dir, nullptr, 0, 0);
  auto listing = std::async(std::launch::async, [&] { return store.ListSummaries(500); });
  auto t0 = Clock::now();
  auto saved = store.Save(makeReport(n, 4));
  auto t1 = Clock::now();
  auto t2 = Clock::now();
  bool listOk = listing.get().has_value();
  auto t3 = Clock::now();
  if (!saved || !listOk) return 1;

  (void)corvane::core::RemoveAll(*root);
  std::printf("reports: %d of %ld KiB, listed %zu\n", n, kib, listed);
  std::printf("read(2) of every file:   %8.1f ms\n", bestRead);
  std::printf("Summaries, fresh store: %8.1f ms  (%.1fx the plain read)\n", bestCold, bestCold / bestRead);
  std::printf("Summaries, listed once: %8.1f ms  (%.3fx the plain read, %.0fx faster than fresh)\n", bestWarm,
              bestWarm / bestRead, bestCold / bestWarm);
  std::printf("resident memory held by the cache: %.1f MiB (budget %lld MiB)\n", rssCached - rssBefore,
              static_cast<long long>(corvane::bootreportstore::kDefaultCacheBytes >> 20));
  std::printf("Save during a fresh listing: %7.1f ms (the listing went on %.1f ms more)\n", ms(t0, t1), ms(t2, t3));
  return 0;
}
