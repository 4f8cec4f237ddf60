// An admin's GET /api/v1/whoami rate over HTTPS against the real Server, alone and
// while technician connections use their codes on the same server. Each technician
// connection sends one request every `pace` milliseconds on a kept-alive
// connection (0: back to back); the admin sends back to back.
//
// Usage: bench_server_whoami [technicians=50] [pace-ms=20] [seconds=5] [codes=1]
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/httpd/httpd.h"
#include "internal/server/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace corvane;

namespace {

// libcurl may deliver one body in several pieces, so this appends. Returning fewer bytes than were
// handed over would make libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One kept-alive HTTPS connection.
class Conn {
 public:
  explicit Conn(std::string base) : base_(std::move(base)), h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");  // keeps the session cookie
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    // The handle keeps the address of body_, so a Conn must stay where it was constructed for as
    // long as it sends requests.
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~Conn() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  void bearer(const std::string& code) {
    // libcurl copies the string into the list but not the list into the handle, so headers_ has to
    // live until the destructor.
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + code).c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  }
  // Returns the HTTP status, or 0 when the transfer itself failed, which callers comparing with
  // 200 or 201 count as a failure too. The body stays readable through body() until the next
  // request.
  long request(const std::string& path, const std::string* postBody = nullptr) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
    if (postBody) {
      // libcurl does not copy this data; the caller's string has to outlive the perform call
      // below.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, postBody->c_str());
    } else {
      // Options stick to the handle, so without this a GET following a POST would be sent as
      // another POST.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  const std::string& body() const { return body_; }

 private:
  std::string base_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

struct Rate {
  double perSecond = 0, meanMs = 0, maxMs = 0;
  long failures = 0;
};

// Sends requests one after another until the time is up. A request begun before the end is still
// completed, so the divisor is the time really taken, not `seconds`.
Rate adminRun(Conn& admin, double seconds) {
  long n = 0, failures = 0;
  double worst = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now = t0;
  while (now < end) {
    auto a = Clock::now();
    if (admin.request("/api/v1/whoami") != 200) ++failures;
    // One clock reading closes this request's latency and also decides whether the loop goes on.
    now = Clock::now();
    worst = std::max(worst, std::chrono::duration<double, std::milli>(now - a).count());
    ++n;
  }
  double took = std::chrono::duration<double>(now - t0).count();
  // For example, 10000 requests in 5 s give 2000 per second and a mean of 0.5 ms. Failed requests
  // are part of n.
  return {n / took, took * 1000 / n, worst, failures};
}

}  // namespace

int main(int argc, char** argv) {
  const int techs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int paceMs = argc > 2 ? std::atoi(argv[2]) : 20;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5;
  const int codes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string root = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-bench-whoami-").value();
  // The request log goes to a file, as a service run's does.
  if (auto st = core::log::UseRotatingFile(root); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 2;
  }
  auto srv = server::Server::New({root + "/data", "", "bench", "bench"});
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 2;
  }
  auto listener = httpd::Listen("127.0.0.1:0");
  if (!listener) return 2;
  // Port 0 above lets the system pick a free port. It is read here, before the listener is moved
  // into the serving thread.
  const std::string base = fmt::format("https://127.0.0.1:{}", listener->Port());
  httpd::Server https((*srv)->Handler());
  std::thread serving([&] { (void)https.ServeTLS(std::move(*listener), (*srv)->TLS()); });

  Conn admin(base);
  std::string setup = R"({"password":"benchmark password"})";
  // The session cookie from this reply stays in the admin's handle and goes out with the later
  // admin requests.
  if (admin.request("/api/v1/auth/setup", &setup) != 200) {
    std::fprintf(stderr, "setup failed: %s\n", admin.body().c_str());
    return 2;
  }
  std::vector<std::string> codeList;
  for (int i = 0; i < codes; ++i) {
    std::string body = fmt::format(R"({{"name":"Tech {}","no_expiration":true}})", i);
    if (admin.request("/api/v1/techs", &body) != 201) {
      std::fprintf(stderr, "code failed: %s\n", admin.body().c_str());
      return 2;
    }
    auto at = admin.body().find("\"code\":\"");
    // The search string is 8 characters long, so at + 8 is where the 17-character code begins.
    codeList.push_back(admin.body().substr(at + 8, 17));
  }

  (void)adminRun(admin, 0.5);  // warm-up
  Rate alone = adminRun(admin, seconds);

  // Declared before clients, so that the threads are joined before the variables they use are
  // destroyed.
  std::atomic<bool> stop = false;
  std::atomic<long> techRequests = 0, techFailures = 0;
  std::vector<std::jthread> clients;
  for (int i = 0; i < techs; ++i) {
    clients.emplace_back([&, i] {
      Conn c(base);
      // Codes are shared out in turn: with 3 codes, connection 4 uses code 1.
      c.bearer(codeList[static_cast<size_t>(i) % codeList.size()]);
      auto next = Clock::now();
      while (!stop) {
        if (c.request("/api/v1/whoami") != 200) ++techFailures;
        ++techRequests;
        if (paceMs > 0) {
          // The schedule advances by fixed steps, so a slow reply does not lower the rate for
          // good. At a pace of 20 ms, a reply taking 50 ms is followed by requests without a pause
          // until the schedule is caught up.
          next += std::chrono::milliseconds(paceMs);
          std::this_thread::sleep_until(next);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every connection up
  // Leaves the requests of the starting half second out of techRate; techFailures still covers the
  // whole run.
  long techBefore = techRequests;
  auto t0 = Clock::now();
  Rate loaded = adminRun(admin, seconds);
  double techRate = (techRequests - techBefore) / std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  // Destroying a jthread joins it. The loops watch the atomic `stop` and not the thread's own stop
  // token, so it must be set first or this would wait forever.
  clients.clear();

  std::printf("admin GET /api/v1/whoami alone:            %8.0f/s  mean %.3f ms  max %.1f ms  failures %ld\n",
              alone.perSecond, alone.meanMs, alone.maxMs, alone.failures);
  std::printf("with %d technician connections (%d codes, one request every %d ms each; %.0f technician requests/s, "
              "%ld failed):\n",
              techs, codes, paceMs, techRate, techFailures.load());
  std::printf("admin GET /api/v1/whoami:                  %8.0f/s  mean %.3f ms  max %.1f ms  failures %ld\n",
              loaded.perSecond, loaded.meanMs, loaded.maxMs, loaded.failures);
  // For example, 2000 per second alone and 1250 under load give 1.60.
  std::printf("ratio alone / loaded: %.2f (goal: at most 2)\n", alone.perSecond / loaded.perSecond);

  // Closing comes before the join, which waits for ServeTLS to return. The handler belongs to
  // *srv, so that is released only afterwards, and its data directory is deleted last.
  https.Close();
  serving.join();
  srv->reset();
  fs::remove_all(root);
  curl_global_cleanup();
  return 0;
}
