// Network boot side by side with the reference servers, inside a network
// namespace pair made for the run (root needed):
//   - TFTP of a 1 MiB loader with blksize 1468: the service vs Debian's tftpd-hpa;
//   - 32 concurrent TFTP transfers of that loader from the service;
//   - boot.wim over boot HTTP vs nginx with sendfile, fetched by curl.
// Usage: bench_pxe [boot.wim MiB, default 256] [rounds, default 5]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "internal/core/files.h"
#include "internal/httpd/httpd.h"
#include "internal/pxe/testutil.h"

using namespace corvane;
using namespace corvane::pxe;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

namespace {

double secondsSince(BenchClock::time_point t) { return std::chrono::duration<double>(BenchClock::now() - t).count(); }

// A child program in the server namespace, ended by its id when the object goes.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::vector<std::string>& argv) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// One TFTP download with blksize 1468; returns the bytes received (0 on failure).
size_t tftpGet(testing::NetNS& ns, const IPv4& server, const std::string& name) {
  Socket s = ns.clientUDP(testing::NetNS::kClientIP, 0);
  auto rrq = testing::makeRRQ(name, "octet", {{"blksize", "1468"}});
  if (!sendTo(s.fd(), UDPAddr{server, 69}, rrq)) return 0;
  size_t total = 0;
  uint16_t expect = 1;
  for (;;) {
    auto d = testing::receive(s.fd(), 5000ms);
    if (!d || d->data.size() < 4) return 0;
    uint16_t op = static_cast<uint16_t>((d->data[0] << 8) | d->data[1]);
    uint16_t block = static_cast<uint16_t>((d->data[2] << 8) | d->data[3]);
    if (op == kTFTPOAck) {
      (void)sendTo(s.fd(), d->from, testing::makeAck(0));
      continue;
    }
    if (op != kTFTPData) return 0;
    if (block == expect) {
      total += d->data.size() - 4;
      ++expect;
    }
    (void)sendTo(s.fd(), d->from, testing::makeAck(block));
    if (block == static_cast<uint16_t>(expect - 1) && d->data.size() < 4 + 1468) return total;
  }
}

double bestOf(int rounds, const std::function<bool()>& fn) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t = BenchClock::now();
    if (!fn()) return -1;
    best = std::min(best, secondsSince(t));
  }
  return best;
}

double curlSeconds(testing::NetNS& ns, const std::string& url) {
  auto r = ns.runClient({"curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", url}, 300s);
  if (!r.status) return -1;
  return std::atof(r.output.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long wimMiB = argc > 1 ? std::atol(argv[1]) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  for (const char* tool : {"nginx", "in.tftpd", "curl"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("bench_pxe: skipped: %s is not installed (scripts/install-deps.sh test installs it)\n", tool);
      return 0;
    }
  }
  std::string why;
  auto ns = testing::NetNS::Create(why);
  if (!ns) {
    std::fprintf(stderr, "bench_pxe: cannot make network namespaces: %s\n", why.c_str());
    return 2;
  }
  ns->addServerAddress("10.0.0.6/24");
  const IPv4 ours{10, 0, 0, 5}, ref{10, 0, 0, 6};

  // A flat (legacy) media set: a 1 MiB loader and a large boot.wim.
  testing::TempDir media;
  ::chmod(media.path().c_str(), 0755);
  std::mt19937_64 rng(7);
  std::string loader = testing::peStub(0x8664, "bench loader");
  loader.resize(1 << 20);
  for (size_t i = 200; i < loader.size(); ++i) loader[i] = static_cast<char>(rng());
  testing::writeFile(media.join("ipxe.efi"), loader);
  testing::writeFile(media.join("undionly.kpxe"), loader);
  testing::writeFile(media.join("wimboot"), testing::peStub(0x8664, "wimboot"));
  testing::writeFile(media.join("bootmgfw.efi"), testing::peStub(0x8664, "bootmgr"));
  testing::writeFile(media.join("boot.sdi"), std::string(4096, 'S'));
  testing::writeFile(media.join("BCD"), std::string(4096, 'B'));
  {
    int fd = ::open(media.join("boot.wim").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string chunk(1 << 20, '\0');
    for (long i = 0; i < wimMiB; ++i) {
      for (auto& c : chunk) c = static_cast<char>(rng());
      if (!core::WriteAll(fd, chunk, "boot.wim")) return 1;
    }
    ::close(fd);
  }

  Service svc;
  auto st = svc.Start(Config{.BindIP = "10.0.0.5", .MediaDir = media.path()});
  if (!st) {
    std::fprintf(stderr, "bench_pxe: %s\n", st.error().message().c_str());
    return 1;
  }
  std::string conf = media.join("nginx.conf");
  testing::writeFile(conf, "daemon off; master_process off; worker_processes 1; pid " + media.join("nginx.pid") +
                               "; error_log stderr;\nevents {}\nhttp { sendfile on; tcp_nopush on; access_log off; "
                               "server { listen 10.0.0.6:8080; root " + media.path() + "; } }\n");
  Child tftpd({"ip", "netns", "exec", ns->serverNS(), "in.tftpd", "-L", "-u", "root", "-a", "10.0.0.6:69", "-B",
               "1468", "-s", media.path()});
  Child nginx({"ip", "netns", "exec", ns->serverNS(), "nginx", "-c", conf, "-p", media.path(), "-e", "stderr"});
  // The HTTP layer alone serving the same file, to tell its share from the service's.
  std::string wimPath = media.join("boot.wim");
  httpd::Server plain([&](httpd::ResponseWriter& w, httpd::Request& r) { httpd::ServeFile(w, r, wimPath); });
  auto plainLn = httpd::Listen("10.0.0.6:8081");
  if (!plainLn) return 1;
  std::thread plainThread([&] { (void)plain.Serve(std::move(*plainLn)); });
  std::this_thread::sleep_for(1s);

  const size_t want = loader.size();
  auto oursT = bestOf(rounds * 4, [&] { return tftpGet(*ns, ours, "ipxe.efi") == want; });
  auto refT = bestOf(rounds * 4, [&] { return tftpGet(*ns, ref, "ipxe.efi") == want; });
  std::printf("TFTP 1 MiB, blksize 1468 (best of %d):\n", rounds * 4);
  std::printf("  corvane pxe:  %.4f s  %.1f MB/s\n", oursT, want / oursT / 1e6);
  std::printf("  tftpd-hpa:    %.4f s  %.1f MB/s\n", refT, want / refT / 1e6);
  std::printf("  ratio (corvane speed / tftpd-hpa speed): %.2f\n", refT / oursT);

  std::atomic<int> ok{0};
  auto t = BenchClock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&] {
        if (tftpGet(*ns, ours, "undionly.kpxe") == want) ++ok;
      });
    }
    for (auto& th : threads) th.join();
  }
  double conc = secondsSince(t);
  std::printf("32 concurrent TFTP transfers of 1 MiB: %d of 32 complete in %.3f s (%.1f MB/s in all)\n", ok.load(),
              conc, 32.0 * want / conc / 1e6);

  double wimOurs = 1e9, wimRef = 1e9, wimPlain = 1e9;
  std::vector<double> allOurs, allRef;
  const std::string oursURL = "http://10.0.0.5:8969/boot/boot.wim", refURL = "http://10.0.0.6:8080/boot.wim";
  // One unmeasured fetch from each, then rounds in turn with the order swapped each
  // time, so neither server always runs first.
  (void)curlSeconds(*ns, oursURL);
  (void)curlSeconds(*ns, refURL);
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = curlSeconds(*ns, oursURL);
      b = curlSeconds(*ns, refURL);
    } else {
      b = curlSeconds(*ns, refURL);
      a = curlSeconds(*ns, oursURL);
    }
    double c = curlSeconds(*ns, "http://10.0.0.6:8081/boot.wim");
    wimPlain = std::min(wimPlain, c);
    if (a <= 0 || b <= 0 || c <= 0) {
      std::fprintf(stderr, "bench_pxe: HTTP download failed\n");
      return 1;
    }
    wimOurs = std::min(wimOurs, a);
    wimRef = std::min(wimRef, b);
    allOurs.push_back(a);
    allRef.push_back(b);
  }
  double bytes = static_cast<double>(wimMiB) * (1 << 20);
  std::printf("boot.wim %ld MiB over HTTP (curl, best of %d):\n", wimMiB, rounds);
  std::printf("  corvane boot HTTP: %.3f s  %.0f MB/s\n", wimOurs, bytes / wimOurs / 1e6);
  std::printf("  nginx sendfile:    %.3f s  %.0f MB/s\n", wimRef, bytes / wimRef / 1e6);
  std::printf("  httpd ServeFile alone: %.3f s  %.0f MB/s\n", wimPlain, bytes / wimPlain / 1e6);
  std::printf("  ratio (corvane speed / nginx speed): %.2f\n", wimRef / wimOurs);
  std::sort(allOurs.begin(), allOurs.end());
  std::sort(allRef.begin(), allRef.end());
  std::printf("  median ratio (median nginx time / median corvane time, %d rounds): %.2f\n", rounds,
              allRef[allRef.size() / 2] / allOurs[allOurs.size() / 2]);
  plain.Close();
  plainThread.join();
  svc.Stop();
  return ok.load() == 32 ? 0 : 1;
}
