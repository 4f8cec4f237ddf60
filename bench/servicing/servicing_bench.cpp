// Services one large image through the stand-in DISM (one cumulative update added,
// committed) into a real image store, and splits the wall time into the server's
// own work (the working copy, hashing the result, installing it as the next version)
// and the stand-in's (mount, add-package, commit). The server's bytes per second
// are compared with `openssl dgst -sha256` of the same serviced file.
//
// Usage: bench_servicing [size-MiB (2048)] [folder (/tmp)]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/fileutil/fileutil.h"
#include "internal/server/servicing/engine.h"
#include "internal/store/store.h"
#include "internal/platform/save.h"

using Clock = std::chrono::steady_clock;
namespace core = corvane::core;
namespace platform = corvane::platform;

static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

static bool run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 2048;
  std::string base = argc > 2 ? argv[2] : "/tmp";
  auto dir = core::MakeTempDir(base, "corvane-bench-servicing-");
  if (!dir) return 1;
  std::string src = *dir + "/tree/Windows/System32";
  if (!core::MkdirAll(src, 0755)) return 1;
  {
    // Incompressible bytes, so that the WIM holds the whole size.
    int fd = ::open((src + "/payload.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint64_t> buf((1 << 20) / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (long i = 0; i < mib; ++i) {
      for (auto& w : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      if (!core::WriteAll(fd, {reinterpret_cast<char*>(buf.data()), buf.size() * 8}, "payload")) return 1;
    }
    ::close(fd);
  }
  std::string wim = *dir + "/source.wim";
  if (!run("wimlib-imagex capture '" + *dir + "/tree' '" + wim + "' 'Windows 11 Pro' --compress=none >/dev/null") ||
      !run("wimlib-imagex info '" + wim +
           "' 1 --image-property WINDOWS/ARCH=9 --image-property WINDOWS/VERSION/MAJOR=10 "
           "--image-property WINDOWS/VERSION/MINOR=0 --image-property WINDOWS/VERSION/BUILD=22631 "
           "--image-property WINDOWS/VERSION/SPBUILD=2861 >/dev/null")) {
    return 1;
  }
  core::RemoveAll(*dir + "/tree");

  auto st = corvane::store::Open(*dir + "/store", "");
  if (!st) return 1;
  auto img = (*st)->CreateFromFileWithIDAndIntent("0123456789ab", "bench", "", "", "", "bench", "", wim);
  if (!img) {
    std::fprintf(stderr, "%s\n", img.error().message().c_str());
    return 1;
  }
  std::string imagePath = (*st)->ImageFilePath(img->ID).value();

  ::setenv("SystemRoot", (std::string(CORVANE_BENCH_SOURCE_DIR) + "/tests/fixtures/windows").c_str(), 1);
  ::setenv("CORVANE_DISM_STATE", (*dir + "/dism-state").c_str(), 1);
  platform::SaveFile(*dir + "/scenario.json", R"({"tick": 0})");
  ::setenv("CORVANE_DISM_SCENARIO", (*dir + "/scenario.json").c_str(), 1);
  std::string pkgs = *dir + "/packages";
  core::MkdirAll(pkgs, 0755);
  platform::SaveFile(pkgs + "/windows11.0-kb5034441-x64.msu", "corvane-package id=Package_for_RollupFix~31bf3856ad364e35~amd64~~22631.3007.1.1 "
                        "revision=3007\n");
  std::string work = *dir + "/work";
  core::MkdirAll(work, 0755);

  // When each step began, by its detail text.
  std::mutex mu;
  std::map<std::string, Clock::time_point> began;
  corvane::server::ServiceRequest req;
  req.imagePath = imagePath;
  req.workDir = work;
  req.packagesDir = pkgs;
  req.commit = [&](const std::string& f) { return (*st)->ReplacePayload(img->ID, f, {}); };
  req.progress = [&](std::string_view d, double) {
    std::lock_guard lk(mu);
    began.try_emplace(std::string(d), Clock::now());
  };
  // Three runs (each makes the next version); the best of each part counts, as for openssl.
  double copy = 1e9, hash = 1e9, commit = 1e9, standin = 1e9, whole = 1e9;
  corvane::server::ServiceResult r;
  for (int round = 0; round < 3; ++round) {
    began.clear();
    core::RemoveAll(*dir + "/dism-state");
    auto t0 = Clock::now();
    r = corvane::server::serviceImage(core::Context(), req);
    auto t1 = Clock::now();
    if (!r.status) {
      std::fprintf(stderr, "servicing failed: %s\n", r.status.error().message().c_str());
      return 1;
    }
    // The package is in the image now; a new one for the next round.
    platform::SaveFile(pkgs + "/windows11.0-kb5034441-x64.msu", "corvane-package id=Package_for_RollupFix~31bf3856ad364e35~amd64~~22631.3007.1." +
                              std::to_string(round + 2) + " revision=" + std::to_string(3008 + round) + "\n");
    core::RemoveAll(pkgs + "/windows-update-group");
    auto at = [&](const char* d) { return began.at(d); };
    copy = std::min(copy, seconds(at("mounting the image") - at("making a working copy of the image")));
    hash = std::min(hash, seconds(at("keeping the previous version for rollback") - at("checking the serviced image")));
    commit = std::min(commit, seconds(at("done") - at("keeping the previous version for rollback")));
    standin = std::min(standin, seconds(at("checking the serviced image") - at("mounting the image")));
    whole = std::min(whole, seconds(t1 - t0));
  }
  double server = copy + hash + commit;

  std::string serviced = (*st)->ImageFilePath(img->ID).value();
  double best_openssl = 1e9;
  std::string digest;
  for (int i = 0; i < 3; ++i) {
    auto a = Clock::now();
    FILE* p = popen(("openssl dgst -sha256 -r '" + serviced + "'").c_str(), "r");
    char out[128] = {};
    size_t n = std::fread(out, 1, 64, p);
    pclose(p);
    best_openssl = std::min(best_openssl, seconds(Clock::now() - a));
    digest.assign(out, n);
  }
  // The server hashed a working copy that was just cloned or written, mostly not in
  // the page cache; openssl again on the same file with its cached pages dropped.
  double cold_openssl = 1e9;
  for (int i = 0; i < 3; ++i) {
    int fd = ::open(serviced.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    auto a = Clock::now();
    FILE* p = popen(("openssl dgst -sha256 -r '" + serviced + "' >/dev/null").c_str(), "r");
    pclose(p);
    cold_openssl = std::min(cold_openssl, seconds(Clock::now() - a));
  }
  double bytes = static_cast<double>(r.outcome.SizeAfter);
  double plain = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto a = Clock::now();
    (void)corvane::fileutil::SHA256File(serviced);
    plain = std::min(plain, seconds(Clock::now() - a));
  }
  std::printf("image: %.0f MiB (%s)\n", bytes / (1 << 20), base.c_str());
  std::printf("whole run:       %.3f s (best of 3)\n", whole);
  std::printf("stand-in DISM:   %.3f s (mount, add-package, commit)\n", standin);
  std::printf("server:          %.3f s = copy %.3f + hash %.3f + commit %.3f  (%.0f MB/s)\n", server, copy, hash, commit,
              bytes / server / 1e6);
  std::printf("openssl dgst -sha256: %.3f s (%.0f MB/s); SHA256File alone %.3f s\n", best_openssl,
              bytes / best_openssl / 1e6, plain);
  std::printf("digest %s\n", digest == r.outcome.SHA256 ? "matches" : "DIFFERS");
  std::printf("openssl with the file's cached pages dropped: %.3f s (%.0f MB/s)\n", cold_openssl,
              bytes / cold_openssl / 1e6);
  std::printf("ratio (server / openssl speed): %.3f; against openssl uncached %.3f\n", best_openssl / server,
              cold_openssl / server);
  core::RemoveAll(*dir);
  return digest == r.outcome.SHA256 ? 0 : 1;
}
