#include "internal/httpd/slots.h"

#include <algorithm>

namespace corvane::httpd::detail {

bool IsLoopbackHost(std::string_view host) { return host.starts_with("127.") || host == "::1"; }

namespace {

bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

ConnSlots::Need ConnSlots::needFor(const std::string& client, bool loopback, Phase into, bool newcomer,
                                   const std::vector<uint64_t>& chosen) const {
  size_t heads = heads_, bodies = bodies_, total = entries_.size(), others = nonLoopback_, mine = 0;
  if (auto c = clients_.find(client); c != clients_.end()) mine = c->second.total;
  for (uint64_t id : chosen) {
    const Entry& e = entries_.at(id);
    heads -= e.phase == Phase::head;
    bodies -= e.phase == Phase::body;
    others -= !e.loopback;
    mine -= e.client == client;
    --total;
  }
  Need n;
  if (into == Phase::head) n.head = limits_.maxHeads > 0 && heads >= limits_.maxHeads;
  if (into == Phase::body) n.body = limits_.maxBodies > 0 && bodies >= limits_.maxBodies;
  if (newcomer) {
    n.perClient = limits_.maxPerClient > 0 && mine >= limits_.maxPerClient;
    if (limits_.maxConns > 0) {
      n.any = total >= limits_.maxConns;
      if (!loopback && limits_.loopbackReserve > 0 && limits_.loopbackReserve < limits_.maxConns) {
        n.nonLoopback = others >= limits_.maxConns - limits_.loopbackReserve;
      }
    }
  }
  return n;
}

uint64_t ConnSlots::pick(Need need, const std::string& newcomer, const std::vector<uint64_t>& chosen) const {
  // A full share gives up one of its own phase; an address at its limit one of its
  // idle connections; the overall cap any connection not serving a request.
  const bool heads = !need.body && !need.perClient;
  const bool bodies = !need.head && !need.perClient;
  const bool idle = !need.head && !need.body;
  if (!heads && !bodies && !idle) return 0;
  uint64_t best = 0, bestSeq = 0;
  size_t bestCount = 0;
  for (const auto& [name, c] : clients_) {
    if (need.perClient && name != newcomer) continue;
    if (need.nonLoopback && IsLoopbackHost(name)) continue;
    size_t count = 0;
    uint64_t oldest = 0, oldestSeq = UINT64_MAX;
    auto scan = [&](const Queue& q, Phase phase) {
      size_t excluded = 0;
      for (uint64_t id : chosen) {
        const Entry& e = entries_.at(id);
        excluded += e.client == name && e.phase == phase;
      }
      count += q.size() - excluded;
      for (const auto& [seq, id] : q) {
        if (contains(chosen, id)) continue;
        if (seq < oldestSeq) {
          oldestSeq = seq;
          oldest = id;
        }
        break;
      }
    };
    if (heads) scan(c.heads, Phase::head);
    if (bodies) scan(c.bodies, Phase::body);
    if (idle) scan(c.idle, Phase::idle);
    if (count == 0) continue;
    if (name == newcomer) ++count;
    if (count > bestCount || (count == bestCount && oldestSeq < bestSeq)) {
      best = oldest;
      bestSeq = oldestSeq;
      bestCount = count;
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
    case Phase::idle:
      c.idle.emplace(e.seq, id);
      break;
    case Phase::active:
      break;
  }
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
    case Phase::idle:
      it->second.idle.erase({e.seq, id});
      break;
    case Phase::active:
      break;
  }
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

bool ConnSlots::admit(uint64_t id, const std::string& client, std::vector<uint64_t>& victims, Refusal* why) {
  if (why) *why = Refusal::none;
  const bool loopback = IsLoopbackHost(client);
  // Victims are chosen first and dropped only when together they make room.
  std::vector<uint64_t> chosen;
  auto refuse = [&](Refusal r) {
    if (why) *why = r;
    return false;
  };
  for (int round = 0; round < 4; ++round) {
    Need n = needFor(client, loopback, Phase::head, true, chosen);
    if (n.none()) break;
    uint64_t v = pick(n, client, chosen);
    // No one connection frees every place needed: free them one by one.
    if (v == 0 && n.perClient) {
      v = pick(Need{.perClient = true}, client, chosen);
      if (v == 0) return refuse(Refusal::perClient);
    }
    if (v == 0 && n.head) v = pick(Need{.head = true}, client, chosen);
    if (v == 0 && n.nonLoopback) v = pick(Need{.nonLoopback = true}, client, chosen);
    if (v == 0 && n.any) v = pick(Need{.any = true}, client, chosen);
    if (v == 0) return refuse(Refusal::overall);
    chosen.push_back(v);
  }
  if (Need n = needFor(client, loopback, Phase::head, true, chosen); !n.none()) {
    return refuse(n.perClient ? Refusal::perClient : Refusal::overall);
  }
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
  if (Need n = needFor(it->second.client, it->second.loopback, phase, false, {}); !n.none()) {
    if (uint64_t v = pick(n, it->second.client, {}); v != 0 && v != id) {
      drop(v);
      victims.push_back(v);
    }
  }
  Entry& e = entries_.at(id);
  unplace(id, e);
  e.phase = phase;
  place(id, e);
  return true;
}

bool ConnSlots::toHead(uint64_t id, std::vector<uint64_t>& victims) { return enter(id, Phase::head, victims); }

bool ConnSlots::toBody(uint64_t id, std::vector<uint64_t>& victims) { return enter(id, Phase::body, victims); }

bool ConnSlots::toActive(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.phase == Phase::active) return true;
  unplace(id, it->second);
  it->second.phase = Phase::active;
  place(id, it->second);
  return true;
}

void ConnSlots::toIdle(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.phase == Phase::idle) return;
  unplace(id, it->second);
  it->second.phase = Phase::idle;
  place(id, it->second);
}

void ConnSlots::remove(uint64_t id) { drop(id); }

}  // namespace corvane::httpd::detail
