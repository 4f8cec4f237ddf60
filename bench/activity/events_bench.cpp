// The event log at the size a busy fleet reaches: 200,000 events (about 100 MiB)
// in events.ndjson, read by the console's routes against the real corvane-server
// over HTTPS with curl. In the same run: GET /api/v1/ping (the floor of one curl
// request) and nginx serving the same file over TLS (the floor of moving its
// bytes). The server's peak resident memory is taken per phase (VmHWM, reset
// through clear_refs between phases).
//
// Usage: bench_activity_events [events (default 200000)] [folder (default /tmp)]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/httpd/benchutil.h"
#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/protocol/activity_records.h"

namespace {

using corvane::bench::Clock;
using corvane::bench::Run;

// Quotes s as one word for the shell. Inside single quotes nothing can be escaped, so a quote in s
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Finds the first line starting with key and reads the number after it; atol skips the padding and
// stops before "kB". Pass the key with its colon. The result is -1 if the process is gone or has
// no such line.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Starts a new peak: the kernel's high-water mark of the process drops to its
// present resident size.
void resetPeak(pid_t pid) {
  std::ofstream f(fmt::format("/proc/{}/clear_refs", pid));
  // The write reaches the kernel when f closes on return, so the peak is reset before the caller
  // sends its next request.
  f << "5";
}

struct Timing {
  double median = 0, worst = 0;
};
// Takes a copy, since the samples are sorted here. It needs at least one sample, and an odd count
// gives a true middle: 21 samples use index 10. An even count would give the upper of the two
// middle ones.
Timing summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// One request's total time in milliseconds, as curl measured it; the body is dropped.
double timed(const std::string& curlArgs, const std::string& url, int allowed = 0) {
  // The URL is quoted because a query string holds shell characters. curlArgs goes in as it is, so
  // callers quote its parts themselves.
  std::string out = Run("curl -sk -o /dev/null -w '%{time_total} %{http_code}' " + curlArgs + " " + shq(url));
  double seconds = 0;
  int code = 0;
  // A code of 0 means curl got no HTTP reply. A status of 400 or more ends the run unless it is
  // the one in allowed, so a quick error reply is not counted as a fast request.
  if (std::sscanf(out.c_str(), "%lf %d", &seconds, &code) != 2 || (code >= 400 && code != allowed) || code == 0) {
    std::fprintf(stderr, "request failed (%s): %s\n", out.c_str(), url.c_str());
    std::exit(2);
  }
  return seconds * 1000;
}

// Runs one request after another, each in a new curl process, so every sample includes its own
// connection and TLS handshake, as ping does.
std::vector<double> repeat(int n, const std::string& args, const std::string& url, int allowed = 0) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(timed(args, url, allowed));
  return out;
}

// A realistic log: 2,000 machines, deployments and captures, a few failures,
// messages of a few hundred bytes.
int64_t writeLog(const std::string& path, int events, const std::string& imageID) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  corvane::core::Time t0 = corvane::core::Time::FromUnix(1767225600);
  int64_t bytes = 0;
  for (int i = 0; i < events; ++i) {
    corvane::protocol::Event e;
    // Unique, rising IDs of 16 hex digits: event 1 is 5eed000000000001.
    e.ID = fmt::format("{:016x}", 0x5eed000000000000ULL + static_cast<uint64_t>(i));
    // One event every 13 seconds, so 200,000 events span about 30 days.
    e.Time = t0 + std::chrono::seconds(i * 13);
    e.Type = i % 5 == 0 ? "capture" : "deploy";
    e.Result = i % 17 == 0 ? "failure" : "success";
    e.Technician = i % 3 == 0 ? "admin" : "tech-" + std::to_string(i % 11);
    // Serial and hostname repeat every 2,000 events, so 200,000 events give each machine 100 of
    // them.
    e.Serial = fmt::format("SN{:06d}", i % 2000);
    e.Model = "Latitude 7440";
    // The machine number fills two bytes: 1999 is 0x7CF, written 07-CF. The last byte follows i %
    // 7 instead, so one serial appears with several MAC addresses.
    e.MAC = fmt::format("00-1A-2B-{:02X}-{:02X}-{:02X}", (i % 2000) >> 8, (i % 2000) & 0xff, i % 7);
    e.Hostname = fmt::format("PC-{:04d}", i % 2000);
    e.ImageID = imageID;
    e.ImageName = "Windows 11 Pro 24H2 <gold>";
    e.Profile = "Office, standard";
    e.DurationS = 600 + i % 900;
    // The failure text contains quotes, which JSON must escape; the 260-byte text of the successes
    // sets most of the log's size.
    e.Message = e.Result == "failure" ? "apply failed: \"disk 0\" is too small" : std::string(260, 'm');
    e.Session = fmt::format("20260101-{:06d}", i);
    std::string line = corvane::core::json::Marshal(e) + "\n";
    bytes += static_cast<int64_t>(line.size());
    f << line;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 200000;
  const std::string folder = argc > 2 ? argv[2] : "/tmp";
  auto tmp = corvane::core::MakeTempDir(folder, "corvane-bench-events-");
  if (!tmp) return 2;
  const std::string dir = *tmp, data = dir + "/data", log = data + "/events.ndjson";
  ::chmod(dir.c_str(), 0755);
  corvane::core::MkdirAll(data, 0700);

  const uint16_t port = corvane::bench::FreePort();
  const std::string base = fmt::format("https://127.0.0.1:{}", port);
  pid_t server = ::fork();
  // The child does not get past this block: execl replaces it, or _exit(127) ends it without
  // flushing stdio buffers copied from the parent. The parent notices a failed start only through
  // the unanswered pings below.
  if (server == 0) {
    std::string logFile = dir + "/server.log";
    // Both streams open the same file in append mode, so neither overwrites the other, and server
    // output stays out of the results table.
    std::freopen(logFile.c_str(), "a", stderr);
    std::freopen(logFile.c_str(), "a", stdout);
    ::execl(CORVANE_SERVER_BINARY, CORVANE_SERVER_BINARY, "-data", data.c_str(), "-addr",
            fmt::format("127.0.0.1:{}", port).c_str(), "-no-discovery", nullptr);
    ::_exit(127);
  }
  bool up = false;
  // Up to 400 tries with 50 ms between them: at least 20 seconds before giving up, plus the time
  // curl takes.
  for (int i = 0; i < 400 && !up; ++i) {
    up = Run("curl -sk -o /dev/null -w '%{http_code}' " + base + "/api/v1/ping") == "200";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "server did not start; see %s/server.log\n", dir.c_str());
    return 2;
  }
  const std::string jar = dir + "/cookies";
  // Setting the password also saves the reply's cookies in the jar, which asAdmin sends with later
  // requests.
  Run("curl -sk -c " + shq(jar) + " -X POST --data '{\"password\":\"benchmark password\"}' " + base +
      "/api/v1/auth/setup > /dev/null");
  const std::string asAdmin = "-b " + shq(jar);
  // The deployed image, so that repeating the last deployment finds it.
  Run("mkdir -p " + shq(dir + "/src") + " && echo bench > " + shq(dir + "/src/readme.txt") +
      " && wimlib-imagex capture " + shq(dir + "/src") + " " + shq(dir + "/small.wim") + " Bench >/dev/null");
  // -T sends the file as the raw request body; -X POST replaces the PUT that it would otherwise
  // use.
  std::string uploaded = Run("curl -sk " + asAdmin + " -X POST -T " + shq(dir + "/small.wim") + " " + base +
                             "/api/v1/images?name=Win11");
  auto idAt = uploaded.find("\"id\":\"");
  if (idAt == std::string::npos) {
    std::fprintf(stderr, "image upload failed: %s\n", uploaded.c_str());
    return 2;
  }
  // The log is written only now, with the server already running, because each event carries the
  // uploaded image's ID: the 12 characters after the 6 of "id":".
  const int64_t logBytes = writeLog(log, events, uploaded.substr(idAt + 6, 12));
  Run("cat " + shq(log) + " > /dev/null");  // in the page cache, for every reader below
  const long startRSS = statusKiB(server, "VmRSS:");

  Timing ping = summary(repeat(21, asAdmin, base + "/api/v1/ping"));

  resetPeak(server);
  Timing limit = summary(repeat(21, asAdmin, base + "/api/v1/events?limit=100"));
  const long limitPeak = statusKiB(server, "VmHWM:");

  resetPeak(server);
  // Timed alone, before any other machines request, so that it is the first; the 11 after it
  // measure the kept result.
  double machinesCold = timed(asAdmin, base + "/api/v1/machines");
  Timing machinesWarm = summary(repeat(11, asAdmin, base + "/api/v1/machines"));
  // Adds one event to the log, with a serial outside the generated ones, so the next request has
  // to take in a change. Later phases read this event too, though the printed count and size leave
  // it out.
  Run("curl -sk " + asAdmin + " -o /dev/null -X POST --data '{\"type\":\"deploy\",\"serial\":\"SN-NEW\"}' " + base +
      "/api/v1/events");
  double machinesAfterAppend = timed(asAdmin, base + "/api/v1/machines");
  const long machinesPeak = statusKiB(server, "VmHWM:");

  resetPeak(server);
  Timing recent = summary(repeat(11, asAdmin, base + "/api/v1/deploy/recent"));
  // A technician who never deployed: the whole log is read back to its start.
  std::string techReply = Run("curl -sk " + asAdmin + " -X POST --data '{\"name\":\"new-tech\"}' " + base +
                              "/api/v1/techs");
  auto at = techReply.find("\"code\":\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "no technician code: %s\n", techReply.c_str());
    return 2;
  }
  // Skips the 8 characters of "code":" and takes the 17 of the code.
  const std::string asNewTech = "-H " + shq("Authorization: Bearer " + techReply.substr(at + 8, 17));
  // 404 is the expected answer here, so it is allowed. The peak read next covers this and the
  // admin's requests above.
  Timing recentNone = summary(repeat(3, asNewTech, base + "/api/v1/deploy/recent", 404));
  const long recentPeak = statusKiB(server, "VmHWM:");

  resetPeak(server);
  Timing list = summary(repeat(3, asAdmin, base + "/api/v1/events"));
  const long listPeak = statusKiB(server, "VmHWM:");

  resetPeak(server);
  Timing csv = summary(repeat(3, asAdmin, base + "/api/v1/events.csv"));
  const long csvPeak = statusKiB(server, "VmHWM:");

  // A separate, untimed request for the body size, made after the peaks are read so that it
  // affects none of them.
  const long listBytes = std::atol(Run("curl -sk " + asAdmin + " -o /dev/null -w '%{size_download}' " + base +
                                       "/api/v1/events").c_str());
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  // nginx serving the log itself over TLS: the floor of sending that many bytes.
  corvane::bench::MakeCert(dir);
  Timing nginx;
  {
    ::chmod(data.c_str(), 0755);
    ::chmod(log.c_str(), 0644);
    const uint16_t plain = corvane::bench::FreePort(), tls = corvane::bench::FreePort();
    corvane::bench::Nginx ngx(dir + "/nginx", data, plain, tls, dir);
    // Sent without a cookie. The data folder was created with mode 0700, hence the wider modes set
    // above before nginx starts.
    nginx = summary(repeat(3, "", fmt::format("https://127.0.0.1:{}/events.ndjson", tls)));
  }

  auto mib = [](double kib) { return kib / 1024.0; };
  std::printf("events.ndjson                %d events, %.1f MiB\n", events, static_cast<double>(logBytes) / (1 << 20));
  std::printf("server resident at start     %.1f MiB\n", mib(startRSS));
  std::printf("%-28s %9s %9s %12s\n", "request", "median ms", "worst ms", "peak RSS MiB");
  std::printf("%-28s %9.1f %9.1f\n", "ping (floor of a request)", ping.median, ping.worst);
  std::printf("%-28s %9.1f %9.1f %12.1f   (goal: median < 50 ms)\n", "events?limit=100", limit.median, limit.worst,
              mib(limitPeak));
  // The empty string fills the worst column, since there is one sample, and keeps the peak under
  // its heading. That peak covers all the machines requests, including those after the append.
  std::printf("%-28s %9.1f %9s %12.1f\n", "machines, first (full scan)", machinesCold, "", mib(machinesPeak));
  std::printf("%-28s %9.1f %9.1f\n", "machines, kept", machinesWarm.median, machinesWarm.worst);
  std::printf("%-28s %9.1f\n", "machines, after an append", machinesAfterAppend);
  std::printf("%-28s %9.1f %9.1f %12.1f\n", "deploy/recent", recent.median, recent.worst, mib(recentPeak));
  std::printf("%-28s %9.1f %9.1f\n", "deploy/recent, none (404)", recentNone.median, recentNone.worst);
  std::printf("%-28s %9.1f %9.1f %12.1f   (%.1f MiB of JSON)\n", "events (whole list)", list.median, list.worst,
              mib(listPeak), static_cast<double>(listBytes) / (1 << 20));
  std::printf("%-28s %9.1f %9.1f %12.1f\n", "events.csv", csv.median, csv.worst, mib(csvPeak));
  std::printf("%-28s %9.1f %9.1f\n", "nginx: events.ndjson (TLS)", nginx.median, nginx.worst);
  // Ratios of medians: 300 ms against 200 ms prints 1.50x.
  std::printf("whole list / nginx          %.2fx the time   csv / nginx %.2fx\n", list.median / nginx.median,
              csv.median / nginx.median);
  (void)corvane::core::RemoveAll(dir);
  return 0;
}
