// What the connection accounting costs on each newcomer, which the server asks
// under its lock on every accept: every place and the head share held, then a
// stream of newcomers, each of which pushes one out. Prints the time per
// newcomer for three kinds of pressure:
//   heads: every place held by downloads at the place rate, the head share by
//          heads of one address each; a bare connect from yet another address
//          pushes out the oldest head;
//   idle:  every place held by connections kept idle between requests, one
//          address each; a bare connect takes one's place;
//   share: every place held by technicians of one address at the place rate; a
//          technician from another address takes one of them, then leaves, and
//          the first address takes it back.
//
// Usage: bench_httpd_slots [places=4096] [addresses=1100] [newcomers=200000]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/httpd/slots.h"

using corvane::httpd::detail::ConnSlots;
using corvane::httpd::detail::kFast;
using Clock = std::chrono::steady_clock;

namespace {

// Each in a /64 of its own: the addresses of one /64 count as one.
std::string Address(size_t i) { return fmt::format("2001:db8:0:{:x}::1", i + 1); }

// A connection whose request with `cls` is served at the place rate.
void Moving(ConnSlots& s, uint64_t id, const std::string& from, ConnSlots::Class cls) {
  std::vector<uint64_t> v;
  s.admit(id, from, v);
  s.toActive(id);
  s.setClass(id, cls, v);
  s.toWaiting(id, kFast);
}

ConnSlots::Limits LimitsFor(size_t places) {
  return {.maxConns = places, .maxHeads = 256, .maxBodies = 256, .loopbackReserve = 16};
}

// Nanoseconds per newcomer: the best of three runs of `n` newcomers each.
template <class F>
double Timed(size_t n, F&& newcomer) {
  double best = 1e30;
  uint64_t next = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) newcomer(next++);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
    best = std::min(best, ns);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t places = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  const size_t addresses = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1100;
  const size_t n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200000;
  std::vector<std::string> names;
  for (size_t i = 0; i < addresses + 64; ++i) names.push_back(Address(i));
  const uint64_t base = 1'000'000'000;
  std::vector<uint64_t> v;

  {
    ConnSlots s(LimitsFor(places));
    uint64_t id = 1;
    for (size_t i = 0; i < places - 16; ++i, ++id) Moving(s, id, names[i % 64], ConnSlots::Class::technician);
    for (size_t i = 0; i < 256; ++i, ++id) s.admit(id, names[64 + i % addresses], v);
    double ns = Timed(n, [&](uint64_t i) {
      v.clear();
      s.admit(base + i, names[64 + (256 + i) % addresses], v);
    });
    fmt::print("heads  places={} addresses={}: {:.0f} ns a newcomer\n", places, addresses, ns);
  }
  {
    ConnSlots s(LimitsFor(places));
    uint64_t id = 1;
    for (size_t i = 0; i < places - 16; ++i, ++id) {
      s.admit(id, names[i % addresses], v);
      s.toActive(id);
      s.toIdle(id);
    }
    double ns = Timed(n, [&](uint64_t i) {
      v.clear();
      uint64_t me = base + i;
      s.admit(me, names[(places + i) % addresses], v);
      s.toActive(me);
      s.toIdle(me);
    });
    fmt::print("idle   places={} addresses={}: {:.0f} ns a newcomer\n", places, addresses, ns);
  }
  {
    ConnSlots s(LimitsFor(places));
    const std::string hog = names[0];
    uint64_t id = 1;
    for (size_t i = 0; i < places - 16; ++i, ++id) Moving(s, id, hog, ConnSlots::Class::technician);
    double ns = Timed(n, [&](uint64_t i) {
      uint64_t me = base + 2 * i;
      v.clear();
      s.admit(me, names[1 + i % addresses], v);
      s.toActive(me);
      s.setClass(me, ConnSlots::Class::technician, v);
      s.remove(me);
      Moving(s, me + 1, hog, ConnSlots::Class::technician);
    });
    fmt::print("share  places={} addresses={}: {:.0f} ns a newcomer and a return\n", places, addresses, ns);
  }
  return 0;
}
