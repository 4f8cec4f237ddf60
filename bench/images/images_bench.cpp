// Uploads and downloads one large image over HTTPS with curl against the real
// corvane-server, and measures the same bytes with the reference tools in the same
// run: `openssl dgst -sha256` for the upload, nginx serving the file over TLS for
// the download. Also reports the server's peak resident memory. Server, client and
// reference tools each run in a session of their own: with the kernel's automatic
// scheduling groups a busy machine gives each session a share, and the server is
// not to share one with the client that, in real use, is another computer.
//
// Usage: bench_images [size-MiB (default 4096)] [folder (default /tmp)]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/files.h"
#include "tests/support/support.h"

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and returns its standard output; exits on failure.
std::string sh(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) std::exit(2);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (st != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n%s\n", st, cmd.c_str(), out.c_str());
    std::exit(2);
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // a scheduling group of its own, as a service has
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

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool waitFor(const std::string& url) {
  for (int i = 0; i < 200; ++i) {
    if (std::system(("curl -fsk -o /dev/null --max-time 2 " + shq(url)).c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// CPU time a process has used, user and system, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process in KiB.
long peakRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 4096;
  const std::string folder = argc > 2 ? argv[2] : "/tmp";
  auto tmp = corvane::core::MakeTempDir(folder, "corvane-bench-images-");
  if (!tmp) return 2;
  const std::string dir = *tmp, data = dir + "/data", wim = dir + "/upload.wim";
  ::chmod(dir.c_str(), 0755);  // nginx's worker reads the file under another user

  // A real one-image WIM, followed by filler up to the size: the upload checks
  // the header and the metadata, the rest only streams.
  sh("mkdir -p " + shq(dir + "/src") + " && echo bench > " + shq(dir + "/src/readme.txt") +
     " && wimlib-imagex capture " + shq(dir + "/src") + " " + shq(wim) + " Bench >/dev/null");
  {
    int fd = ::open(wim.c_str(), O_WRONLY | O_APPEND);
    off_t have = ::lseek(fd, 0, SEEK_END);
    std::vector<char> buf(1 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& c : buf) c = static_cast<char>((x = x * 6364136223846793005ULL + 1442695040888963407ULL) >> 56);
    for (long i = 0; i < mib; ++i) {
      buf[static_cast<size_t>(i) % buf.size()] ^= 0x5a;
      size_t n = buf.size() - (i == 0 ? static_cast<size_t>(have) % buf.size() : 0);
      if (!corvane::core::WriteAll(fd, {buf.data(), n}, wim)) return 2;
    }
    ::close(fd);
  }
  ::chmod(wim.c_str(), 0644);
  const double wimBytes = static_cast<double>(std::stoll(sh("stat -c %s " + shq(wim))));
  sh("cat " + shq(wim) + " > /dev/null");  // into the page cache, as for every reader below

  // Reference for the upload: hashing the same bytes.
  double openssl = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto t0 = Clock::now();
    sh("setsid -w openssl dgst -sha256 " + shq(wim) + " > /dev/null");
    openssl = std::min(openssl, seconds(t0, Clock::now()));
  }

  const int port = corvane::testsupport::FreePort();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  pid_t server = spawn({CORVANE_SERVER_BINARY, "-data", data, "-addr", "127.0.0.1:" + std::to_string(port),
                        "-no-discovery"},
                       dir + "/server.log");
  if (!waitFor(base + "/api/v1/ping")) {
    std::fprintf(stderr, "server did not start\n");
    return 2;
  }
  const std::string jar = dir + "/cookies";
  sh("curl -sk -c " + shq(jar) + " -X POST --data '{\"password\":\"benchmark password\"}' " +
     shq(base + "/api/v1/auth/setup") + " > /dev/null");

  // Upload: curl streams the file, the server hashes and stores it.
  const double cpuBefore = cpuSeconds(server);
  auto t0 = Clock::now();
  std::string reply = sh("setsid -w curl -sk -b " + shq(jar) + " -X POST -T " + shq(wim) + " -H 'Expect:' " +
                         shq(base + "/api/v1/images?name=bench"));
  double upload = seconds(t0, Clock::now());
  const double uploadCPU = cpuSeconds(server) - cpuBefore;
  auto at = reply.find("\"id\":\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "upload failed: %s\n", reply.c_str());
    return 2;
  }
  const std::string id = reply.substr(at + 6, 12);
  const long rssAfterUpload = peakRSS(server);
  // Hashed once more right after: on a shared machine the share of a core changes
  // from minute to minute, and the upload is set against both runs.
  double opensslAfter = 1e9;
  {
    auto t1 = Clock::now();
    sh("setsid -w openssl dgst -sha256 " + shq(wim) + " > /dev/null");
    opensslAfter = seconds(t1, Clock::now());
  }

  // Download through the server, then through nginx over TLS.
  double download = 1e9;
  for (int i = 0; i < 2; ++i) {
    t0 = Clock::now();
    sh("setsid -w curl -fsk -b " + shq(jar) + " -o /dev/null " + shq(base + "/api/v1/images/" + id + "/file"));
    download = std::min(download, seconds(t0, Clock::now()));
  }
  const long rssAfterDownload = peakRSS(server);
  stop(server);

  const int nport = corvane::testsupport::FreePort();
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/nginx-error.log;\nevents {}\nhttp {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << dir
         << "/ngx-body;\n  proxy_temp_path " << dir << "/ngx-proxy;\n  fastcgi_temp_path " << dir
         << "/ngx-fcgi;\n  uwsgi_temp_path " << dir << "/ngx-uwsgi;\n  scgi_temp_path " << dir
         << "/ngx-scgi;\n  server {\n    listen 127.0.0.1:" << nport << " ssl;\n    ssl_certificate " << data
         << "/cert.pem;\n    ssl_certificate_key " << data << "/key.pem;\n    root " << dir
         << ";\n    location / {}\n  }\n}\n";
  }
  pid_t nginx = spawn({"nginx", "-c", dir + "/nginx.conf", "-p", dir}, dir + "/nginx.log");
  const std::string nurl = "https://127.0.0.1:" + std::to_string(nport) + "/upload.wim";
  if (!waitFor("https://127.0.0.1:" + std::to_string(nport) + "/src/readme.txt")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 2;
  }
  double ngx = 1e9;
  for (int i = 0; i < 2; ++i) {
    t0 = Clock::now();
    sh("setsid -w curl -fsk -o /dev/null " + shq(nurl));
    ngx = std::min(ngx, seconds(t0, Clock::now()));
  }
  stop(nginx);

  auto mbps = [](double b, double s) { return b / s / (1 << 20); };
  std::printf("image size              %.0f MiB\n", wimBytes / (1 << 20));
  std::printf("upload over HTTPS       %8.1f MiB/s\n", mbps(wimBytes, upload));
  std::printf("openssl dgst -sha256    %8.1f MiB/s before, %.1f MiB/s after the upload\n", mbps(wimBytes, openssl),
              mbps(wimBytes, opensslAfter));
  std::printf("upload / openssl        %8.2f   (goal >= 0.80; %.2f against the run after)\n", openssl / upload,
              opensslAfter / upload);
  std::printf("server CPU in the upload %8.2f cores on average (read, hash and write overlap: up to 3)\n",
              uploadCPU / upload);
  std::printf("server peak RSS         %8.1f MiB after upload, %.1f MiB after downloads   (goal < 100)\n",
              rssAfterUpload / 1024.0, rssAfterDownload / 1024.0);
  std::printf("download over HTTPS     %8.1f MiB/s\n", mbps(wimBytes, download));
  std::printf("nginx over TLS          %8.1f MiB/s\n", mbps(wimBytes, ngx));
  std::printf("download / nginx        %8.2f   (goal >= 1.00)\n", ngx / download);
  (void)corvane::core::RemoveAll(dir);
  return 0;
}
