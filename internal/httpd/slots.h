#pragma once
// Connection accounting of the server: which connections may hold a place, and
// which to drop to make room. Not part of httpd's interface; the server calls it
// under its own lock.
//
// A connection is a head from its accept (TLS handshake included) until its
// request head has arrived; a body while it reads the body of a request whose
// credentials are not checked yet; active while a request is served; and idle
// while it waits for the next request on a kept-alive connection. Heads and
// bodies have their own, smaller shares of the overall cap, so clients that never
// finish a head or a body cannot hold every place; when a limit is reached, a
// newcomer pushes out the oldest unfinished (head, body or idle) connection of the
// address that holds the most of them, rather than being refused. Over the
// per-address limit the address's own oldest idle connection gives way. Active
// connections are never pushed out. A few places of the overall cap are kept for
// loopback clients (the console on the machine).

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::httpd::detail {

// 127.0.0.0/8 and ::1 (an IPv4-mapped address shows as IPv4 here).
bool IsLoopbackHost(std::string_view host);

class ConnSlots {
 public:
  struct Limits {
    size_t maxConns = 0;         // 0: no overall limit
    size_t maxPerClient = 0;     // 0: none
    size_t maxHeads = 0;         // 0: heads share the overall limit only
    size_t maxBodies = 0;        // 0: bodies share the overall limit only
    size_t loopbackReserve = 0;  // of maxConns, for loopback clients only
  };
  // Why a newcomer was refused.
  enum class Refusal {
    none,
    perClient,  // its address holds its limit, none of them idle
    overall,    // every place it may take is serving a request
  };
  explicit ConnSlots(Limits l) : limits_(l) {}

  // A new connection `id` from the address `client`. Admitted as a head, possibly
  // after dropping others (their ids are appended to `victims`; their sockets are
  // the caller's to shut down); or refused, and then nothing is dropped.
  bool admit(uint64_t id, const std::string& client, std::vector<uint64_t>& victims, Refusal* why = nullptr);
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
  // The reply is sent; the connection waits for the next request.
  void toIdle(uint64_t id);
  // The connection ended (nothing happens for one dropped before).
  void remove(uint64_t id);

  bool holds(uint64_t id) const { return entries_.contains(id); }
  size_t count() const { return entries_.size(); }
  size_t heads() const { return heads_; }
  size_t bodies() const { return bodies_; }

 private:
  enum class Phase { head, body, active, idle };
  struct Entry {
    std::string client;
    bool loopback = false;
    Phase phase = Phase::head;
    uint64_t seq = 0;  // when it entered its phase; older is smaller
  };
  using Queue = std::set<std::pair<uint64_t, uint64_t>>;  // (seq, id), oldest first
  struct Client {
    size_t total = 0;
    Queue heads, bodies, idle;
  };
  // What a victim must be to free the places a newcomer needs.
  struct Need {
    bool head = false;         // the head share is full: a head
    bool body = false;         // the body share is full: a body
    bool perClient = false;    // the newcomer's address is at its limit: an idle one of it
    bool nonLoopback = false;  // the share of other clients is full: not loopback
    bool any = false;          // the overall cap is full: any unfinished connection
    bool none() const { return !head && !body && !perClient && !nonLoopback && !any; }
  };

  Need needFor(const std::string& client, bool loopback, Phase into, bool newcomer,
               const std::vector<uint64_t>& chosen) const;
  // The oldest eligible connection of the address with the most eligible ones (the
  // newcomer's address counts it too); 0 when none.
  uint64_t pick(Need need, const std::string& newcomer, const std::vector<uint64_t>& chosen) const;
  // Moves a connection that is not a body into the body phase, or one that is not
  // a head into the head phase, pushing out another of that phase when its share
  // is full.
  bool enter(uint64_t id, Phase phase, std::vector<uint64_t>& victims);
  void place(uint64_t id, Entry& e);
  void unplace(uint64_t id, const Entry& e);
  void drop(uint64_t id);

  Limits limits_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::map<std::string, Client, std::less<>> clients_;
  size_t heads_ = 0;
  size_t bodies_ = 0;
  size_t nonLoopback_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace corvane::httpd::detail
