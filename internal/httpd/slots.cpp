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

uint64_t ConnSlots::pick(Need need, const std::string& newcomer, bool counted, size_t minLoad,
                         const std::vector<uint64_t>& chosen) const {
  // A full share gives up one of its own phase; the overall cap any connection
  // that waits on its client or for its next request.
  if (need.none()) return 0;
  uint64_t best = 0, bestSeq = 0;
  size_t bestLoad = 0;
  Class bestClass = Class::admin;
  for (const auto& [name, c] : clients_) {
    if (need.nonLoopback && IsLoopbackHost(name)) continue;
    size_t load = c.total + (counted && name == newcomer ? 1 : 0);
    for (uint64_t id : chosen) load -= entries_.at(id).client == name;
    if (load < minLoad || load < bestLoad) continue;
    uint64_t id = 0, seq = 0;
    Class cls = Class::anonymous;
    if (need.head || need.body) {
      for (const auto& [s, i] : need.head ? c.heads : c.bodies) {
        if (contains(chosen, i)) continue;
        id = i;
        seq = s;
        break;
      }
    } else {
      for (const auto& [k, s, i] : c.yielding) {
        if (contains(chosen, i)) continue;
        id = i;
        seq = s;
        cls = k;
        break;
      }
    }
    if (id == 0) continue;
    if (best == 0 || load > bestLoad || (load == bestLoad && (cls < bestClass || (cls == bestClass && seq < bestSeq)))) {
      best = id;
      bestSeq = seq;
      bestLoad = load;
      bestClass = cls;
    }
  }
  return best;
}

void ConnSlots::place(uint64_t id, Entry& e) {
  e.seq = ++seq_;
  Client& c = clients_[e.client];
  switch (e.phase) {
    case Phase::head:
      c.heads.emplace(e.seq, id);
      ++heads_;
      break;
    case Phase::body:
      c.bodies.emplace(e.seq, id);
      ++bodies_;
      break;
    case Phase::waiting:
      ++waiting_;
      break;
    case Phase::idle:
    case Phase::active:
      break;
  }
  if (e.phase != Phase::active) c.yielding.emplace(e.cls, e.seq, id);
}

void ConnSlots::unplace(uint64_t id, const Entry& e) {
  auto it = clients_.find(e.client);
  if (it == clients_.end()) return;
  switch (e.phase) {
    case Phase::head:
      it->second.heads.erase({e.seq, id});
      --heads_;
      break;
    case Phase::body:
      it->second.bodies.erase({e.seq, id});
      --bodies_;
      break;
    case Phase::waiting:
      --waiting_;
      break;
    case Phase::idle:
    case Phase::active:
      break;
  }
  if (e.phase != Phase::active) it->second.yielding.erase({e.cls, e.seq, id});
}

// Heads, bodies and idle connections are anonymous whatever the connection
// carried before: only a request's checked credentials give it a class.
void ConnSlots::move(uint64_t id, Entry& e, Phase phase) {
  unplace(id, e);
  e.phase = phase;
  if (phase == Phase::head || phase == Phase::body || phase == Phase::idle) e.cls = Class::anonymous;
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
  if (auto c = clients_.find(client); c != clients_.end()) mine = c->second.total;
  // Victims are chosen first and dropped only when together they make room.
  std::vector<uint64_t> chosen;
  for (int round = 0; round < 4; ++round) {
    Need n = needFor(loopback, Phase::head, true, chosen);
    if (n.none()) break;
    // The newcomer's address as it would be with it.
    size_t load = mine + 1;
    for (uint64_t v : chosen) load -= entries_.at(v).client == client;
    uint64_t v = pick(n, client, true, load, chosen);
    // No one connection frees every place needed: free them one by one.
    if (v == 0 && n.head) v = pick(Need{.head = true}, client, true, load, chosen);
    if (v == 0 && n.nonLoopback) v = pick(Need{.nonLoopback = true}, client, true, load, chosen);
    if (v == 0 && n.any) v = pick(Need{.any = true}, client, true, load, chosen);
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
  Entry& e = it->second;
  if (e.phase == Phase::active) {
    e.cls = c;
    return;
  }
  // Same age in its phase: only the class changes.
  auto& y = clients_[e.client].yielding;
  y.erase({e.cls, e.seq, id});
  e.cls = c;
  y.emplace(e.cls, e.seq, id);
}

bool ConnSlots::toWaiting(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.phase == Phase::active) move(id, it->second, Phase::waiting);
  return true;
}

void ConnSlots::leaveWaiting(uint64_t id) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.phase == Phase::waiting) move(id, it->second, Phase::active);
}

void ConnSlots::toIdle(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.phase == Phase::idle) return;
  move(id, it->second, Phase::idle);
}

void ConnSlots::remove(uint64_t id) { drop(id); }

}  // namespace corvane::httpd::detail
