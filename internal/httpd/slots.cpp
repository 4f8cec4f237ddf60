#include "internal/httpd/slots.h"

#include <algorithm>

namespace corvane::httpd::detail {

bool IsLoopbackHost(std::string_view host) { return host.starts_with("127.") || host == "::1"; }

namespace {

bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

ConnSlots::Need ConnSlots::needFor(bool loopback, Phase into, bool newcomer, const std::vector<uint64_t>& chosen) const {
  size_t heads = heads_, bodies = bodies_, total = entries_.size(), others = nonLoopback_;
  for (uint64_t id : chosen) {
    const Entry& e = entries_.at(id);
    heads -= e.phase == Phase::head;
    bodies -= e.phase == Phase::body;
    others -= !e.loopback;
    --total;
  }
  Need n;
  if (into == Phase::head) n.head = limits_.maxHeads > 0 && heads >= limits_.maxHeads;
  if (into == Phase::body) n.body = limits_.maxBodies > 0 && bodies >= limits_.maxBodies;
  if (newcomer && limits_.maxConns > 0) {
    n.any = total >= limits_.maxConns;
    if (!loopback && limits_.loopbackReserve > 0 && limits_.loopbackReserve < limits_.maxConns) {
      n.nonLoopback = others >= limits_.maxConns - limits_.loopbackReserve;
    }
  }
  return n;
}

uint64_t ConnSlots::pick(Need need, const std::string& newcomer, bool counted, size_t minHeads,
                         const std::vector<uint64_t>& chosen) const {
  // A full share gives up one of its own phase; the overall cap one that moves
  // no data.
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
    if (need.nonLoopback && IsLoopbackHost(name)) continue;
    // Its connections of class `k` (only those that move no data: `stillOnly`),
    // as they would be with the newcomer and without those already chosen.
    auto loadOf = [&](Class k, bool stillOnly) {
      size_t load = (stillOnly ? c.stillByClass : c.byClass)[static_cast<size_t>(k)];
      if (counted && k == Class::anonymous && name == newcomer) ++load;
      for (uint64_t id : chosen) {
        const Entry& e = entries_.at(id);
        load -= e.client == name && e.cls == k && (e.still || !stillOnly);
      }
      return load;
    };
    uint64_t id = 0;
    Rank r;
    if (need.head) {
      r.load = loadOf(Class::anonymous, false);
      if (r.load < minHeads) continue;
      for (const auto& [s, i] : c.heads) {
        if (contains(chosen, i)) continue;
        id = i;
        r.seq = s;
        break;
      }
    } else if (need.body) {
      r.load = loadOf(Class::anonymous, false);
      for (const auto& [moving, s, i] : c.bodies) {
        if (contains(chosen, i)) continue;
        id = i;
        r.key = moving ? 1 : 0;
        r.seq = s;
        break;
      }
    } else {
      for (const auto& [k, s, i] : c.still) {
        if (contains(chosen, i)) continue;
        id = i;
        r.key = static_cast<int>(k);
        r.load = loadOf(k, true);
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

void ConnSlots::place(uint64_t id, Entry& e) {
  Client& c = clients_[e.client];
  ++c.byClass[static_cast<size_t>(e.cls)];
  switch (e.phase) {
    case Phase::head:
      c.heads.emplace(e.seq, id);
      ++heads_;
      break;
    case Phase::body:
      c.bodies.emplace(!e.still, e.seq, id);
      ++bodies_;
      break;
    case Phase::waiting:
    case Phase::idle:
    case Phase::active:
      break;
  }
  if (e.still) {
    c.still.emplace(e.cls, e.since, id);
    ++c.stillByClass[static_cast<size_t>(e.cls)];
  }
  if (e.still && e.phase != Phase::idle) ++waiting_;
}

void ConnSlots::unplace(uint64_t id, const Entry& e) {
  auto it = clients_.find(e.client);
  if (it == clients_.end()) return;
  Client& c = it->second;
  --c.byClass[static_cast<size_t>(e.cls)];
  switch (e.phase) {
    case Phase::head:
      c.heads.erase({e.seq, id});
      --heads_;
      break;
    case Phase::body:
      c.bodies.erase({!e.still, e.seq, id});
      --bodies_;
      break;
    case Phase::waiting:
    case Phase::idle:
    case Phase::active:
      break;
  }
  if (e.still) {
    c.still.erase({e.cls, e.since, id});
    --c.stillByClass[static_cast<size_t>(e.cls)];
  }
  if (e.still && e.phase != Phase::idle) --waiting_;
}

// Heads, bodies and idle connections are anonymous whatever the connection
// carried before: only a request's checked credentials give it a class. An idle
// connection moves no data; in any other phase that is for its waits to tell.
void ConnSlots::move(uint64_t id, Entry& e, Phase phase) {
  unplace(id, e);
  e.phase = phase;
  if (phase == Phase::head || phase == Phase::body || phase == Phase::idle) e.cls = Class::anonymous;
  e.still = phase == Phase::idle;
  e.seq = e.since = ++seq_;
  place(id, e);
}

// Its place in its phase stays; a wait that starts is the newest. A head waits on
// its client from its start, so its age is its wait: when its stillness is told
// (a look a moment later, on a thread of its own) does not reorder heads.
void ConnSlots::setStill(uint64_t id, Entry& e, bool still) {
  if (e.still == still) return;
  unplace(id, e);
  e.still = still;
  if (still && e.phase != Phase::head) e.since = ++seq_;
  place(id, e);
}

void ConnSlots::drop(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  unplace(id, e);
  if (!e.loopback) --nonLoopback_;
  auto c = clients_.find(e.client);
  if (c != clients_.end() && --c->second.total == 0) clients_.erase(c);
  entries_.erase(it);
}

bool ConnSlots::admit(uint64_t id, const std::string& client, std::vector<uint64_t>& victims) {
  const bool loopback = IsLoopbackHost(client);
  size_t mine = 0;
  if (auto c = clients_.find(client); c != clients_.end()) mine = c->second.byClass[0];
  // Victims are chosen first and dropped only when together they make room.
  std::vector<uint64_t> chosen;
  for (int round = 0; round < 4; ++round) {
    Need n = needFor(loopback, Phase::head, true, chosen);
    if (n.none()) break;
    // The newcomer's address as it would be with it.
    size_t heads = mine + 1;
    for (uint64_t v : chosen) {
      const Entry& e = entries_.at(v);
      heads -= e.client == client && e.cls == Class::anonymous;
    }
    uint64_t v = pick(n, client, true, heads, chosen);
    // No one connection frees every place needed: free them one by one.
    if (v == 0 && n.head) v = pick(Need{.head = true}, client, true, heads, chosen);
    if (v == 0 && n.nonLoopback) v = pick(Need{.nonLoopback = true}, client, true, heads, chosen);
    if (v == 0 && n.any) v = pick(Need{.any = true}, client, true, heads, chosen);
    if (v == 0) return false;
    chosen.push_back(v);
  }
  if (!needFor(loopback, Phase::head, true, chosen).none()) return false;
  for (uint64_t v : chosen) {
    drop(v);
    victims.push_back(v);
  }
  Entry& e = entries_[id];
  e.client = client;
  e.loopback = loopback;
  e.phase = Phase::head;
  e.seq = e.since = ++seq_;
  ++clients_[client].total;
  if (!loopback) ++nonLoopback_;
  place(id, e);
  return true;
}

bool ConnSlots::enter(uint64_t id, Phase phase, std::vector<uint64_t>& victims) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.phase == phase) return true;
  if (Need n = needFor(it->second.loopback, phase, false, {}); !n.none()) {
    if (uint64_t v = pick(n, it->second.client, false, 0, {}); v != 0 && v != id) {
      drop(v);
      victims.push_back(v);
    }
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

void ConnSlots::setClass(uint64_t id, Class c) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.phase == Phase::head || it->second.phase == Phase::idle) return;
  // Same age in its phase: only the class changes.
  unplace(id, it->second);
  it->second.cls = c;
  place(id, it->second);
}

bool ConnSlots::toWaiting(uint64_t id, bool moving) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (e.phase == Phase::active) move(id, e, Phase::waiting);
  if (e.phase != Phase::idle) setStill(id, e, !moving);
  return true;
}

void ConnSlots::leaveWaiting(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.phase == Phase::waiting) {
    move(id, e, Phase::active);
  } else if (e.phase != Phase::idle) {
    setStill(id, e, false);
  }
}

void ConnSlots::toIdle(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.phase == Phase::idle) return;
  move(id, it->second, Phase::idle);
}

void ConnSlots::remove(uint64_t id) { drop(id); }

}  // namespace corvane::httpd::detail
