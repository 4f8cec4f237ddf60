// Boot reports against the real corvane-server program over HTTPS on loopback:
//  1. For each hostile shape, `attackers` hostile 2 MiB boot reports at once from
//     127.0.0.1: the server's peak resident memory, its resident memory a second
//     after, and whether every one is refused with the text it should be.
//     Shapes: "objects" (a list of 698,850 empty objects), "bad-id" (the same
//     with an invalid id), "lt" (a model of 2 MiB of "<", written as \u003c),
//     "u2028" (a model of U+2028, written as \u2028), "lt-list" (collection
//     errors of "<"), "strings" (a list of 350,000 empty strings).
//  2. `held` boot reports held at 2 MiB - 1 byte of their 2 MiB, 128 by each
//     technician code (the most one code may hold), from 127.0.0.11-14 (the
//     per-address share): the server's resident memory while they are held, and
//     the time another technician's report takes to be stored beside them.
//  3. The report store filled to its 512 MiB with valid reports of about 2 MiB,
//     then the admin's GET /api/v1/boot-reports?limit=500 and GET
//     /api/v1/media-status: their time, reply size, the server's peak resident
//     memory while they ran and its resident memory after (fill-reports 0: skipped).
//  4. A server whose data folder lies on a tmpfs of its own (--volume=SIZE, 700m
//     unless given; root only; --volume=0 skips it): one technician code sends
//     `held` reports held at 2 MiB - 2 of their 2 MiB - 1 bytes; how many are held
//     and how many refused, then another technician's event, 4 MiB client log and
//     boot report beside them, and what a crash (SIGKILL) while they are held
//     leaves in the boot-report folder and on the volume.
//
// Usage: bench_bootreports_server [attackers=64] [fill-reports=340] [held=256] [--volume=700m] [shape...]
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/attack.h"
#include "internal/core/files.h"
#include "internal/httpd/httpd.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
size_t countOnly(char*, size_t size, size_t n, void* out) {
  *static_cast<size_t*>(out) += size * n;
  return size * n;
}

class Conn {
 public:
  Conn(std::string base, const char* from) : base_(std::move(base)), h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h_, CURLOPT_INTERFACE, from);
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");  // no 1 s wait for 100 Continue
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Conn() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  void bearer(const std::string& code) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + code).c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  }
  long request(const std::string& path, const std::string* postBody = nullptr, size_t* countBytes = nullptr) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
    if (countBytes) {
      curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, countOnly);
      curl_easy_setopt(h_, CURLOPT_WRITEDATA, countBytes);
    } else {
      curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    }
    if (postBody) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, postBody->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    } else {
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

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double statusMiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024;
  }
  return -1;
}
// Starts a new peak of resident memory.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string head(const std::string& id, const std::string& serial) {
  return R"({"schema_version":1,"id":")" + id + R"(","session_id":"20260101-100000-)" + serial +
         R"(","started_at":"2026-01-01T10:00:00Z","captured_at":"2026-01-01T10:00:30Z",)"
         R"("client":{"version":"1.2.24","goos":"windows","goarch":"amd64"},"machine":{"model":"Latitude 5440","serial":")" +
         serial + R"("},"media":{"identity_source":"manifest","identity_sha256":"a","architecture":"amd64"})";
}

// 2 MiB of the given shape, and the refusal it should get.
struct Hostile {
  std::string body, error;
};
Hostile hostile(const std::string& shape) {
  const size_t size = 2u << 20;
  const std::string tooLarge = "invalid boot report: encoded payload exceeds 2097152 bytes";
  Hostile h;
  if (shape == "objects" || shape == "bad-id") {
    h.body = head(shape == "objects" ? "hostile-report-0000001" : "bad.id", "H1") + R"(,"problem_devices":[{})";
    while (h.body.size() + 5 < size) h.body += ",{}";
    h.body += "]}";
    h.error = shape == "objects" ? tooLarge : "invalid boot report: id must be 16-64 ASCII letters, digits, dashes, or underscores";
  } else if (shape == "lt" || shape == "u2028") {
    std::string c = shape == "lt" ? "<" : "\xe2\x80\xa8";
    h.body = head("hostile-report-0000001", "H1") + R"(,"network":{"error":")";
    // Short of the limit as sent, so that only its written form is too large.
    while (h.body.size() + c.size() + 4096 < size) h.body += c;
    h.body += "\"}}";
    h.error = tooLarge;
  } else if (shape == "strings") {
    h.body = head("hostile-report-0000001", "H1") + R"(,"collection_errors":[)";
    for (int i = 0; i < 350000; ++i) h.body += i ? ",\"\"" : "\"\"";
    h.body += "]}";
    h.error = "";  // fits as written: what it gets is counted
  } else if (shape == "lt-list") {
    h.body = head("hostile-report-0000001", "H1") + R"(,"collection_errors":[")";
    while (h.body.size() + 4096 < size) h.body += std::string(64, '<') + "\",\"";
    h.body += "<\"]}";
    h.error = tooLarge;
  }
  return h;
}

// A valid report of `devices` problem devices with their hardware IDs.
std::string large(int i, int devices) {
  std::string body = head("fill-report-" + std::to_string(1000000 + i), "FILL-" + std::to_string(i)) +
                     R"(,"problem_devices":[)";
  for (int d = 0; d < devices; ++d) {
    if (d) body += ',';
    body += R"({"instance_id":"PCI\\VEN_8086 DEV_A0F0\\3 11583659 0 )" + std::to_string(d) +
            R"(","description":"Network Controller","status":"Error","problem_code":"CM_PROB_FAILED_INSTALL",)"
            R"("hardware_ids":["PCI\\VEN_8086 DEV_A0F0 SUBSYS_00748086 REV_20","PCI\\VEN_8086 DEV_A0F0"]})";
  }
  return body + "]}";
}

// Starts corvane-server on `data` at 127.0.0.1:port, its output into `log`.
pid_t launch(const std::string& data, uint16_t port, const std::string& log, const std::string& tmp = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    ::setenv("CORVANE_UPDATE_URL", "off", 1);
    if (!tmp.empty()) ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl(CORVANE_SERVER_BINARY, "corvane-server", "-data", data.c_str(), "-addr", addr.c_str(), "-no-discovery",
            nullptr);
    ::_exit(127);
  }
  return pid;
}

uint16_t freePort() { return static_cast<uint16_t>(corvane::testsupport::FreePort()); }

bool waitUp(Conn& c) {
  for (int i = 0; i < 600; ++i) {
    if (c.request("/api/v1/ping") == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A new technician code named `name`; "" when the server refused.
std::string newCode(Conn& admin, const std::string& name) {
  std::string body = R"({"name":")" + name + "\"}";
  if (admin.request("/api/v1/techs", &body) != 201) return "";
  std::string code = admin.body().substr(admin.body().find("\"code\":\"") + 8);
  return code.substr(0, code.find('"'));
}

double freeMiB(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.f_bavail) * st.f_frsize / 1048576.0;
}

// The status of a reply that has come on `c`; 0 for none yet (what the server
// sent after the handshake is no reply), -1 for a connection closed without one.
long replyStatus(corvane::bench::TLSConn& c, std::string* text = nullptr) {
  const int flags = ::fcntl(c.fd, F_GETFL);
  ::fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
  char buf[4096];
  int n = SSL_read(c.ssl, buf, sizeof buf);
  int err = n <= 0 ? SSL_get_error(c.ssl, n) : SSL_ERROR_NONE;
  ::fcntl(c.fd, F_SETFL, flags);
  if (n <= 0) return err == SSL_ERROR_WANT_READ ? 0 : -1;
  std::string got(buf, static_cast<size_t>(n));
  if (text) *text = got.substr(got.find("\r\n\r\n") == std::string::npos ? 0 : got.find("\r\n\r\n") + 4);
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atol(got.c_str() + 9) : -1;
}

// Held reports against a server whose data folder lies on a tmpfs of `size` of its
// own, and what a crash among them leaves on it.
void smallVolume(const std::string& root, const std::string& size, int held) {
  if (::geteuid() != 0) {
    std::printf("small volume: skipped (needs root for a tmpfs in a mount namespace)\n");
    return;
  }
  const std::string vol = root + "/vol";
  fs::create_directories(vol);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", vol.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
    std::printf("small volume: skipped (no tmpfs in a mount namespace: %s)\n", std::strerror(errno));
    return;
  }
  const std::string data = vol + "/data";
  const uint16_t port = freePort();
  const std::string log = root + "/small-volume.log";
  pid_t server = launch(data, port, log, vol);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  Conn admin(base, "127.0.0.2");
  std::string setup = R"({"password":"benchmark password"})";
  if (!waitUp(admin) || admin.request("/api/v1/auth/setup", &setup) != 200) {
    std::fprintf(stderr, "bench: the small-volume server did not start; see %s\n", log.c_str());
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ::umount2(vol.c_str(), MNT_DETACH);
    return;
  }
  const std::string holder = newCode(admin, "Holder"), other = newCode(admin, "Other");
  std::printf("small volume of %s: %.1f MiB free at the start\n", size.c_str(), freeMiB(vol));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const size_t length = (2u << 20) - 1;
  const std::string body = large(0, 9000).substr(0, length - 1);
  const std::string reqHead = "POST /api/v1/boot-reports HTTP/1.1\r\nHost: kelm\r\nAuthorization: Bearer " + holder +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                              "\r\n\r\n";
  std::vector<std::unique_ptr<corvane::bench::TLSConn>> conns;
  auto t0 = Clock::now();
  for (int i = 0; i < held; ++i) {
    const std::string from = "127.0.0." + std::to_string(11 + i / 64);
    auto c = std::make_unique<corvane::bench::TLSConn>();
    if (!corvane::bench::handshake(ctx, *c, from.c_str(), port, 10)) continue;
    std::string all = reqHead + body;
    size_t off = 0;
    while (off < all.size()) {
      size_t n = 0;
      if (SSL_write_ex(c->ssl, all.data() + off, all.size() - off, &n) != 1) break;
      off += n;
    }
    conns.push_back(std::move(c));
  }
  const double sendTook = std::chrono::duration<double>(Clock::now() - t0).count();
  // Settled once the volume's free space stops moving.
  double last = -1;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    double now = freeMiB(vol);
    if (now == last && i >= 5) break;
    last = now;
  }
  int heldNow = 0, refused = 0, others = 0;
  std::string refusal;
  for (auto& c : conns) {
    std::string text;
    long st = replyStatus(*c, &text);
    if (st == 0) {
      ++heldNow;
    } else if (st == 507) {
      ++refused;
      if (refusal.empty()) refusal = text;
    } else {
      ++others;
    }
  }
  std::printf("%d boot reports held at %zu of %zu bytes by one technician code, sent in %.1f s: %d held, %d refused "
              "(507), %d other; %.1f MiB free while held; server resident %.1f MiB\n  refusal: %s",
              held, length - 1, length, sendTook, heldNow, refused,
              others, freeMiB(vol), statusMiB(server, "VmRSS:"), refusal.empty() ? "none\n" : refusal.c_str());

  // Another PC's records beside them.
  Conn pc(base, "127.0.0.20");
  pc.bearer(other);
  auto timed = [&](const char* what, const std::string& path, const std::string& text) {
    auto p0 = Clock::now();
    long st = pc.request(path, &text);
    std::printf("  another technician's %s: %ld in %.0f ms%s%s\n", what, st,
                std::chrono::duration<double, std::milli>(Clock::now() - p0).count(), st >= 300 ? ": " : "",
                st >= 300 ? pc.body().c_str() : "");
  };
  timed("event", "/api/v1/events", R"({"type":"deploy","result":"success","serial":"PC-2"})");
  timed("4 MiB client log", "/api/v1/logs?serial=PC-2&session=20260101-100000", std::string(4u << 20, 'l'));
  timed("boot report", "/api/v1/boot-reports", large(1, 50));

  // A crash while they are held.
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  conns.clear();
  SSL_CTX_free(ctx);
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(data + "/bootreports")) {
    if (e.path().filename().string().rfind(".bootreport", 0) == 0) ++left;
  }
  std::printf("  killed (SIGKILL) while they were held: %zu files of report bodies left in bootreports/, %zu files "
              "there in all, %.1f MiB free\n",
              left, corvane::bench::countDir(data + "/bootreports"), freeMiB(vol));
  ::umount2(vol.c_str(), MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
  int attackers = argc > 1 ? std::atoi(argv[1]) : 64;
  int fill = argc > 2 ? std::atoi(argv[2]) : 340;
  int held = argc > 3 ? std::atoi(argv[3]) : 256;
  std::string volume = "700m";
  std::vector<std::string> shapes;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--volume=", 0) == 0) {
      volume = a.substr(9);
    } else {
      shapes.push_back(a);
    }
  }
  if (!corvane::bench::prepareForConnections(static_cast<size_t>(held) + 256)) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);

  std::string root = corvane::core::MakeTempDir(fs::temp_directory_path().string(), "corvane-bench-").value();
  const uint16_t port = freePort();
  std::string log = root + "/server.log";
  pid_t server = launch(root + "/data", port, log);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  Conn admin(base, "127.0.0.2");  // the attack's address holds its 64 connections
  bool up = waitUp(admin);
  std::string setup = R"({"password":"benchmark password"})";
  std::string tech = R"({"name":"Bench"})";
  if (!up || admin.request("/api/v1/auth/setup", &setup) != 200 || admin.request("/api/v1/techs", &tech) != 201) {
    std::fprintf(stderr, "bench: the server did not start or set up; see %s\n", log.c_str());
    ::kill(server, SIGKILL);
    return 1;
  }
  std::string code = admin.body().substr(admin.body().find("\"code\":\"") + 8);
  code = code.substr(0, code.find('"'));
  std::printf("server at rest: %.1f MiB resident\n", statusMiB(server, "VmRSS:"));

  // 1. Hostile reports, all at once from one address, shape after shape.
  if (shapes.empty()) shapes = {"objects", "bad-id", "lt", "u2028", "lt-list", "strings"};
  for (const auto& shape : shapes) {
    const Hostile bad = hostile(shape);
    if (bad.body.empty()) {
      std::fprintf(stderr, "bench: no shape %s\n", shape.c_str());
      continue;
    }
    const std::string want = "{\"error\":\"" + bad.error + "\"}\n";
    std::atomic<int> refused{0}, other{0}, stored{0};
    std::atomic<bool> sampling{true};
    double peak = 0;
    resetPeak(server);
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, statusMiB(server, "VmHWM:"));
        std::this_thread::sleep_for(5ms);
      }
    });
    auto t0 = Clock::now();
    {
      std::vector<std::thread> ts;
      for (int i = 0; i < attackers; ++i) {
        ts.emplace_back([&] {
          Conn c(base, "127.0.0.1");
          c.bearer(code);
          long st = c.request("/api/v1/boot-reports", &bad.body);
          if (bad.error.empty() && st == 201) ++stored;
          if (bad.error.empty() ? st != 0 && st < 500 : st == 400 && c.body() == want) {
            ++refused;
          } else {
            if (other++ == 0) std::fprintf(stderr, "unexpected reply %ld: %.200s\n", st, c.body().c_str());
          }
        });
      }
      for (auto& t : ts) t.join();
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    sampling = false;
    sampler.join();
    peak = std::max(peak, statusMiB(server, "VmHWM:"));
    double right = statusMiB(server, "VmRSS:");
    std::this_thread::sleep_for(1s);
    std::printf("%d hostile %zu-byte boot reports (%s) at once from 127.0.0.1: %d refused with their text, %d other, "
                "%.2f s (%d stored)\n  server peak resident %.1f MiB, resident right after %.1f MiB, a second later %.1f MiB\n",
                attackers, bad.body.size(), shape.c_str(), refused.load(), other.load(), took, stored.load(), peak, right,
                statusMiB(server, "VmRSS:"));
  }
  // 2. Reports held at all but their last byte, by one technician code.
  if (held > 0) {
    std::string tech2 = R"({"name":"Other"})";
    admin.request("/api/v1/techs", &tech2);
    std::string other = admin.body().substr(admin.body().find("\"code\":\"") + 8);
    other = other.substr(0, other.find('"'));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const std::string body = large(0, 9000).substr(0, (2u << 20) - 1);
    constexpr int kPerCode = 128;
    std::vector<std::string> codes = {code};
    while (static_cast<int>(codes.size()) * kPerCode < held) codes.push_back(newCode(admin, "Bench" + std::to_string(codes.size())));
    auto reqHead = [&](int i) {
      return "POST /api/v1/boot-reports HTTP/1.1\r\nHost: kelm\r\nAuthorization: Bearer " + codes[i / kPerCode] +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(2u << 20) + "\r\n\r\n";
    };
    double before = statusMiB(server, "VmRSS:");
    resetPeak(server);
    std::vector<std::unique_ptr<corvane::bench::TLSConn>> conns;
    int sent = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < held; ++i) {
      const std::string from = "127.0.0." + std::to_string(11 + i / 64);
      auto c = std::make_unique<corvane::bench::TLSConn>();
      if (!corvane::bench::handshake(ctx, *c, from.c_str(), port, 10)) continue;
      std::string all = reqHead(i) + body;
      size_t off = 0;
      while (off < all.size()) {
        size_t n = 0;
        if (SSL_write_ex(c->ssl, all.data() + off, all.size() - off, &n) != 1) break;
        off += n;
      }
      if (off == all.size()) ++sent;
      conns.push_back(std::move(c));
    }
    double sendTook = std::chrono::duration<double>(Clock::now() - t0).count();
    // The server has them once its memory stops growing.
    double rss = statusMiB(server, "VmRSS:");
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      double now = statusMiB(server, "VmRSS:");
      if (now <= rss + 0.5 && i >= 5) break;
      rss = now;
    }
    rss = statusMiB(server, "VmRSS:");
    Conn c(base, "127.0.0.20");
    c.bearer(other);
    std::string report = large(1, 50);
    auto p0 = Clock::now();
    long st = c.request("/api/v1/boot-reports", &report);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    int answered = 0;
    for (auto& h : conns) answered += replyStatus(*h) != 0;
    std::printf("%d boot reports held at %zu of %u bytes by %zu technician codes (%d sent whole in %.1f s; %d answered "
                "early):\n  server resident %.1f MiB (%.1f before), peak %.1f MiB; another technician's report: %ld in "
                "%.0f ms\n",
                held, body.size(), 2u << 20, codes.size(), sent, sendTook, answered, rss, before,
                statusMiB(server, "VmHWM:"), st, ms);
    conns.clear();
    SSL_CTX_free(ctx);
    std::this_thread::sleep_for(1s);
  }

  if (fill <= 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    if (volume != "0" && held > 0) smallVolume(root, volume, held);
    fs::remove_all(root);
    curl_global_cleanup();
    return 0;
  }

  // 3. Fill the store, four at a time, with reports just under the limit.
  int devices = 5600;
  {
    Conn c(base, "127.0.0.1");
    c.bearer(code);
    std::string probe = large(-1, devices);
    while (c.request("/api/v1/boot-reports", &probe) != 201 && devices > 100) {
      devices = devices * 95 / 100;
      probe = large(-1, devices);
    }
  }
  std::atomic<int> next{0}, stored{0};
  auto t0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int w = 0; w < 4; ++w) {
      ts.emplace_back([&] {
        Conn c(base, "127.0.0.1");
        c.bearer(code);
        for (int i = next++; i < fill; i = next++) {
          std::string body = large(i, devices);
          if (c.request("/api/v1/boot-reports", &body) == 201) ++stored;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  uintmax_t storeBytes = 0;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root + "/data/bootreports")) {
    storeBytes += e.file_size();
    ++files;
  }
  std::printf("store filled: %d reports of about %zu bytes posted in %.1f s; %zu files, %.1f MiB on disk\n",
              stored.load(), large(0, devices).size(), std::chrono::duration<double>(Clock::now() - t0).count(), files,
              storeBytes / 1048576.0);
  std::this_thread::sleep_for(1s);
  std::printf("  server resident after filling: %.1f MiB\n", statusMiB(server, "VmRSS:"));

  for (const char* path : {"/api/v1/boot-reports?limit=500", "/api/v1/media-status", "/api/v1/media-status",
                           "/api/v1/boot-reports?limit=500"}) {
    resetPeak(server);
    size_t bytes = 0;
    t0 = Clock::now();
    long st = admin.request(path, nullptr, &bytes);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("GET %s: %ld, %.1f MiB in %.0f ms; server peak %.1f MiB, resident after %.1f MiB\n", path, st,
                bytes / 1048576.0, ms, statusMiB(server, "VmHWM:"), statusMiB(server, "VmRSS:"));
  }

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (volume != "0" && held > 0) smallVolume(root, volume, held);
  fs::remove_all(root);
  curl_global_cleanup();
  return 0;
}
