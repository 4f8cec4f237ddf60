// The process's descriptors, shared by the connections of every server in it.
// Where the limit cannot be raised to what their places need, the places (with
// the body share) and the head share of each server are cut, each by one factor
// for every server, so that together they fit beside what the rest of the
// process holds: a newcomer then meets a full table (and what gives way for it)
// before the process runs out.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpd/server_state.h"

namespace corvane::httpd {

namespace {

using Limits = detail::ConnSlots::Limits;

// A place holds its connection's socket and, at times, a file its handler
// serves or writes (a body read that waits makes a descriptor to be woken by
// when it can, and looks now and then without one); a head holds its socket.
constexpr size_t kPerPlace = 2;
constexpr size_t kPerHead = 1;
// A server's own: its listener, poller and wake descriptor, and the spare.
constexpr size_t kPerServer = 4;
// What the rest of the process may hold at once: an idle server a dozen (its
// log, the data folder's lock, pollers), network boot's sockets and 32 TFTP
// transfers with their files (about 70), a backup, an update run, a servicing
// run's child programs and webhooks (a few each), what requests served from the
// head share open, and a quarter of it for connections pushed out that have yet
// to close theirs (accept.cpp waits for them); about 128, twice that to spare.
// On a small limit a quarter of it, so that connections keep the larger part.
constexpr size_t kRest = 256;

size_t restOf(size_t limit) { return std::min(kRest, limit / 4); }

size_t wantOf(const Limits& l) { return kPerPlace * l.maxConns + kPerHead * l.maxHeads + kPerServer; }

// `fp` of the places and the shares within them, `fh` of the head share.
Limits scaled(const Limits& asked, double fp, double fh) {
  auto part = [](size_t n, double f) {
    return n == 0 ? 0 : std::clamp<size_t>(static_cast<size_t>(static_cast<double>(n) * f), 1, n);
  };
  Limits l = asked;
  l.maxConns = part(asked.maxConns, fp);
  l.maxHeads = part(asked.maxHeads, fh);
  l.maxBodies = part(asked.maxBodies, fp);
  // At least one place for the console on the machine, as many as before at most.
  l.loopbackReserve =
      asked.loopbackReserve == 0
          ? 0
          : std::clamp<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(asked.loopbackReserve) * fp)), 1,
                               asked.loopbackReserve);
  return l;
}

bool sameSizes(const Limits& a, const Limits& b) {
  return a.maxConns == b.maxConns && a.maxHeads == b.maxHeads && a.maxBodies == b.maxBodies &&
         a.loopbackReserve == b.loopbackReserve;
}

}  // namespace

// The servers with a cap on their places, and what guards them.
struct Server::Impl::Pool {
  std::mutex mu;
  std::vector<Server::Impl*> servers;
};

Server::Impl::Pool& Server::Impl::pool() {
  static Pool p;
  return p;
}

void Server::Impl::resizeAll(Pool& p) {
  size_t wanted = kRest, places = 0, heads = 0;
  for (const Server::Impl* s : p.servers) {
    wanted += wantOf(s->asked);
    places += s->asked.maxConns;
    heads += s->asked.maxHeads;
  }
  const size_t limit = platform::RaiseDescriptorLimit(wanted);
  // Heads are cheap and what a flood of newcomers churns: they keep what they ask
  // up to a quarter of what connections may hold; places take the rest.
  double fp = 1, fh = 1;
  if (limit < wanted) {
    const size_t own = restOf(limit) + kPerServer * p.servers.size();
    const size_t conns = limit > own ? limit - own : 0;
    const size_t forHeads = std::min(kPerHead * heads, conns / 4);
    if (heads > 0) fh = static_cast<double>(forHeads) / static_cast<double>(kPerHead * heads);
    if (places > 0) fp = std::min(1.0, static_cast<double>(conns - forHeads) / static_cast<double>(kPerPlace * places));
  }
  const bool cut = fp < 1 || fh < 1;
  std::vector<std::string> lines;  // logged once the tables are let go
  for (Server::Impl* s : p.servers) {
    const Limits l = cut ? scaled(s->asked, fp, fh) : s->asked;
    std::lock_guard lk(s->mu);
    s->maxClosing = cut ? std::max<size_t>(4, restOf(limit) / 4) : SIZE_MAX;
    if (sameSizes(l, s->slots.limits())) continue;
    s->slots.setLimits(l);
    if (cut) {
      lines.push_back(fmt::format(
          "http: the process may open {} descriptors, fewer than the {} that {} connections may need: {} places, "
          "{} for heads and {} for bodies without credentials, {} descriptors kept for the rest of the process",
          limit, wanted, places + heads, l.maxConns, l.maxHeads, l.maxBodies, restOf(limit)));
    }
  }
  for (const auto& line : lines) core::log::Line(line);
}

void Server::Impl::joinPool() {
  if (asked.maxConns == 0) {
    // No cap: as many as the system lets the process open.
    (void)platform::RaiseDescriptorLimit(SIZE_MAX);
    return;
  }
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  p.servers.push_back(this);
  resizeAll(p);
}

void Server::Impl::leavePool() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  auto it = std::find(p.servers.begin(), p.servers.end(), this);
  if (it == p.servers.end()) return;
  p.servers.erase(it);
  resizeAll(p);
}

}  // namespace corvane::httpd
