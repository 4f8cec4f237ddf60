#include "internal/httpd/slots.h"

#include <algorithm>

namespace corvane::httpd::detail {

bool IsLoopbackHost(std::string_view host) { return host.starts_with("127.") || host == "::1"; }

namespace {

bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

ConnSlots::Need ConnSlots::needFor(bool loopback, Phase into, bool seat, const std::vector<uint64_t>& chosen) const {
  size_t heads = heads_, otherHeads = otherHeads_, bodies = bodies_, placed = placed_, others = nonLoopback_;
  for (uint64_t id : chosen) {
    const Entry& e = entries_.at(id);
    heads -= e.inHeadShare();
    otherHeads -= e.inHeadShare() && !e.loopback;
    bodies -= e.phase == Phase::body;
    if (e.placed) {
      --placed;
      others -= !e.loopback;
    }
  }
  Need n;
  if (into == Phase::head) {
    n.head = limits_.maxHeads > 0 && heads >= limits_.maxHeads;
    if (!loopback && limits_.loopbackReserve > 0 && limits_.loopbackReserve < limits_.maxHeads) {
      n.headOthers = otherHeads >= limits_.maxHeads - limits_.loopbackReserve;
    }
  }
  if (into == Phase::body) n.body = limits_.maxBodies > 0 && bodies >= limits_.maxBodies;
  if (seat && limits_.maxConns > 0) {
    n.any = placed >= limits_.maxConns;
    if (!loopback && limits_.loopbackReserve > 0 && limits_.loopbackReserve < limits_.maxConns) {
      n.nonLoopback = others >= limits_.maxConns - limits_.loopbackReserve;
    }
  }
  return n;
}

uint64_t ConnSlots::pick(Need need, Class cls, const std::string& newcomer, bool counted, size_t minHeads,
                         const std::vector<uint64_t>& chosen) const {
  // A full share gives up one of its own phase; the overall cap one that gives
  // way for a place.
  if (need.none()) return 0;
  // Lower is better: (first key, load, age) with load compared the other way.
  struct Rank {
    int key = 0;
    size_t load = 0;
    uint64_t seq = 0;
    bool before(const Rank& o) const {
      if (key != o.key) return key < o.key;
      if (load != o.load) return load > o.load;
      return seq < o.seq;
    }
  };
  uint64_t best = 0;
  Rank bestRank;
  for (const auto& [name, c] : clients_) {
    if ((need.nonLoopback || need.headOthers) && IsLoopbackHost(name)) continue;
    // Its connections of class `k` at `pace` that wait on their clients, without
    // those already chosen.
    auto loadOf = [&](Class k, PaceLevel pace) {
      size_t load = 0;
      for (auto it = c.yielding.lower_bound({k, pace, 0, 0}); it != c.yielding.end(); ++it) {
        if (std::get<0>(*it) != k || std::get<1>(*it) != pace) break;
        load += !contains(chosen, std::get<3>(*it));
      }
      return load;
    };
    // Its heads, or its bodies, without those already chosen; a newcomer's
    // address counts it among its heads.
    auto countOf = [&](bool heads) {
      size_t n = heads ? c.heads.size() + (counted && name == newcomer) : c.bodies.size();
      for (uint64_t id : chosen) {
        const Entry& e = entries_.at(id);
        n -= e.client == name && (heads ? e.inHeadShare() : e.phase == Phase::body);
      }
      return n;
    };
    uint64_t id = 0;
    Rank r;
    if (need.head || need.headOthers) {
      r.load = countOf(true);
      if (r.load < minHeads) continue;
      for (const auto& [s, i] : c.heads) {
        if (contains(chosen, i)) continue;
        id = i;
        r.seq = s;
        break;
      }
    } else if (need.body) {
      r.load = countOf(false);
      for (const auto& [moving, s, i] : c.bodies) {
        if (contains(chosen, i)) continue;
        id = i;
        r.key = moving ? 1 : 0;
        r.seq = s;
        break;
      }
    } else {
      // What moves no data gives way to anyone, lowest class first; what moves
      // only to a newcomer with credentials (before they are checked, a
      // newcomer's class is not known): below the place rate, to one of its
      // class or a higher one, and without credentials whatever its pace.
      for (const auto& [k, pace, s, i] : c.yielding) {
        if (contains(chosen, i)) continue;
        if (pace != kStill && (cls == Class::anonymous || k > cls || (pace == kFast && k != Class::anonymous))) {
          continue;
        }
        id = i;
        r.key = static_cast<int>(k) * 256 + pace;
        r.load = loadOf(k, pace);
        r.seq = s;
        break;
      }
    }
    if (id == 0) continue;
    if (best == 0 || r.before(bestRank)) {
      best = id;
      bestRank = r;
    }
  }
  return best;
}

bool ConnSlots::choose(bool loopback, const std::string& client, Phase into, bool seat, Class cls, bool newcomer,
                       std::vector<uint64_t>& chosen) const {
  size_t mine = 0;  // its address's heads
  if (auto c = clients_.find(client); newcomer && c != clients_.end()) mine = c->second.heads.size();
  // Victims are chosen first and dropped only when together they make room.
  for (int round = 0; round < 4; ++round) {
    Need n = needFor(loopback, into, seat, chosen);
    if (n.none()) return true;
    // The newcomer's address's heads, as they would be with it.
    size_t heads = mine + (newcomer ? 1 : 0);
    for (uint64_t v : chosen) {
      const Entry& e = entries_.at(v);
      heads -= e.client == client && e.inHeadShare() && newcomer;
    }
    // One victim for each need, by the rule of its share.
    uint64_t v = 0;
    if (n.head || n.headOthers) {
      v = pick(Need{.head = n.head, .headOthers = n.headOthers}, cls, client, newcomer, heads, chosen);
    } else if (n.body) {
      v = pick(Need{.body = true}, cls, client, newcomer, heads, chosen);
    } else {
      v = pick(Need{.nonLoopback = n.nonLoopback, .any = n.any}, cls, client, newcomer, heads, chosen);
    }
    if (v == 0) return false;
    chosen.push_back(v);
  }
  return needFor(loopback, into, seat, chosen).none();
}

void ConnSlots::index(uint64_t id, Entry& e) {
  Client& c = clients_[e.client];
  ++c.byClass[static_cast<size_t>(e.cls)];
  if (e.inHeadShare()) {
    c.heads.emplace(e.seq, id);
    ++heads_;
    otherHeads_ += !e.loopback;
  }
  if (e.phase == Phase::body) {
    c.bodies.emplace(!e.still(), e.seq, id);
    ++bodies_;
  }
  if (e.placed) {
    ++placed_;
    nonLoopback_ += !e.loopback;
  }
  if (e.yields()) {
    c.yielding.emplace(e.cls, e.pace, e.since, id);
  }
  if (e.still() && e.phase != Phase::idle) ++waiting_;
}

void ConnSlots::unindex(uint64_t id, const Entry& e) {
  auto it = clients_.find(e.client);
  if (it == clients_.end()) return;
  Client& c = it->second;
  --c.byClass[static_cast<size_t>(e.cls)];
  if (e.inHeadShare()) {
    c.heads.erase({e.seq, id});
    --heads_;
    otherHeads_ -= !e.loopback;
  }
  if (e.phase == Phase::body) {
    c.bodies.erase({!e.still(), e.seq, id});
    --bodies_;
  }
  if (e.placed) {
    --placed_;
    nonLoopback_ -= !e.loopback;
  }
  if (e.yields()) {
    c.yielding.erase({e.cls, e.pace, e.since, id});
  }
  if (e.still() && e.phase != Phase::idle) --waiting_;
}

// Heads, bodies and idle connections are anonymous whatever the connection
// carried before: only a request's checked credentials give it a class. An idle
// connection moves no data; in any other phase that is for its waits to tell.
void ConnSlots::move(uint64_t id, Entry& e, Phase phase) {
  unindex(id, e);
  e.phase = phase;
  if (phase == Phase::head || phase == Phase::body || phase == Phase::idle) e.cls = Class::anonymous;
  e.pace = phase == Phase::idle ? kStill : kFast;
  e.rate = 0;
  e.seq = e.since = ++seq_;
  index(id, e);
}

// Its place in its phase stays; a wait that comes to move no data, or to move
// below the place rate, is the newest of its kind. A head waits on its client from
// its start, so its age is its wait: when its stillness is told (a look a moment
// later, on a thread of its own) does not reorder heads.
void ConnSlots::setPace(uint64_t id, Entry& e, PaceLevel pace) {
  if (e.pace == pace) return;
  unindex(id, e);
  if (e.phase != Phase::head && (pace == kStill || e.pace == kFast)) e.since = ++seq_;
  e.pace = pace;
  index(id, e);
}

void ConnSlots::drop(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  unindex(id, e);
  auto c = clients_.find(e.client);
  if (c != clients_.end() && --c->second.total == 0) clients_.erase(c);
  entries_.erase(it);
}

void ConnSlots::dropAll(const std::vector<uint64_t>& chosen, std::vector<uint64_t>& victims) {
  for (uint64_t v : chosen) {
    const Entry& e = entries_.at(v);
    gone_[v] = Gone{.cls = e.cls, .pace = e.pace, .rate = e.rate};
    drop(v);
    victims.push_back(v);
  }
}

std::optional<ConnSlots::Gone> ConnSlots::takeGone(uint64_t id) {
  auto it = gone_.find(id);
  if (it == gone_.end()) return std::nullopt;
  Gone g = it->second;
  gone_.erase(it);
  return g;
}

bool ConnSlots::admit(uint64_t id, const std::string& client, std::vector<uint64_t>& victims) {
  const bool loopback = IsLoopbackHost(client);
  std::vector<uint64_t> chosen;
  // With a place when one is free or one gives way; else in the head share alone,
  // until its class is known.
  bool seat = choose(loopback, client, Phase::head, true, Class::anonymous, true, chosen);
  if (!seat) {
    chosen.clear();
    if (limits_.maxHeads == 0 || !choose(loopback, client, Phase::head, false, Class::anonymous, true, chosen)) {
      return false;
    }
  }
  dropAll(chosen, victims);
  Entry& e = entries_[id];
  e.client = client;
  e.loopback = loopback;
  e.placed = seat;
  e.phase = Phase::head;
  e.seq = e.since = ++seq_;
  ++clients_[client].total;
  index(id, e);
  return true;
}

bool ConnSlots::enter(uint64_t id, Phase phase, std::vector<uint64_t>& victims) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.phase == phase) return true;
  if (Need n = needFor(it->second.loopback, phase, false, {}); !n.none()) {
    if (uint64_t v = pick(n, it->second.cls, it->second.client, false, 0, {}); v != 0 && v != id) dropAll({v}, victims);
  }
  move(id, entries_.at(id), phase);
  return true;
}

bool ConnSlots::toHead(uint64_t id, std::vector<uint64_t>& victims) { return enter(id, Phase::head, victims); }

bool ConnSlots::toBody(uint64_t id, std::vector<uint64_t>& victims) { return enter(id, Phase::body, victims); }

bool ConnSlots::toActive(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.phase != Phase::active) move(id, it->second, Phase::active);
  return true;
}

bool ConnSlots::takePlace(uint64_t id, std::vector<uint64_t>& victims) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.placed) return true;
  std::vector<uint64_t> chosen;
  if (!choose(it->second.loopback, it->second.client, Phase::active, true, it->second.cls, false, chosen)) {
    // The admin always gets in: past the cap when nothing gives way.
    if (it->second.cls != Class::admin) return false;
    chosen.clear();
  }
  dropAll(chosen, victims);
  Entry& e = entries_.at(id);
  unindex(id, e);
  e.placed = true;
  index(id, e);
  return true;
}

bool ConnSlots::setClass(uint64_t id, Class c, std::vector<uint64_t>& victims) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.phase != Phase::head && it->second.phase != Phase::idle && it->second.cls != c) {
    // Same age in its phase: only the class changes.
    unindex(id, it->second);
    it->second.cls = c;
    index(id, it->second);
  }
  return takePlace(id, victims);
}

bool ConnSlots::toWaiting(uint64_t id, PaceLevel pace, int64_t rate) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (e.phase == Phase::active) move(id, e, Phase::waiting);
  if (e.phase != Phase::idle) {
    e.rate = rate;
    setPace(id, e, pace);
  }
  return true;
}

void ConnSlots::leaveWaiting(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.phase == Phase::waiting) {
    move(id, e, Phase::active);
  } else if (e.phase != Phase::idle) {
    setPace(id, e, kFast);
  }
}

void ConnSlots::toIdle(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.phase == Phase::idle) return;
  move(id, it->second, Phase::idle);
}

void ConnSlots::remove(uint64_t id) {
  drop(id);
  gone_.erase(id);
}

}  // namespace corvane::httpd::detail
