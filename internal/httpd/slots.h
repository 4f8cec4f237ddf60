#pragma once
// Connection accounting of the server: which connections may hold a place, and
// which to drop to make room. Not part of httpd's interface; the server calls it
// under its own lock.
//
// A connection is a head from its accept (TLS handshake included) until its
// request head has arrived; a body while it reads the body of a request whose
// credentials are not checked yet; waiting while the handler of a request waits on
// its client (a reply the client does not take, a checked body that does not
// come); active while a request is otherwise served; and idle while it waits for
// the next request on a kept-alive connection. An idle connection moves no data,
// nor does one whose read has waited on its client for a while; a reply that
// waits behind a full socket buffer moves data as long as the stream sees its
// client take it at the minimum rate. Heads and bodies have their own,
// smaller shares of the overall cap, so clients that never finish a head or a body
// cannot hold every place.
//
// When places run short, what gives way is chosen by who the client is before
// how much its address holds:
//   1. class: without credentials first (handshakes, heads, anonymous bodies,
//      idle connections, an anonymous reply not taken), then technicians (one
//      shared code is no strong identity), the admin's last;
//   2. within a class, what moves no data (idle, or waiting on a client that
//      neither sends nor takes anything) before what moves at a usable pace;
//   3. then the address holding the most connections of that class that move
//      no data, so one address (or clients behind one) that stalls gives way
//      before others of its class; a busy address whose clients move is not
//      first for one that paused (a lab of six downloads behind one address
//      whose reader lagged a moment, beside a thousand that never read);
//   4. then the one that has waited longest.
// A newcomer's class is not known until its head is in, so it only takes the
// place of what moves no data, lowest class first: a request moving at a usable
// pace (and one being served) never gives way to it, and when nothing else is
// left the newcomer is refused. The shares of heads and of anonymous bodies give
// up one of their own: a head of the address holding the most, the oldest (a
// newcomer only pushes out heads of addresses holding at least as many as its
// own would with it, so an attacker who reconnects only pushes out its own
// kind), and a body that moves no data before one that moves. While places are
// free, no address is limited. A few places of the overall cap are kept for
// loopback clients (the console on the machine).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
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
    size_t maxHeads = 0;         // 0: heads share the overall limit only
    size_t maxBodies = 0;        // 0: bodies share the overall limit only
    size_t loopbackReserve = 0;  // of maxConns, for loopback clients only
  };
  // Who a request's checked credentials say its client is; the order is the order
  // of giving way (lowest first).
  enum class Class : uint8_t { anonymous, technician, admin };
  explicit ConnSlots(Limits l) : limits_(l) {}

  // A new connection `id` from the address `client`. Admitted as a head, possibly
  // after dropping others (their ids are appended to `victims`; their sockets are
  // the caller's to shut down); or refused (nothing may give way for it), and then
  // nothing is dropped.
  bool admit(uint64_t id, const std::string& client, std::vector<uint64_t>& victims);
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
  // The request's credentials were checked: its class until the reply is sent.
  void setClass(uint64_t id, Class c);
  // A connection waits on its client: a request being served becomes waiting; a
  // head or an anonymous body stays what it is. `moving`: the client still takes
  // the reply at a usable pace (it may sit behind a full socket buffer); without
  // it the connection moves no data. Called again, only `moving` changes. False
  // when the connection was dropped meanwhile.
  bool toWaiting(uint64_t id, bool moving = false);
  // The wait on the client is over: the connection moves again.
  void leaveWaiting(uint64_t id);
  // The reply is sent; the connection waits for the next request.
  void toIdle(uint64_t id);
  // The connection ended (nothing happens for one dropped before).
  void remove(uint64_t id);

  bool holds(uint64_t id) const { return entries_.contains(id); }
  size_t count() const { return entries_.size(); }
  size_t heads() const { return heads_; }
  size_t bodies() const { return bodies_; }
  // Connections that wait on a client that moves no data (heads, bodies and
  // requests; idle ones aside).
  size_t waiting() const { return waiting_; }

 private:
  enum class Phase { head, body, waiting, active, idle };
  struct Entry {
    std::string client;
    bool loopback = false;
    Phase phase = Phase::head;
    Class cls = Class::anonymous;
    bool still = false;  // moves no data: idle, or waiting on a client that does nothing
    uint64_t seq = 0;    // when it entered its phase; older is smaller
    uint64_t since = 0;  // when it last came to move no data (a head: its start)
  };
  using Queue = std::set<std::pair<uint64_t, uint64_t>>;  // (seq, id), oldest first
  // (class, seq, id): lowest class first, then oldest.
  using Ranked = std::set<std::tuple<Class, uint64_t, uint64_t>>;
  // (moving, seq, id): what moves no data first, then oldest.
  using Bodies = std::set<std::tuple<bool, uint64_t, uint64_t>>;
  struct Client {
    size_t total = 0;
    size_t byClass[3] = {0, 0, 0};     // its connections of each class
    size_t stillByClass[3] = {0, 0, 0};  // of those, the ones that move no data
    Queue heads;
    Bodies bodies;
    Ranked still;  // every connection that moves no data
  };
  // What a victim must be to free the places a newcomer needs.
  struct Need {
    bool head = false;         // the head share is full: a head
    bool body = false;         // the body share is full: a body
    bool nonLoopback = false;  // the share of other clients is full: not loopback
    bool any = false;          // the overall cap is full: any that moves no data
    bool none() const { return !head && !body && !nonLoopback && !any; }
  };

  Need needFor(bool loopback, Phase into, bool newcomer, const std::vector<uint64_t>& chosen) const;
  // The victim that frees what `need` asks for, by the order above; 0 when none.
  // A head share only gives up heads of addresses holding at least `minHeads`
  // connections without credentials, the newcomer's counting it too.
  uint64_t pick(Need need, const std::string& newcomer, bool counted, size_t minHeads,
                const std::vector<uint64_t>& chosen) const;
  // Moves a connection that is not a body into the body phase, or one that is not
  // a head into the head phase, pushing out another of that phase when its share
  // is full.
  bool enter(uint64_t id, Phase phase, std::vector<uint64_t>& victims);
  void move(uint64_t id, Entry& e, Phase phase);
  void setStill(uint64_t id, Entry& e, bool still);
  void place(uint64_t id, Entry& e);
  void unplace(uint64_t id, const Entry& e);
  void drop(uint64_t id);

  Limits limits_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::map<std::string, Client, std::less<>> clients_;
  size_t heads_ = 0;
  size_t bodies_ = 0;
  size_t waiting_ = 0;
  size_t nonLoopback_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace corvane::httpd::detail
