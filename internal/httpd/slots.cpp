#include "internal/httpd/slots.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace corvane::httpd::detail {

bool IsLoopbackHost(std::string_view host) { return host.starts_with("127.") || host == "::1"; }

namespace {

// The 16 bytes of an IPv6 address in text (a zone after "%" aside), or nothing.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::array<uint16_t, 8> groups{};
  size_t n = 0, gap = 8;  // gap: where "::" stands, in groups
  size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
  }
  while (i < text.size()) {
    size_t end = text.find(':', i);
    std::string_view part = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (part.find('.') != std::string_view::npos) {
      // An IPv4 address in the last 32 bits.
      if (end != std::string_view::npos || n > 6) return std::nullopt;
      uint32_t v4 = 0;
      size_t j = 0;
      for (int octet = 0; octet < 4; ++octet) {
        unsigned v = 256;
        auto [p, ec] = std::from_chars(part.data() + j, part.data() + part.size(), v);
        if (ec != std::errc() || v > 255 || p == part.data() + j) return std::nullopt;
        j = static_cast<size_t>(p - part.data());
        if (octet < 3) {
          if (j >= part.size() || part[j] != '.') return std::nullopt;
          ++j;
        }
        v4 = v4 << 8 | v;
      }
      if (j != part.size()) return std::nullopt;
      groups[n++] = static_cast<uint16_t>(v4 >> 16);
      groups[n++] = static_cast<uint16_t>(v4 & 0xffff);
      break;
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc() || p != part.data() + part.size() || part.empty() || part.size() > 4 || n >= 8) {
      return std::nullopt;
    }
    groups[n++] = static_cast<uint16_t>(v);
    if (end == std::string_view::npos) break;
    i = end + 1;
    if (i < text.size() && text[i] == ':') {
      if (gap != 8) return std::nullopt;
      gap = n;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  if (gap == 8 ? n != 8 : n > 7) return std::nullopt;
  std::array<uint16_t, 8> full{};
  for (size_t g = 0; g < gap && g < n; ++g) full[g] = groups[g];
  for (size_t g = gap; g < n; ++g) full[8 - (n - g)] = groups[g];
  std::array<uint8_t, 16> b{};
  for (size_t g = 0; g < 8; ++g) {
    b[2 * g] = static_cast<uint8_t>(full[g] >> 8);
    b[2 * g + 1] = static_cast<uint8_t>(full[g] & 0xff);
  }
  return b;
}

}  // namespace

std::string ShareAddressOf(std::string_view host) {
  auto b = ParseIPv6(host);
  if (!b) return std::string(host);
  auto group = [&](size_t g) { return static_cast<unsigned>((*b)[2 * g]) << 8 | (*b)[2 * g + 1]; };
  const bool mapped = group(0) == 0 && group(1) == 0 && group(2) == 0 && group(3) == 0 && group(4) == 0 &&
                      group(5) == 0xffff;
  if (mapped) return fmt::format("{}.{}.{}.{}", (*b)[12], (*b)[13], (*b)[14], (*b)[15]);
  if (IsLoopbackHost(host)) return std::string(host);
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

bool ConnSlots::Rank::operator<(const Rank& o) const {
  if (key != o.key) return key < o.key;
  if (held != o.held) return held > o.held;
  if (oldest != o.oldest) return oldest < o.oldest;
  return client->serial < o.client->serial;
}

ConnSlots::Rank ConnSlots::rankOf(const Client& c, const Queue& q) {
  return {.key = 0, .held = q.size(), .oldest = q.begin()->first, .client = &c};
}

ConnSlots::Rank ConnSlots::rankOf(const Client& c, const Bodies& b) {
  const auto& [moving, seq, id] = *b.begin();
  return {.key = moving ? 1 : 0, .held = b.size(), .oldest = seq, .client = &c};
}

template <class Set>
void ConnSlots::rerank(Ranking& ranking, Client& c, Set& set, const typename Set::value_type& item, bool add) {
  if (!set.empty()) ranking.erase(rankOf(c, set));
  if (add) {
    set.insert(item);
  } else {
    set.erase(item);
  }
  if (!set.empty()) ranking.insert(rankOf(c, set));
}

void ConnSlots::rerankHead(Client& c, int tier, std::pair<uint64_t, uint64_t> item, bool add) {
  Ranking& ranking = headsBy_[c.loopback];
  auto ranks = [&](bool in) {
    const size_t held = std::max(c.headCount(), limits_.browserHeads);
    for (int t : {0, 1}) {
      if (c.heads[t].empty()) continue;
      Rank r{.key = t, .held = held, .oldest = c.heads[t].begin()->first, .client = &c};
      if (in) {
        ranking.insert(r);
      } else {
        ranking.erase(r);
      }
    }
  };
  ranks(false);
  if (add) {
    c.heads[tier].insert(item);
  } else {
    c.heads[tier].erase(item);
  }
  ranks(true);
}

// A browser opens its connections to a server at once and then keeps them: an
// address that goes on opening heads loses little with each, since it opens
// another at once (a flood reopening what gives way).
double ConnSlots::lostLevel(Opens& o, Clock::time_point now) const {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - o.at).count());
  o.level = std::max(0.0, o.level - elapsed * limits_.browserOpens);
  o.at = std::max(o.at, now);
  return o.level;
}

void ConnSlots::countLost(const std::string& client) {
  if (limits_.browserOpens <= 0) return;
  // Those drained to nothing are forgotten, a few at each count.
  for (int n = 0; n < 2 && !opensOrder_.empty(); ++n) {
    auto it = opens_.find(opensOrder_.front());
    if (lostLevel(it->second, now_) > 0) break;
    opens_.erase(it);
    opensOrder_.pop_front();
  }
  auto [it, made] = opens_.try_emplace(client);
  Opens& o = it->second;
  if (made) {
    o.at = now_;
    o.order = opensOrder_.insert(opensOrder_.end(), client);
  } else {
    opensOrder_.splice(opensOrder_.end(), opensOrder_, o.order);
  }
  o.level = lostLevel(o, now_) + 1;
}

bool ConnSlots::opensFast(const std::string& client) {
  auto it = opens_.find(client);
  return it != opens_.end() && lostLevel(it->second, now_) > static_cast<double>(2 * limits_.browserHeads);
}

void ConnSlots::setFast(Client& c, bool fast) {
  if (fast == c.fast) return;
  // Its heads change tier.
  std::vector<uint64_t> heads;
  for (const Queue& q : c.heads) {
    for (const auto& item : q) heads.push_back(item.second);
  }
  for (uint64_t id : heads) unindex(id, entries_.at(id));
  c.fast = fast;
  for (uint64_t id : heads) index(id, entries_.at(id));
}

ConnSlots::Need ConnSlots::needFor(bool loopback, Phase into, bool seat) const {
  Need n;
  if (into == Phase::head) {
    n.head = limits_.maxHeads > 0 && heads_ >= limits_.maxHeads;
    if (!loopback && limits_.loopbackReserve > 0 && limits_.loopbackReserve < limits_.maxHeads) {
      n.headOthers = otherHeads_ >= limits_.maxHeads - limits_.loopbackReserve;
    }
  }
  if (into == Phase::body) n.body = limits_.maxBodies > 0 && bodies_ >= limits_.maxBodies;
  if (seat && limits_.maxConns > 0) {
    n.any = placed_ >= limits_.maxConns;
    if (!loopback && limits_.loopbackReserve > 0 && limits_.loopbackReserve < limits_.maxConns) {
      n.nonLoopback = nonLoopback_ >= limits_.maxConns - limits_.loopbackReserve;
    }
  }
  return n;
}

// Among the heads of a tier, ranked by what their addresses hold, the first
// that may go; the cheap tier before the arriving one. See the header.
uint64_t ConnSlots::pickHead(bool othersOnly, const Client* own, bool counted) const {
  // A newcomer's address counts it among its heads.
  const size_t mine = counted && own != nullptr ? own->headCount() : 0;
  const size_t withIt = std::max(mine + 1, limits_.browserHeads);
  const size_t least = counted ? withIt : 0;
  for (int tier : {0, 1}) {
    std::optional<Rank> best;
    auto consider = [&](const Rank& r) {
      if (!best || r < *best) best = r;
    };
    for (bool loopback : {false, true}) {
      if (othersOnly && loopback) continue;
      const Ranking& r = headsBy_[loopback];
      auto it = r.lower_bound(Rank{.key = tier, .held = SIZE_MAX});
      if (it != r.end() && it->key == tier && counted && it->client == own) ++it;
      if (it != r.end() && it->key == tier && it->held >= least) consider(*it);
    }
    if (mine > 0 && !own->heads[tier].empty() && !(othersOnly && own->loopback)) {
      consider(Rank{.key = tier, .held = withIt, .oldest = own->heads[tier].begin()->first, .client = own});
    }
    if (best) return best->client->heads[best->key].begin()->second;
  }
  return 0;
}

uint64_t ConnSlots::pickBody() const {
  return bodiesBy_.empty() ? 0 : std::get<2>(*bodiesBy_.begin()->client->bodies.begin());
}

uint64_t ConnSlots::pickPlace(bool othersOnly, Class cls, const Client* own) const {
  for (size_t k = 0; k < 3; ++k) {
    // The share of the class's places: them over the addresses that want them
    // (the newcomer's too), never below a lab's worth.
    const size_t wanting = wanting_[k] + (own == nullptr || own->placed[k] == 0 ? 1 : 0);
    const size_t share = std::max(limits_.labShare, limits_.maxConns / wanting);
    if (own != nullptr && own->placed[k] >= share) {
      if (uint64_t v = pickOverShare(othersOnly, cls, k, share, own)) return v;
      continue;
    }
    // Rule 2 of the header: what moves no data (while an address is over its
    // share, only its own), then for a newcomer with credentials 2a, then 2b.
    const Rank* best = nullptr;
    if (!placedBy_[k].empty() && placedBy_[k].begin()->held > share) {
      if (uint64_t v = overShare(othersOnly, k, share, own, true)) return v;
    } else {
      for (bool loopback : {false, true}) {
        if (othersOnly && loopback) continue;
        const Ranking& r = stillBy_[k][loopback];
        if (!r.empty() && (best == nullptr || *r.begin() < *best)) best = &*r.begin();
      }
      if (best != nullptr) return best->client->still[k].begin()->second;
    }
    if (cls == Class::anonymous || k > static_cast<size_t>(cls)) continue;
    if (uint64_t v = overShare(othersOnly, k, share, own)) return v;
    PaceLevel pace = kStill;
    for (bool loopback : {false, true}) {
      if (othersOnly && loopback) continue;
      const auto& byPace = pacedBy_[k][loopback];
      if (byPace.empty()) continue;
      const auto& [p, r] = *byPace.begin();
      if (p == kFast && k != static_cast<size_t>(Class::anonymous)) continue;
      if (best == nullptr || p < pace || (p == pace && *r.begin() < *best)) {
        best = &*r.begin();
        pace = p;
      }
    }
    if (best != nullptr) return best->client->paced[k].at(pace).begin()->second;
  }
  return 0;
}

uint64_t ConnSlots::overShare(bool othersOnly, size_t k, size_t share, const Client* own, bool stillOnly) const {
  // Each such address holds more than a lab's worth: a few at most are looked at.
  for (const Rank& r : placedBy_[k]) {
    if (r.held <= share) break;
    if (r.client == own || (othersOnly && r.client->loopback)) continue;
    if (!r.client->still[k].empty()) return r.client->still[k].begin()->second;
    if (!stillOnly && !r.client->paced[k].empty()) return r.client->paced[k].begin()->second.begin()->second;
  }
  return 0;
}

// Rule 2a of the header, for a newcomer whose address already holds its share.
uint64_t ConnSlots::pickOverShare(bool othersOnly, Class cls, size_t k, size_t share, const Client* own) const {
  const bool mine = !(othersOnly && own->loopback);
  if (mine && !own->still[k].empty()) return own->still[k].begin()->second;
  if (cls == Class::anonymous || k > static_cast<size_t>(cls)) return 0;
  if (uint64_t v = overShare(othersOnly, k, share, own)) return v;
  if (!mine || own->paced[k].empty()) return 0;
  const auto& [pace, q] = *own->paced[k].begin();
  if (pace == kFast && k != static_cast<size_t>(Class::anonymous)) return 0;
  return q.begin()->second;
}

bool ConnSlots::choose(const Client* own, bool loopback, Phase into, bool seat, Class cls, bool newcomer,
                       std::vector<uint64_t>& chosen) {
  // One victim for each need, by the rule of its share; dropped only when
  // together they make room. A victim frees what it held at once, so four are
  // more than any set of needs asks.
  for (int round = 0; round < 4; ++round) {
    Need n = needFor(loopback, into, seat);
    if (n.none()) return true;
    uint64_t v = 0;
    if (n.head || n.headOthers) {
      v = pickHead(n.headOthers, own, newcomer);
    } else if (n.body) {
      v = pickBody();
    } else {
      v = pickPlace(n.nonLoopback, cls, own);
    }
    if (v == 0) break;
    unindex(v, entries_.at(v));
    chosen.push_back(v);
  }
  if (needFor(loopback, into, seat).none()) return true;
  for (uint64_t v : chosen) index(v, entries_.at(v));
  chosen.clear();
  return false;
}

void ConnSlots::countPlace(Client& c, size_t k, bool add) {
  if (c.placed[k] > 0) {
    placedBy_[k].erase(Rank{.held = c.placed[k], .oldest = c.serial, .client = &c});
  } else {
    ++wanting_[k];
  }
  c.placed[k] += add ? 1 : -1;
  if (c.placed[k] > 0) {
    placedBy_[k].insert(Rank{.held = c.placed[k], .oldest = c.serial, .client = &c});
  } else {
    --wanting_[k];
  }
}

void ConnSlots::index(uint64_t id, const Entry& e) {
  Client& c = e.client->second;
  const bool loopback = c.loopback;
  const size_t k = static_cast<size_t>(e.cls);
  if (e.inHeadShare()) {
    rerankHead(c, headTier(e), {e.seq, id}, true);
    ++heads_;
    otherHeads_ += !loopback;
  }
  if (e.phase == Phase::body) {
    rerank(bodiesBy_, c, c.bodies, {!e.still(), e.seq, id}, true);
    ++bodies_;
  }
  if (e.placed) {
    ++placed_;
    nonLoopback_ += !loopback;
    countPlace(c, k, true);
    if (e.still()) {
      rerank(stillBy_[k][loopback], c, c.still[k], {e.since, id}, true);
    } else if (e.paced()) {
      rerank(pacedBy_[k][loopback][e.pace], c, c.paced[k][e.pace], {e.since, id}, true);
    }
  }
  if (e.still() && e.phase != Phase::idle) ++waiting_;
}

void ConnSlots::unindex(uint64_t id, const Entry& e) {
  Client& c = e.client->second;
  const bool loopback = c.loopback;
  const size_t k = static_cast<size_t>(e.cls);
  if (e.inHeadShare()) {
    rerankHead(c, headTier(e), {e.seq, id}, false);
    --heads_;
    otherHeads_ -= !loopback;
  }
  if (e.phase == Phase::body) {
    rerank(bodiesBy_, c, c.bodies, {!e.still(), e.seq, id}, false);
    --bodies_;
  }
  if (e.placed) {
    --placed_;
    nonLoopback_ -= !loopback;
    countPlace(c, k, false);
    if (e.still()) {
      rerank(stillBy_[k][loopback], c, c.still[k], {e.since, id}, false);
    } else if (e.paced()) {
      auto& byPace = pacedBy_[k][loopback];
      auto r = byPace.find(e.pace);
      auto q = c.paced[k].find(e.pace);
      rerank(r->second, c, q->second, {e.since, id}, false);
      if (q->second.empty()) c.paced[k].erase(q);
      if (r->second.empty()) byPace.erase(r);
    }
  }
  if (e.still() && e.phase != Phase::idle) --waiting_;
}

// Heads, bodies and idle connections are anonymous whatever the connection
// carried before: only a request's checked credentials give it a class. An idle
// connection moves no data; in any other phase that is for its waits to tell.
void ConnSlots::move(uint64_t id, Entry& e, Phase phase) {
  unindex(id, e);
  e.phase = phase;
  e.waits = false;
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
  // A head that ends before it is in (its time is up, its client went) is lost
  // to its address as one that gave way is.
  if (it->second.phase == Phase::head) countLost(it->second.client->first);
  unindex(id, it->second);
  forget(id);
}

void ConnSlots::forget(uint64_t id) {
  auto it = entries_.find(id);
  auto c = it->second.client;
  entries_.erase(it);
  if (--c->second.total == 0) clients_.erase(c);
}

void ConnSlots::dropAll(const std::vector<uint64_t>& chosen, std::vector<uint64_t>& victims) {
  for (uint64_t v : chosen) {
    const Entry& e = entries_.at(v);
    if (e.phase == Phase::head) countLost(e.client->first);
    gone_[v] = Gone{.cls = e.cls, .pace = e.pace, .rate = e.rate};
    forget(v);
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

bool ConnSlots::admit(uint64_t id, const std::string& host, std::vector<uint64_t>& victims, Clock::time_point now) {
  const std::string client = ShareAddressOf(host);
  const bool loopback = IsLoopbackHost(client);
  now_ = std::max(now_, now);
  const bool fast = opensFast(client);
  auto known = clients_.find(client);
  if (known != clients_.end()) setFast(known->second, fast);
  const Client* own = known == clients_.end() ? nullptr : &known->second;
  std::vector<uint64_t> chosen;
  // With a place when one is free or one gives way; else in the head share alone,
  // until its class is known.
  bool seat = choose(own, loopback, Phase::head, true, Class::anonymous, true, chosen);
  if (!seat && (limits_.maxHeads == 0 || !choose(own, loopback, Phase::head, false, Class::anonymous, true, chosen))) {
    return false;
  }
  dropAll(chosen, victims);
  auto [c, made] = clients_.try_emplace(client);
  if (made) {
    c->second.serial = ++serial_;
    c->second.loopback = loopback;
    c->second.fast = fast;
  }
  ++c->second.total;
  Entry& e = entries_[id];
  e.client = c;
  e.placed = seat;
  e.phase = Phase::head;
  e.seq = e.since = ++seq_;
  index(id, e);
  return true;
}

bool ConnSlots::enter(uint64_t id, Phase phase, std::vector<uint64_t>& victims) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.phase == phase) return true;
  if (Need n = needFor(it->second.client->second.loopback, phase, false); !n.none()) {
    uint64_t v = phase == Phase::head ? pickHead(n.headOthers, nullptr, false) : pickBody();
    if (v != 0 && v != id) {
      unindex(v, entries_.at(v));
      dropAll({v}, victims);
    }
  }
  move(id, it->second, phase);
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
  Entry& e = it->second;
  std::vector<uint64_t> chosen;
  // The admin always gets in: past the cap when nothing gives way.
  if (!choose(&e.client->second, e.client->second.loopback, Phase::active, true, e.cls, false, chosen) &&
      e.cls != Class::admin) {
    return false;
  }
  dropAll(chosen, victims);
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
  if (e.phase == Phase::body && !e.waits) {
    unindex(id, e);
    e.waits = true;
    index(id, e);
  }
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
    return;
  }
  if (e.waits) {
    unindex(id, e);
    e.waits = false;
    index(id, e);
  }
  if (e.phase != Phase::idle) setPace(id, e, kFast);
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
