#pragma once
// Connection accounting of the server: which connections may hold a place, and
// which to drop to make room. Not part of httpd's interface; the server calls it
// under its own lock, on every accept: each call costs a logarithm of what it
// holds (addresses are kept ranked by what each may give up).
//
// A connection is a head from its accept (TLS handshake included) until its
// request head has arrived; a body while it reads the body of a request whose
// credentials are not checked yet; waiting while the handler of a request waits on
// its client (a reply the client does not take, a body that does not come);
// active while a request is otherwise served; and idle while it waits for the
// next request on a kept-alive connection. Each connection has a pace, told by
// its stream while it waits on its client: it moves no data (idle, or a client
// that neither sends nor takes anything), moves below the place rate (slower is
// lower), or moves at least that fast. Heads and bodies have their own, smaller
// shares, so clients that never finish a head or a body cannot hold every place.
//
// This is the one statement of who gives way; the server's options (httpd.h)
// and the code below point here.
//
// An address is what a client is counted as: an IPv4 address, or an IPv6 /64
// (ShareAddressOf): one machine may take as many addresses of its /64 as it
// likes, so its addresses hold one share between them.
//
// When places run short, what a client holds gives way by who the client is
// first, then by how little it moves (judged over its own time), then by how
// much its address holds, then by age; never bytes already sent (a reply
// written keeps its tail), and the admin always gets in:
//   1. class: without credentials first (handshakes, heads, anonymous bodies,
//      idle connections, anonymous requests), then technicians (one shared code
//      is no strong identity), the admin's last;
//   2. within a class, what moves no data, to any newcomer (while an address
//      holds more than its share of the class, only that address's). What
//      moves gives way only to a newcomer with credentials: before they are
//      checked its class is not known (a bare connect, a request without them),
//      and it takes nothing that moves, however slowly. Then, to one of the
//      class or a higher one:
//      a. an address holding more than its share of the class's places, whatever
//         its pace, to a newcomer from another address; the address holding the
//         most first. The share is the places divided among the addresses
//         holding or wanting places of the class, never below a lab's worth
//         (labShare): one address at a fast pace no longer holds every place,
//         and a lab behind one address (or one /64) keeps its downloads. A
//         newcomer from an address that already holds its share takes nothing of
//         the class from an address within its share, however slow or still
//         that looks: its own that move no data give way, then (its class known)
//         those of addresses over their share, then its own slowest below the
//         place rate;
//      b. the slowest, below the place rate; and without credentials whatever
//         its pace while it waits on its client.
//      Otherwise a request with credentials at the place rate keeps its place,
//      and what the server works for (a request being served, a body read as it
//      came: briefly) always does. A pace is what the request moved since its
//      head came in, over that time, up to the last few seconds; a request in its
//      first second has no pace yet and is not ranked below the place rate;
//   3. then the address holding the most connections of that class that move
//      alike (no data, or at that pace), so one address (or clients behind one)
//      that stalls goes before others of its class, and a lab whose downloads
//      move is not first for one that paused (within an address over its share:
//      its slowest);
//   4. then the one that has waited longest (a head: since it began).
// A newcomer's handshake and head take a place of the head share: it takes a
// place of what moves no data at once, and otherwise waits in the head share
// without a place until its class is known; the admin always gets one, past the
// cap when nothing gives way. A request with credentials that gets no place is
// refused; one without is served from the head share (the server closes its
// connection after it).
//
// The shares of heads and of anonymous bodies give up one of their own, ranked
// by what an address holds in that share alone (a connection kept idle between
// requests is neither). In the head share what gives way is what costs least to
// lose: first a head that sends nothing (nothing for a second since its
// connect, or for two seconds within its head) or one of an address that opens
// heads far faster than a browser does (it lost more than twice a browser's
// worth of heads at once and browserOpens a second, heads that gave way or ended
// before they were in, opening each again at once; an address whose heads come
// in, however many it opens, loses none); only
// then a head that is arriving, so an address's heads that keep arriving keep
// their place for the head's time limit while cheaper ones are there. Within
// each, the head of the address holding the most heads, the oldest (a newcomer
// only pushes out heads of addresses holding at least as many as its own would
// with it, so an attacker who reconnects only pushes out its own kind; up to a
// browser's worth of heads, browserHeads, count alike, so a browser's requests
// beginning at once on its new and kept connections go by age among a flood of
// one head from each of many addresses, not first). In the body share a body
// that moves no data goes before one that moves, then of the address holding the
// most bodies, the oldest.
//
// While places are free, no address is limited. A few places of the overall cap
// and of the head share are kept for loopback clients (the console on the
// machine).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/httpd/pace.h"

namespace corvane::httpd::detail {

// 127.0.0.0/8 and ::1 (an IPv4-mapped address shows as IPv4 here).
bool IsLoopbackHost(std::string_view host);
// The address a host counts as for every share and ranking: an IPv6 host its /64
// ("2001:db8:1:2::/64"; one machine takes as many addresses of it as it likes),
// an IPv4-mapped one its IPv4 address, ::1 and anything else itself.
std::string ShareAddressOf(std::string_view host);

class ConnSlots {
 public:
  struct Limits {
    size_t maxConns = 0;         // 0: no overall limit
    size_t maxHeads = 0;         // 0: heads share the overall limit only
    size_t maxBodies = 0;        // 0: bodies share the overall limit only
    size_t loopbackReserve = 0;  // of maxConns and of maxHeads, for loopback clients only
    // Under pressure an address's share of a class's places is never less than
    // this: a lab behind one address.
    size_t labShare = 64;
    // In the head share an address's heads count as at least this many: a
    // browser's connections to one server (six) beginning requests at once.
    size_t browserHeads = 6;
    // Heads an address may lose a second (heads that gave way or ended before
    // they were in) beyond twice a browser's worth at once before it opens them
    // far faster than a browser does: each it loses it opens again at once (0:
    // no address does).
    double browserOpens = 1.0;
  };
  using Clock = std::chrono::steady_clock;
  // Who a request's checked credentials say its client is; the order is the order
  // of giving way (lowest first).
  enum class Class : uint8_t { anonymous, technician, admin };
  // What a connection pushed out was, for the log.
  struct Gone {
    Class cls = Class::anonymous;
    PaceLevel pace = kStill;
    int64_t rate = 0;  // bytes a second, as its stream last told it
  };
  explicit ConnSlots(Limits l) : limits_(l) {}

  // A new connection `id` from `host` (counted as ShareAddressOf(host)) at `now`
  // (the accounting's clock: it never goes back). Admitted as a head, possibly
  // after dropping others (their ids are appended to `victims`; their sockets are
  // the caller's to shut down): with a place when one is free or one that moves
  // no data gives way, else without one in the head share; or refused (nothing
  // may give way for it), and then nothing is dropped.
  bool admit(uint64_t id, const std::string& host, std::vector<uint64_t>& victims, Clock::time_point now = Clock::now());
  // A kept-alive connection whose next request begins: a head again, pushing out
  // another head when the share is full. False when it was dropped meanwhile.
  bool toHead(uint64_t id, std::vector<uint64_t>& victims);
  // A request's body is waited for while its credentials are not checked: pushes
  // out another such body when their share is full. False when it was dropped
  // meanwhile.
  bool toBody(uint64_t id, std::vector<uint64_t>& victims);
  // The request is served: its head is in and it has no body, its body is in, or
  // its credentials were checked. False when the connection was dropped meanwhile.
  bool toActive(uint64_t id);
  // A connection without a place takes one by its class, pushing out what gives
  // way for it. True when it has a place (or had one).
  bool takePlace(uint64_t id, std::vector<uint64_t>& victims);
  // The request's credentials were checked (or stopped being valid): its class
  // until the reply is sent. A connection without a place then takes one; false
  // when none gives way for it.
  bool setClass(uint64_t id, Class c, std::vector<uint64_t>& victims);
  // A connection waits on its client: a request being served becomes waiting; a
  // head or an anonymous body stays what it is. `pace` is how fast the client
  // moves: kStill when it neither sends nor takes anything. Called again, only
  // the pace (and `rate`, for the log) changes. False when the connection was
  // dropped meanwhile.
  bool toWaiting(uint64_t id, PaceLevel pace = kStill, int64_t rate = 0);
  // The wait on the client is over: the connection moves again.
  void leaveWaiting(uint64_t id);
  // The reply is sent; the connection waits for the next request.
  void toIdle(uint64_t id);
  // The connection ended (nothing happens for one dropped before).
  void remove(uint64_t id);
  // What a victim just appended was; each is told once.
  std::optional<Gone> takeGone(uint64_t id);

  bool holds(uint64_t id) const { return entries_.contains(id); }
  bool placed(uint64_t id) const {
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.placed;
  }
  size_t count() const { return entries_.size(); }
  // Heads and connections waiting without a place: the head share.
  size_t heads() const { return heads_; }
  size_t bodies() const { return bodies_; }
  // Connections that wait on a client that moves no data (heads, bodies and
  // requests; idle ones aside).
  size_t waiting() const { return waiting_; }

 private:
  enum class Phase { head, body, waiting, active, idle };
  using Queue = std::set<std::pair<uint64_t, uint64_t>>;           // (seq or since, id), oldest first
  using Bodies = std::set<std::tuple<bool, uint64_t, uint64_t>>;  // (moving, seq, id): what moves no data first
  // An address's connections, each in the queues of what it may give way as.
  struct Client {
    uint64_t serial = 0;  // the order addresses came in, for ties
    bool loopback = false;
    bool fast = false;  // opens heads far faster than a browser does
    size_t total = 0;
    Queue heads[2];  // in the head share, by seq: by headTier
    size_t headCount() const { return heads[0].size() + heads[1].size(); }
    Bodies bodies;
    size_t placed[3] = {0, 0, 0};         // of each class: holding a place
    Queue still[3];                       // of those: moving no data, by since
    std::map<PaceLevel, Queue> paced[3];  // and waiting on a client that moves, by pace, then since
  };
  using Clients = std::map<std::string, Client, std::less<>>;
  struct Entry {
    Clients::iterator client;
    bool placed = true;  // counts against the overall cap; else in the head share
    Phase phase = Phase::head;
    Class cls = Class::anonymous;
    PaceLevel pace = kFast;
    int64_t rate = 0;
    uint64_t seq = 0;    // when it entered its phase; older is smaller
    uint64_t since = 0;  // when it came to its pace (a head: its start)
    bool waits = false;  // a body's read waits on its client now (else the server reads what came)
    bool still() const { return pace == kStill; }
    bool inHeadShare() const { return phase == Phase::head || !placed; }
    // Holds a place and waits on a client that moves: ranked by its pace.
    bool paced() const {
      return placed && !still() && (phase == Phase::waiting || (phase == Phase::body && waits));
    }
  };
  // An address among others with something to give up: by `key` (lower first),
  // then the one holding more of it, then the one whose oldest is older.
  struct Rank {
    int key = 0;
    size_t held = 0;
    uint64_t oldest = 0;
    const Client* client = nullptr;
    bool operator<(const Rank& o) const;
  };
  using Ranking = std::set<Rank>;
  static Rank rankOf(const Client& c, const Queue& q);
  static Rank rankOf(const Client& c, const Bodies& b);
  // What a head costs to lose: 0 for one that sends nothing (still) or whose
  // address opens heads far faster than a browser does, 1 for one arriving.
  static int headTier(const Entry& e) { return e.still() || e.client->second.fast ? 0 : 1; }
  // Adds a head to its address's queue of its tier or takes it out, keeping the
  // address's two ranks (by its heads of both tiers, counted as at least a
  // browser's worth) in the head ranking.
  void rerankHead(Client& c, int tier, std::pair<uint64_t, uint64_t> item, bool add);
  // Counts a head that `client` lost; whether it opens heads far faster than a
  // browser does (at the accounting's clock).
  void countLost(const std::string& client);
  bool opensFast(const std::string& client);
  // The address's heads change tier when it becomes fast or no longer is.
  void setFast(Client& c, bool fast);
  // What a victim must be to free the places a newcomer needs.
  struct Need {
    bool head = false;         // the head share is full: a head
    bool headOthers = false;   // the head share of other clients is full: a head not of loopback
    bool body = false;         // the body share is full: a body
    bool nonLoopback = false;  // the share of other clients is full: not loopback
    bool any = false;          // the overall cap is full: one that gives way
    bool none() const { return !head && !headOthers && !body && !nonLoopback && !any; }
  };

  // What a connection from loopback or not going `into` a phase needs freed;
  // `seat`: it also needs a place of the overall cap.
  Need needFor(bool loopback, Phase into, bool seat) const;
  // The head that gives way by the head share's rule (above), not of loopback
  // when `othersOnly`; for a newcomer (`counted`) from `own` (null: none yet),
  // only of addresses holding at least as many heads as its own would with it.
  // 0 when none.
  uint64_t pickHead(bool othersOnly, const Client* own, bool counted) const;
  // The body that gives way: one that moves no data first, then of the address
  // holding the most bodies, the oldest; 0 when none.
  uint64_t pickBody() const;
  // What gives way for a place of the overall cap to a newcomer of class `cls`
  // (anonymous: not known) from `own` (null: none yet), by the order above; 0
  // when nothing does.
  uint64_t pickPlace(bool othersOnly, Class cls, const Client* own) const;
  // Of class k: a connection of an address other than `own` holding more than
  // `share`, the one holding the most first (what moves no data, else unless
  // `stillOnly` its slowest); 0 when none.
  uint64_t overShare(bool othersOnly, size_t k, size_t share, const Client* own, bool stillOnly = false) const;
  // What gives way to a newcomer whose address `own` already holds its share of
  // class k; 0 when nothing.
  uint64_t pickOverShare(bool othersOnly, Class cls, size_t k, size_t share, const Client* own) const;
  // Victims for every need of a newcomer (`newcomer`: one not yet admitted) or of
  // a connection from `own`, by the rules of each share. They leave the indexes
  // at once, so that each next pick sees the room the others make; false (and
  // they are back) when no set of them makes room.
  bool choose(const Client* own, bool loopback, Phase into, bool seat, Class cls, bool newcomer,
              std::vector<uint64_t>& chosen);
  // Moves a connection that is not a body into the body phase, or one that is not
  // a head into the head phase, pushing out another of that phase when its share
  // is full.
  bool enter(uint64_t id, Phase phase, std::vector<uint64_t>& victims);
  void move(uint64_t id, Entry& e, Phase phase);
  void setPace(uint64_t id, Entry& e, PaceLevel pace);
  void index(uint64_t id, const Entry& e);
  void unindex(uint64_t id, const Entry& e);
  // One place of class `k` more or less for `c`.
  void countPlace(Client& c, size_t k, bool add);
  // Adds `item` to `set`, one of `c`'s queues, or takes it out, keeping `c`'s rank.
  template <class Set>
  void rerank(Ranking& ranking, Client& c, Set& set, const typename Set::value_type& item, bool add);
  void drop(uint64_t id);
  // Forgets an entry already out of the indexes.
  void forget(uint64_t id);
  // Drops the chosen, already out of the indexes, and tells them as victims.
  void dropAll(const std::vector<uint64_t>& chosen, std::vector<uint64_t>& victims);

  Limits limits_;
  std::unordered_map<uint64_t, Entry> entries_;
  Clients clients_;
  std::unordered_map<uint64_t, Gone> gone_;
  // The addresses holding something that may give way, ranked: heads and bodies
  // by loopback or not, what holds a place by class, loopback or not (and pace).
  Ranking headsBy_[2];
  Ranking bodiesBy_;
  Ranking stillBy_[3][2];
  std::map<PaceLevel, Ranking> pacedBy_[3][2];
  Ranking placedBy_[3];        // by class: how many places each address holds
  size_t wanting_[3] = {0, 0, 0};  // by class: addresses holding places of it
  size_t heads_ = 0;
  size_t otherHeads_ = 0;  // of those, not of loopback
  size_t bodies_ = 0;
  size_t waiting_ = 0;
  size_t placed_ = 0;
  size_t nonLoopback_ = 0;  // placed ones
  uint64_t seq_ = 0;
  uint64_t serial_ = 0;
  // Heads each address lost lately, by address (it outlives the address's
  // connections): a level that each loss raises by one and that drains at
  // browserOpens a second; oldest first, so drained ones are dropped.
  struct Opens {
    double level = 0;
    Clock::time_point at{};
    std::list<std::string>::iterator order;
  };
  // Its level at `now`, drained.
  double lostLevel(Opens& o, Clock::time_point now) const;
  Clock::time_point now_{};
  std::unordered_map<std::string, Opens> opens_;
  std::list<std::string> opensOrder_;
};

}  // namespace corvane::httpd::detail
