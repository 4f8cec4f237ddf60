// One technician code holding the memory for request bodies, against the real
// corvane-server program on loopback. From 127.0.0.2, TLS connections with the
// code send POST /api/v1/events bodies that begin with a value costly to hold and
// then keep their pace with white space alone, by shape:
//   zeros  86 bodies declaring 1,000,000 bytes, each beginning with lists of
//          100,000, 10,000, 1,000, 100 and 10 zeros, then 1,228 spaces a second;
//   mixed  500 bodies, a fifth each with 110,000, 5,000, 300, 30 and 1 values,
//          then one space every 20 s;
// one the server closes is opened again at once. Meanwhile, each every 250 ms on
// new TLS connections from an address of its own: the admin signs in, the admin
// makes a technician code (POST /api/v1/techs), a PC sends a small event and
// another PC a small boot report with the attackers' code, and another
// technician sends events with a code of its own. Prints how many of them
// succeeded and their latencies (a failure counts as 5 s), what the attackers
// saw, the server's resident memory, its lines about the memory for bodies, and
// whether a large event of the attackers' code passes once they stop (the memory
// came back).
//
// Usage: bench_server_bodymemory [seconds=60] [--shape=zeros|mixed] [--check] [server binary]
// (the binary defaults to the one built beside this benchmark). With --check it
// exits 1 unless each honest client succeeded at least 97 % of the time and the
// large event passed after the attack.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/server/attack.h"
#include "internal/core/files.h"
#include "internal/httpd/httpd.h"
#include "tests/support/support.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

constexpr double kFailedMs = kProbeLimitMs;

// An event body's beginning that holds lists of zeros once read, of the given
// lengths.
std::string costlyPrefix(const std::vector<int>& lists) {
  std::string s = R"({"type":"deploy_started","serial":"S1","details":[)";
  for (size_t l = 0; l < lists.size(); ++l) {
    s += l ? ",[0" : "[0";
    for (int i = 1; i < lists[l]; ++i) s += ",0";
    s += "]";
  }
  return s + "]";
}

std::string eventHead(const std::string& bearer, int declared) {
  return fmt::format(
      "POST /api/v1/events HTTP/1.1\r\nHost: kelm\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      bearer, declared);
}

// The attack of `shape` from `from` until `stop`.
void attack(const Target& t, const std::string& shape, const std::string& from, const std::string& bearer,
            const std::atomic<bool>& stop, AttackCounts& n) {
  std::vector<std::thread> ts;
  if (shape == "zeros") {
    ts.emplace_back([&] {
      trickleConnections(t.ctx, "127.0.0.1", t.port, from, 86,
                         eventHead(bearer, 1000000) + costlyPrefix({100000, 10000, 1000, 100, 10}), 1s,
                         [](int) { return std::string(1228, ' '); }, stop, n);
    });
  } else {
    const int sizes[] = {110000, 5000, 300, 30, 1};
    for (int values : sizes) {
      ts.emplace_back([&, values] {
        trickleConnections(t.ctx, "127.0.0.1", t.port, from, 100, eventHead(bearer, 1000000) + costlyPrefix({values}),
                           20s, [](int) { return std::string(" "); }, stop, n);
      });
    }
  }
  for (auto& th : ts) th.join();
}

std::thread every(std::chrono::milliseconds pace, Clock::time_point end, Probes& into, std::function<bool(int)> once) {
  return std::thread([=, &into] {
    int i = 0;
    for (auto next = Clock::now(); Clock::now() < end; next += pace) {
      auto t0 = Clock::now();
      bool ok = once(i++);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      into.add(ok && ms < kFailedMs ? ms : -1);
      std::this_thread::sleep_until(next + pace);
    }
  });
}

double residentMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv);
  const std::string shape = args.option("shape", "zeros");
  const int seconds = args.number(0, 60);
  if (!args.onlyKnown({"shape"})) return 2;
  if ((shape != "zeros" && shape != "mixed") || seconds < 1) {
    std::fprintf(stderr, "bench: --shape is zeros or mixed, and at least one second\n");
    return 2;
  }
  if (!prepareForConnections(1200)) return 2;

  const std::string adminFrom = "127.0.0.10", eventFrom = "127.0.0.11", reportFrom = "127.0.0.12",
                    otherFrom = "127.0.0.13", attackFrom = "127.0.0.2";
  BenchServer server({.binary = args.word(1, CORVANE_SERVER_BINARY), .from = adminFrom});
  if (!server.up()) return 1;
  const Target& t = server.target();
  const auto access = signInWithCodes(server, adminFrom, {"Boot media", "Other technician"});
  if (!access) return 1;
  const std::string& cookie = access->cookie;
  const std::string bearer = access->codes[0].bearer();
  const std::string otherBearer = access->codes[1].bearer();
  const double rest = residentMiB(server.child().pid());

  std::atomic<bool> stopAttack{false};
  AttackCounts counts;
  std::thread attacker(attack, std::cref(t), shape, attackFrom, bearer, std::cref(stopAttack), std::ref(counts));
  const long bodies = shape == "zeros" ? 86 : 500;
  {
    auto until = Clock::now() + 120s;
    while (counts.opened < bodies && Clock::now() < until) std::this_thread::sleep_for(50ms);
  }
  // The bodies' beginnings are read before the measurement starts.
  std::this_thread::sleep_for(2s);
  std::printf("%s: %ld bodies with the code, %ld opened so far; server %.1f MiB resident (%.1f at rest)\n",
              shape.c_str(), bodies, counts.opened.load(), residentMiB(server.child().pid()), rest);

  std::atomic<bool> sampling{true};
  std::atomic<double> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentMiB(server.child().pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  const int limit = static_cast<int>(kFailedMs / 1000);
  Probes signIn, change, event, report, others;
  long opensBefore = counts.opened, closedBefore = counts.closedByServer, answeredBefore = counts.answered;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> probes;
  probes.push_back(every(250ms, end, signIn, [&](int) { return !server.login(adminFrom, limit).empty(); }));
  probes.push_back(every(250ms, end, change, [&](int i) {
    return success(ask(t, adminFrom,
                       request("POST", "/api/v1/techs",
                               "Content-Type: application/json\r\nCookie: corvane_session=" + cookie + "\r\n",
                               fmt::format(R"({{"name":"Probe {}","valid_hours":1}})", i)),
                       limit));
  }));
  const std::string small = R"({"type":"deploy_success","serial":"S1","image_id":"img-1"})";
  probes.push_back(every(250ms, end, event, [&](int) {
    const std::string headers = "Content-Type: application/json\r\n" + bearer;
    return success(ask(t, eventFrom, request("POST", "/api/v1/events", headers, small), limit));
  }));
  probes.push_back(every(250ms, end, report, [&](int i) {
    return success(ask(t, reportFrom,
                       request("POST", "/api/v1/boot-reports", "Content-Type: application/json\r\n" + bearer,
                               bootReport(i)),
                       limit));
  }));
  probes.push_back(every(250ms, end, others, [&](int) {
    return success(ask(t, otherFrom,
                       request("POST", "/api/v1/events", "Content-Type: application/json\r\n" + otherBearer, small),
                       limit));
  }));
  for (auto& p : probes) p.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const double during = residentMiB(server.child().pid());
  stopAttack = true;
  attacker.join();
  sampling = false;
  sampler.join();

  // Once the holders are gone, a large body of the same code finds the memory.
  std::string large = costlyPrefix({100000}) + "}";
  bool backAfter = false;
  for (int attempt = 0; attempt < 20 && !backAfter; ++attempt) {
    backAfter = success(ask(
        t, eventFrom, request("POST", "/api/v1/events", "Content-Type: application/json\r\n" + bearer, large), limit));
    if (!backAfter) std::this_thread::sleep_for(500ms);
  }

  std::printf("over %.1f s (%ld pieces sent; %ld bodies opened again, %ld seen closed by the server, %ld answers):\n",
              took, counts.pieces.load(), counts.opened - opensBefore, counts.closedByServer - closedBefore,
              counts.answered - answeredBefore);
  signIn.print("admin sign-in                  ");
  change.print("admin POST /api/v1/techs       ");
  event.print("small event with the code      ");
  report.print("small boot report with the code");
  others.print("another technician's events    ");
  std::printf("  server: %.1f MiB resident at most, %.1f at the end of the attack\n", peak.load(), during);
  std::printf("  after the attack: a 100,000-value event with the code %s\n", backAfter ? "passed" : "FAILED");
  server.child().stop();
  {
    std::string text = corvane::core::ReadFile(server.log()).value_or("");
    const char* line = "the memory for request bodies is short";
    long lines = 0, more = 0;
    std::string first;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++lines;
      size_t bol = text.rfind('\n', at) + 1, eol = text.find('\n', at);
      if (first.empty()) first = text.substr(bol, eol - bol);
      const std::string tail = " more since the last report)";
      size_t open = text.rfind(" (", eol);
      if (open != std::string::npos && open > at && text.compare(eol - tail.size(), tail.size(), tail) == 0) {
        more += std::atol(text.c_str() + open + 2);
      }
    }
    std::printf("  log: %ld lines about the memory for bodies standing for %ld; the first:\n    %s\n", lines,
                lines + more, first.c_str());
  }
  if (args.check) {
    for (Probes* p : {&signIn, &change, &event, &report, &others}) {
      if (p->succeeded() < 97.0) {
        std::fprintf(stderr, "bench: fewer than 97 %% of an honest client's requests succeeded\n");
        return 1;
      }
    }
    if (!backAfter) {
      std::fprintf(stderr, "bench: the memory did not come back after the attack\n");
      return 1;
    }
  }
  return 0;
}
