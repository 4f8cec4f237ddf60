// The image library at 100, 1,000 and 10,000 images against the real
// corvane-server: GET /api/v1/images from 20 kept-alive HTTPS clients beside nginx
// serving the same bytes over TLS (rate, p50, p99), the server's resident memory
// around that run, and the time of one small upload at that size.
//
// Usage: bench_library [seconds per run (default 5)] [clients (default 20)] [sizes...]
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/httpd/benchutil.h"
#include "internal/core/files.h"

using namespace corvane;
using bench::Clock;

namespace {

size_t discard(char*, size_t size, size_t n, void* count) {
  *static_cast<int64_t*>(count) += static_cast<int64_t>(size * n);
  return size * n;
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

CURL* handle(const std::string& cookie) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  if (!cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
  return h;
}

struct LoadResult {
  double perSecond = 0, p50 = 0, p99 = 0;
  long failures = 0;
  int64_t bytesEach = 0;
};

// `clients` threads fetching `url` back to back for `seconds`.
LoadResult load(const std::string& url, const std::string& cookie, int clients, double seconds) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<long> failures = 0;
  std::atomic<int64_t> lastBytes = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < clients; ++i) {
      ts.emplace_back([&, i] {
        CURL* h = handle(cookie);
        int64_t got = 0;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
        while (Clock::now() < end) {
          got = 0;
          auto a = Clock::now();
          long code = 0;
          if (curl_easy_perform(h) != CURLE_OK) ++failures;
          curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
          if (code != 200) ++failures;
          lat[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          lastBytes = got;
        }
        curl_easy_cleanup(h);
      });
    }
  }
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  if (all.empty()) return r;
  r.perSecond = static_cast<double>(all.size()) / took;
  r.p50 = all[all.size() / 2];
  r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.failures = failures;
  r.bytesEach = lastBytes;
  return r;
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

std::string post(const std::string& url, const std::string& cookie, const std::string& body, long& code) {
  CURL* h = handle(cookie);
  std::string reply;
  curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  std::string headers;
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  code = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return headers + reply;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int64_t statusKiB(pid_t pid, const char* key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<int> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 10000};
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string dir = core::MakeTempDir("/tmp", "corvane-bench-library-").value();
  ::chmod(dir.c_str(), 0755);  // nginx's workers read the file
  bench::MakeCert(dir);
  const std::string web = dir + "/web";
  ::mkdir(web.c_str(), 0755);
  const uint16_t nplain = bench::FreePort(), ntls = bench::FreePort();
  bench::Nginx nginx(dir + "/nginx", web, nplain, ntls, dir);

  // A small real WIM for the uploads.
  bench::Run(fmt::format("mkdir -p {0}/src && echo bench > {0}/src/readme.txt && wimlib-imagex capture {0}/src "
                         "{0}/small.wim Bench >/dev/null",
                         dir));
  std::string wim = core::ReadFile(dir + "/small.wim").value();

  std::printf("GET /api/v1/images, %d clients for %.0f s each, HTTPS; nginx serves the same bytes over TLS\n", clients,
              seconds);
  std::printf("%7s %9s | %9s %8s %8s | %9s %8s %8s | %6s | %9s %9s %9s | %9s %9s\n", "images", "bytes", "ours/s",
              "p50 ms", "p99 ms", "nginx/s", "p50 ms", "p99 ms", "ratio", "RSS MiB", "after", "peak", "upload ms",
              "worst");
  for (int n : sizes) {
    const std::string data = fmt::format("{}/data-{}", dir, n);
    ::mkdir(data.c_str(), 0700);
    ::mkdir((data + "/store").c_str(), 0755);
    {
      std::ofstream f(data + "/store/catalog.json");
      f << catalogOf(n);
    }
    const uint16_t port = bench::FreePort();
    const std::string base = fmt::format("https://127.0.0.1:{}", port);
    pid_t srv = spawn({CORVANE_SERVER_BINARY, "-data", data, "-addr", fmt::format("127.0.0.1:{}", port),
                       "-no-discovery"},
                      data + "/server.log");
    for (int i = 0; i < 400; ++i) {
      long code = 0;
      CURL* h = handle("");
      curl_easy_setopt(h, CURLOPT_URL, (base + "/api/v1/ping").c_str());
      int64_t sink = 0;
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
      if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      curl_easy_cleanup(h);
      if (code == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    long code = 0;
    std::string setup = post(base + "/api/v1/auth/setup", "", R"({"password":"benchmark password"})", code);
    auto at = setup.find("corvane_session=");
    if (code != 200 || at == std::string::npos) {
      std::fprintf(stderr, "setup failed (%ld): %s\n", code, setup.c_str());
      return 2;
    }
    const std::string cookie = setup.substr(at, setup.find(';', at) - at);

    // The same bytes for nginx.
    {
      CURL* h = handle(cookie);
      std::string body;
      curl_easy_setopt(h, CURLOPT_URL, (base + "/api/v1/images").c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_perform(h);
      curl_easy_cleanup(h);
      std::ofstream f(web + "/images.json", std::ios::binary | std::ios::trunc);
      f << body;
      ::chmod((web + "/images.json").c_str(), 0644);
    }

    (void)load(base + "/api/v1/images", cookie, clients, 1);  // warm-up
    int64_t rssBefore = statusKiB(srv, "VmRSS:");
    LoadResult ours = load(base + "/api/v1/images", cookie, clients, seconds);
    int64_t rssAfter = statusKiB(srv, "VmRSS:");
    int64_t peak = statusKiB(srv, "VmHWM:");
    (void)load(fmt::format("https://127.0.0.1:{}/images.json", ntls), "", clients, 1);
    LoadResult ngx = load(fmt::format("https://127.0.0.1:{}/images.json", ntls), "", clients, seconds);

    // Small uploads, one after another.
    std::vector<double> ups;
    for (int i = 0; i < 10; ++i) {
      auto a = Clock::now();
      std::string reply = post(base + "/api/v1/images?name=small" + std::to_string(i), cookie, wim, code);
      ups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      if (code != 201) {
        std::fprintf(stderr, "upload failed (%ld): %s\n", code, reply.c_str());
        return 2;
      }
    }
    std::sort(ups.begin(), ups.end());
    ::kill(srv, SIGTERM);
    ::waitpid(srv, nullptr, 0);

    std::printf("%7d %9lld | %9.0f %8.1f %8.1f | %9.0f %8.1f %8.1f | %6.2f | %9.1f %9.1f %9.1f | %9.1f %9.1f\n", n,
                static_cast<long long>(ours.bytesEach), ours.perSecond, ours.p50, ours.p99, ngx.perSecond, ngx.p50,
                ngx.p99, ours.perSecond / ngx.perSecond, rssBefore / 1024.0, rssAfter / 1024.0, peak / 1024.0,
                ups[ups.size() / 2], ups.back());
    if (ours.failures || ngx.failures) std::printf("        failures: ours %ld, nginx %ld\n", ours.failures, ngx.failures);
    std::fflush(stdout);
  }
  std::printf("goals at 10,000 images: ratio >= 0.5, our p99 < 50 ms, memory flat, upload < 20 ms\n");
  (void)core::RemoveAll(dir);
  curl_global_cleanup();
  return 0;
}
