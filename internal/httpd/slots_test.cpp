// Connection accounting without sockets: who gets a place and who is pushed out.
#include "internal/httpd/slots.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace corvane::httpd::detail {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Admits `id` and returns the victims; fails the test when refused.
std::vector<uint64_t> admitted(ConnSlots& s, uint64_t id, const std::string& from) {
  std::vector<uint64_t> victims;
  EXPECT_TRUE(s.admit(id, from, victims)) << id << " from " << from;
  return victims;
}

using Class = ConnSlots::Class;

bool refused(ConnSlots& s, uint64_t id, const std::string& from) {
  std::vector<uint64_t> victims;
  bool ok = s.admit(id, from, victims);
  EXPECT_THAT(victims, IsEmpty()) << "a refusal dropped others";
  return !ok;
}

// Sets the class of a connection that has a place: nothing gives way for it.
void classed(ConnSlots& s, uint64_t id, Class cls) {
  std::vector<uint64_t> v;
  EXPECT_TRUE(s.setClass(id, cls, v)) << id;
  EXPECT_THAT(v, IsEmpty()) << id;
}

TEST(ConnSlots, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.0.0.33", true}, {"127.255.255.254", true}, {"::1", true},
               {"192.0.2.1", false}, {"10.127.0.1", false}, {"::2", false},           {"", false},
               {"2001:db8::1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(ConnSlots, AFullHeadSharePushesOutTheOldestHeadOfTheBusiestAddress) {
  ConnSlots s({.maxConns = 100, .maxHeads = 4});
  for (uint64_t id : {1, 2, 3}) EXPECT_THAT(admitted(s, id, "192.0.2.2"), IsEmpty());
  EXPECT_THAT(admitted(s, 4, "192.0.2.3"), IsEmpty());
  EXPECT_EQ(s.heads(), 4u);
  // .2 holds three heads, so its oldest goes.
  EXPECT_THAT(admitted(s, 5, "192.0.2.4"), ElementsAre(1u));
  // .2 holds two, .3 one and the newcomer: a tie, broken by age (2 is older than 4).
  EXPECT_THAT(admitted(s, 6, "192.0.2.3"), ElementsAre(2u));
  // .3 now holds two (4 and 6), .2 one and the newcomer: again the older of the two.
  EXPECT_THAT(admitted(s, 7, "192.0.2.2"), ElementsAre(3u));
  EXPECT_EQ(s.heads(), 4u);
  EXPECT_EQ(s.count(), 4u);
  for (uint64_t gone : {1, 2, 3}) {
    EXPECT_FALSE(s.holds(gone));
    EXPECT_FALSE(s.toActive(gone));
    std::vector<uint64_t> v;
    EXPECT_FALSE(s.toHead(gone, v));
    s.remove(gone);  // its thread ends later: nothing happens
  }
  EXPECT_EQ(s.count(), 4u);

  // A head that is in no longer counts against the share.
  EXPECT_TRUE(s.toActive(5));
  EXPECT_THAT(admitted(s, 8, "192.0.2.9"), IsEmpty());
}

// Heads of one address told as moving no data in another order than they came
// (each by its own thread): under the overall cap the oldest goes, then the next.
TEST(ConnSlots, AFullCapPushesOutTheOldestStillHeadWhicheverWasToldFirst) {
  ConnSlots s({.maxConns = 3});
  for (uint64_t id : {1, 2, 3}) admitted(s, id, "192.0.2.2");
  for (uint64_t id : {3, 1, 2}) EXPECT_TRUE(s.toWaiting(id));
  EXPECT_THAT(admitted(s, 4, "192.0.2.4"), ElementsAre(1u));
  // One that moved and is still again keeps its age.
  s.leaveWaiting(2);
  EXPECT_TRUE(s.toWaiting(2));
  EXPECT_THAT(admitted(s, 5, "192.0.2.5"), ElementsAre(2u));
}

TEST(ConnSlots, ConnectionsServingARequestKeepTheirPlaces) {
  ConnSlots s({.maxConns = 4, .maxHeads = 3});
  for (uint64_t id : {1, 2, 3, 4}) {
    admitted(s, id, "192.0.2.2");
    EXPECT_TRUE(s.toActive(id));
  }
  // A newcomer waits in the head share without a place: its class is not known.
  EXPECT_THAT(admitted(s, 5, "192.0.2.3"), IsEmpty());
  EXPECT_FALSE(s.placed(5));
  EXPECT_EQ(s.heads(), 1u);
  EXPECT_TRUE(s.toActive(5));
  std::vector<uint64_t> v;
  EXPECT_FALSE(s.takePlace(5, v));
  EXPECT_FALSE(s.setClass(5, Class::technician, v));
  EXPECT_THAT(v, IsEmpty());
  s.remove(5);
  // One waits for its next request: a newcomer may take its place.
  s.toIdle(2);
  EXPECT_THAT(admitted(s, 5, "192.0.2.3"), ElementsAre(2u));
  EXPECT_TRUE(s.placed(5));
  // The overall cap takes what moves no data: the idle 3, not the older head 5 of
  // .3, a newcomer in progress.
  s.toIdle(3);
  EXPECT_THAT(admitted(s, 6, "192.0.2.4"), ElementsAre(3u));
  s.remove(1);
  EXPECT_THAT(admitted(s, 7, "192.0.2.4"), IsEmpty());
  EXPECT_EQ(s.count(), 4u);
}

TEST(ConnSlots, AnonymousBodiesHaveTheirOwnShareAndTheBusiestAddressGivesWay) {
  ConnSlots s({.maxConns = 100, .maxHeads = 10, .maxBodies = 3});
  std::vector<uint64_t> v;
  for (auto [id, from] : {std::pair<uint64_t, const char*>{1, "192.0.2.3"}, {2, "192.0.2.2"}, {3, "192.0.2.2"}}) {
    admitted(s, id, from);
    EXPECT_TRUE(s.toBody(id, v));
  }
  EXPECT_THAT(v, IsEmpty());
  EXPECT_EQ(s.bodies(), 3u);
  // A request served meanwhile keeps its place.
  admitted(s, 4, "192.0.2.2");
  EXPECT_TRUE(s.toActive(4));
  // .2 holds two bodies: its oldest goes, not the older one of .3.
  admitted(s, 5, "192.0.2.4");
  EXPECT_EQ(s.heads(), 1u);
  EXPECT_TRUE(s.toBody(5, v));
  EXPECT_THAT(v, ElementsAre(2u));
  EXPECT_FALSE(s.holds(2));
  EXPECT_TRUE(s.holds(4));
  EXPECT_EQ(s.bodies(), 3u);
  // A body that is in (or whose credentials were checked) leaves the share.
  EXPECT_TRUE(s.toActive(3));
  v.clear();
  admitted(s, 6, "192.0.2.4");
  EXPECT_TRUE(s.toBody(6, v));
  EXPECT_THAT(v, IsEmpty());
  EXPECT_EQ(s.bodies(), 3u);
  EXPECT_FALSE(s.toBody(2, v));  // dropped before
}

TEST(ConnSlots, TheOverallCapTakesAnonymousBodiesLikeHeads) {
  ConnSlots s({.maxConns = 3, .maxHeads = 3, .maxBodies = 3});
  std::vector<uint64_t> v;
  admitted(s, 1, "192.0.2.2");
  EXPECT_TRUE(s.toActive(1));
  admitted(s, 2, "192.0.2.2");
  EXPECT_TRUE(s.toBody(2, v));
  admitted(s, 3, "192.0.2.3");
  EXPECT_TRUE(s.toBody(3, v));
  // Both bodies wait on their clients: they move no data.
  EXPECT_TRUE(s.toWaiting(2));
  EXPECT_TRUE(s.toWaiting(3));
  // .2 holds two anonymous places (one serving), .3 one: .2's body goes.
  EXPECT_THAT(admitted(s, 4, "192.0.2.4"), ElementsAre(2u));
  EXPECT_TRUE(s.toActive(3));
  EXPECT_TRUE(s.toActive(4));
  EXPECT_THAT(admitted(s, 5, "192.0.2.5"), IsEmpty());
  EXPECT_FALSE(s.placed(5));
}

TEST(ConnSlots, PlacesKeptForLoopback) {
  ConnSlots s({.maxConns = 4, .loopbackReserve = 2});
  admitted(s, 1, "192.0.2.1");
  admitted(s, 2, "192.0.2.2");
  EXPECT_TRUE(s.toActive(1));
  EXPECT_TRUE(s.toActive(2));
  // Other clients have their two places, both serving: refused.
  EXPECT_TRUE(refused(s, 3, "192.0.2.3"));
  EXPECT_THAT(admitted(s, 3, "127.0.0.1"), IsEmpty());
  EXPECT_THAT(admitted(s, 4, "::1"), IsEmpty());
  // Full: a loopback newcomer pushes out the loopback head that has waited
  // longest on its client.
  EXPECT_TRUE(s.toWaiting(3));
  EXPECT_TRUE(s.toWaiting(4));
  EXPECT_THAT(admitted(s, 5, "127.0.0.5"), ElementsAre(3u));
  // Another client's head may be pushed out by another client, never a loopback one.
  s.toIdle(2);
  EXPECT_THAT(admitted(s, 6, "192.0.2.3"), ElementsAre(2u));
  EXPECT_TRUE(s.toActive(6));
  EXPECT_TRUE(refused(s, 7, "192.0.2.4"));
}

TEST(ConnSlots, AKeptAliveConnectionWhoseNextRequestBeginsTakesAHeadPlace) {
  ConnSlots s({.maxConns = 10, .maxHeads = 2});
  admitted(s, 1, "192.0.2.1");
  EXPECT_TRUE(s.toActive(1));
  s.toIdle(1);
  admitted(s, 2, "192.0.2.2");
  admitted(s, 3, "192.0.2.3");
  std::vector<uint64_t> victims;
  EXPECT_TRUE(s.toHead(1, victims));
  EXPECT_THAT(victims, ElementsAre(2u));
  EXPECT_EQ(s.heads(), 2u);
  victims.clear();
  EXPECT_TRUE(s.toHead(1, victims));  // already one: nothing changes
  EXPECT_THAT(victims, IsEmpty());
}

// The head share ranks addresses by their heads alone: a kept connection idle
// between requests is no head, so the admin's browser (one kept connection and a
// new head) goes by age among addresses of one head each, not first. (Heads
// counted one by one here: an address of two goes first.)
TEST(ConnSlots, TheHeadShareRanksAddressesByTheirHeadsAlone) {
  ConnSlots s({.maxConns = 100, .maxHeads = 4, .browserHeads = 1});
  admitted(s, 1, "198.51.100.1");
  admitted(s, 2, "198.51.100.2");
  // The admin's browser: a connection kept between requests, then a new one.
  admitted(s, 3, "203.0.113.5");
  EXPECT_TRUE(s.toActive(3));
  classed(s, 3, Class::admin);
  s.toIdle(3);
  admitted(s, 4, "203.0.113.5");
  admitted(s, 5, "198.51.100.3");
  struct Step {
    const char* from;
    uint64_t victim;
    const char* why;
  } steps[] = {
      {"198.51.100.10", 1, "one head each: the oldest, not the admin's newest"},
      {"198.51.100.11", 2, "one head each: the next oldest"},
      {"198.51.100.5", 4, "the admin's head is the oldest now"},
      {"198.51.100.5", 100 + 2, "an address of two heads with the newcomer: its own oldest"},
      {"203.0.113.5", 5, "the admin's address holds no head: the oldest"},
  };
  uint64_t id = 100;
  for (const auto& st : steps) {
    EXPECT_THAT(admitted(s, id, st.from), ElementsAre(st.victim)) << st.why;
    ++id;
  }
  EXPECT_TRUE(s.holds(3));
  EXPECT_EQ(s.heads(), 4u);
}

// A browser begins requests at once on its kept connections and on new ones:
// up to a browser's worth, its heads go by age among a flood of one head from
// each of many addresses; an address holding more still goes first.
TEST(ConnSlots, ABrowsersHeadsAtOnceGoByAgeAmongOneHeadEach) {
  ConnSlots s({.maxConns = 100, .maxHeads = 7});
  admitted(s, 1, "198.51.100.1");
  admitted(s, 2, "198.51.100.2");
  // The admin's browser: two kept connections beginning their next requests and
  // a new one in its handshake.
  for (uint64_t id : {3, 4}) {
    admitted(s, id, "203.0.113.5");
    EXPECT_TRUE(s.toActive(id));
    classed(s, id, Class::admin);
    s.toIdle(id);
  }
  admitted(s, 5, "203.0.113.5");
  std::vector<uint64_t> v;
  for (uint64_t id : {3, 4}) EXPECT_TRUE(s.toHead(id, v));
  EXPECT_THAT(v, IsEmpty());
  admitted(s, 6, "198.51.100.3");
  // Newcomers of one head each push out the oldest heads, not the browser's.
  EXPECT_THAT(admitted(s, 10, "198.51.100.10"), IsEmpty());
  EXPECT_THAT(admitted(s, 11, "198.51.100.11"), ElementsAre(1u));
  EXPECT_THAT(admitted(s, 12, "198.51.100.12"), ElementsAre(2u));
  EXPECT_TRUE(s.holds(3));
  EXPECT_TRUE(s.holds(4));
  EXPECT_TRUE(s.holds(5));
  // One address of seven heads holds more than a browser: its oldest goes first.
  ConnSlots t({.maxConns = 100, .maxHeads = 8});
  admitted(t, 1, "198.51.100.1");
  for (uint64_t id = 2; id <= 8; ++id) admitted(t, id, "192.0.2.66");
  EXPECT_THAT(admitted(t, 9, "198.51.100.9"), ElementsAre(2u));
  EXPECT_TRUE(t.holds(1));
}

// What gives way in the head share is what costs least to lose. Heads from ten
// addresses, five each, each opened again the moment it gives way (500 a
// second): once they open far faster than a browser does, their heads go before
// the head of an admin on a slow link that has been arriving for a second, and
// before the browser's six opened at once; the flood pushes out only its own.
TEST(ConnSlots, HeadsOfAnAddressOpeningThemFarFasterThanABrowserGoBeforeArrivingOnes) {
  ConnSlots s({.maxConns = 1000, .maxHeads = 40});
  const auto t0 = ConnSlots::Clock::time_point(1000h);
  std::map<uint64_t, std::string> from;
  std::deque<std::string> reopen;
  for (int a = 0; a < 10; ++a) {
    for (int n = 0; n < 5; ++n) reopen.push_back(fmt::format("192.0.2.{}", a));
  }
  uint64_t next = 1;
  std::vector<uint64_t> honest;
  auto open = [&](const std::string& addr, ConnSlots::Clock::time_point at) {
    std::vector<uint64_t> v;
    const uint64_t id = next++;
    EXPECT_TRUE(s.admit(id, addr, v, at)) << addr;
    from[id] = addr;
    for (uint64_t gone : v) {
      EXPECT_THAT(honest, ::testing::Not(::testing::Contains(gone))) << "at " << (at - t0) / 1ms << " ms";
      reopen.push_back(from.at(gone));
    }
    return id;
  };
  for (int step = 0; step < 650; ++step) {
    const auto at = t0 + step * 2ms;
    if (step == 150) honest.push_back(open("198.51.100.7", at));  // the admin's sign-in, arriving
    if (step == 200) {
      for (int n = 0; n < 6; ++n) honest.push_back(open("203.0.113.5", at));  // a browser's six at once
    }
    std::string addr = reopen.front();
    reopen.pop_front();
    open(addr, at);
  }
  for (uint64_t id : honest) EXPECT_TRUE(s.holds(id)) << id;
  EXPECT_EQ(s.heads(), 40u);
}

// A head that has sent nothing for a while goes before one that is arriving,
// though its address holds fewer heads and it came later.
TEST(ConnSlots, AHeadThatSendsNothingGoesBeforeAnArrivingOne) {
  ConnSlots s({.maxConns = 100, .maxHeads = 3});
  admitted(s, 1, "198.51.100.1");
  admitted(s, 2, "198.51.100.1");
  admitted(s, 3, "203.0.113.9");
  EXPECT_TRUE(s.toWaiting(3));  // its stream saw nothing come for a while
  EXPECT_THAT(admitted(s, 4, "192.0.2.4"), ElementsAre(3u));
  EXPECT_THAT(admitted(s, 5, "192.0.2.5"), ElementsAre(1u)) << "then by what an address holds and age, as before";
}

// So does the share of anonymous bodies: the admin's sign-in beside its kept
// connection goes by age among addresses of one body each.
TEST(ConnSlots, TheBodyShareRanksAddressesByTheirBodiesAlone) {
  ConnSlots s({.maxConns = 100, .maxHeads = 10, .maxBodies = 3});
  std::vector<uint64_t> v;
  admitted(s, 1, "198.51.100.1");
  EXPECT_TRUE(s.toBody(1, v));
  admitted(s, 2, "203.0.113.5");
  EXPECT_TRUE(s.toActive(2));
  s.toIdle(2);
  admitted(s, 3, "203.0.113.5");
  EXPECT_TRUE(s.toBody(3, v));
  admitted(s, 4, "198.51.100.2");
  EXPECT_TRUE(s.toBody(4, v));
  for (auto [id, victim] : {std::pair<uint64_t, uint64_t>{5, 1}, {6, 3}}) {
    admitted(s, id, fmt::format("198.51.100.{}", id));
    EXPECT_TRUE(s.toBody(id, v));
    EXPECT_THAT(v, ElementsAre(victim)) << id;
    v.clear();
  }
  EXPECT_TRUE(s.holds(2));
}

// A few places of the head share are kept for loopback clients: a head flood
// from other addresses never keeps the console on the machine from its heads.
TEST(ConnSlots, TheHeadShareKeepsPlacesForLoopback) {
  ConnSlots s({.maxConns = 100, .maxHeads = 4, .loopbackReserve = 1});
  for (uint64_t id : {1, 2, 3}) EXPECT_THAT(admitted(s, id, fmt::format("198.51.100.{}", id)), IsEmpty());
  struct Step {
    uint64_t id;
    const char* from;
    std::vector<uint64_t> victims;
    const char* why;
  } steps[] = {
      {4, "198.51.100.4", {1}, "other clients hold all but the kept place: the oldest of theirs"},
      {5, "127.0.0.1", {}, "the console takes the kept place"},
      {6, "::1", {2}, "past it loopback heads rank like any others: the oldest"},
      {7, "198.51.100.7", {3}, "the oldest"},
      {8, "198.51.100.8", {4}, "the oldest"},
      {9, "198.51.100.9", {5}, "the console holds more than the kept place: its oldest goes like any"},
      {10, "198.51.100.10", {7}, "the kept place stays the console's: another client's head, not its older one"},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(admitted(s, st.id, st.from), st.victims) << st.why;
  }
  EXPECT_TRUE(s.holds(6));
  EXPECT_EQ(s.heads(), 4u);
}


// A connection from `from` whose request, served with `cls`, waits on its client.
void waitingOn(ConnSlots& s, uint64_t id, const std::string& from, Class cls) {
  admitted(s, id, from);
  EXPECT_TRUE(s.toActive(id));
  classed(s, id, cls);
  EXPECT_TRUE(s.toWaiting(id));
}

// A connection from `from` whose request, served with `cls`, waits on a client
// that still takes the reply at a usable pace.
void movingOn(ConnSlots& s, uint64_t id, const std::string& from, Class cls) {
  waitingOn(s, id, from, cls);
  EXPECT_TRUE(s.toWaiting(id, kFast));
}

// Who the client is decides first, then whether it moves data, then how much of
// its class its address holds, then how long it has waited. Newcomers never take
// the place of what moves data.
TEST(ConnSlots, ConnectionsGiveWayByClassThenStillnessThenLoadThenAge) {
  ConnSlots s({.maxConns = 15});
  // A lab behind one address: three downloads taken at pace, one stalled, made
  // after a stalled technician elsewhere.
  waitingOn(s, 1, "192.0.2.3", Class::technician);
  for (uint64_t id : {2, 3, 4}) movingOn(s, id, "192.0.2.1", Class::technician);
  waitingOn(s, 5, "192.0.2.1", Class::technician);
  waitingOn(s, 6, "192.0.2.2", Class::admin);
  movingOn(s, 7, "192.0.2.2", Class::admin);
  waitingOn(s, 8, "192.0.2.4", Class::anonymous);  // a reply not taken
  admitted(s, 9, "192.0.2.5");
  EXPECT_TRUE(s.toActive(9));
  s.toIdle(9);
  admitted(s, 10, "192.0.2.6");  // a head on its way
  admitted(s, 11, "192.0.2.7");
  EXPECT_TRUE(s.toWaiting(11));  // a head whose client sends nothing
  admitted(s, 12, "192.0.2.8");
  EXPECT_TRUE(s.toActive(12));  // served: never a victim
  // Two idle connections of one address, the youngest of all.
  for (uint64_t id : {13, 14}) {
    admitted(s, id, "192.0.2.9");
    EXPECT_TRUE(s.toActive(id));
    s.toIdle(id);
  }
  // A download of the lab stops being taken: it moves no data from now on.
  admitted(s, 15, "192.0.2.1");
  EXPECT_TRUE(s.toActive(15));
  classed(s, 15, Class::technician);
  EXPECT_TRUE(s.toWaiting(15, kFast));
  EXPECT_TRUE(s.toWaiting(15, kStill));
  EXPECT_EQ(s.waiting(), 6u);  // 1, 5, 6, 8, 11 and 15
  struct Step {
    uint64_t victim;  // 0: refused
    const char* why;
  } steps[] = {
      {13, "anonymous first; .9 holds two of them, which comes before age"},
      {8, "anonymous, each address one: the longest wait"},
      {9, "idle"},
      {11, "a head that sends nothing"},
      {14, "the last anonymous one"},
      {5, "technicians: the lab has two that move no data, before the older 1"},
      {1, "one each: the longest wait, though the lab holds the most technicians"},
      {15, "the last stalled technician"},
      {6, "the admin's last"},
      {0, "what is left moves data or is served"},
  };
  uint64_t id = 100;
  for (const auto& st : steps) {
    std::vector<uint64_t> v;
    std::string from = fmt::format("198.51.100.{}", id - 99);  // each newcomer from an address of its own
    bool in = s.admit(id, from, v);
    if (st.victim == 0) {
      EXPECT_FALSE(in) << st.why;
      EXPECT_THAT(v, IsEmpty()) << st.why;
    } else {
      EXPECT_TRUE(in) << st.why;
      EXPECT_THAT(v, ElementsAre(st.victim)) << st.why;
    }
    ++id;
  }
  for (uint64_t kept : {2, 3, 4, 7, 10, 12}) EXPECT_TRUE(s.holds(kept)) << kept;
  // A moving download that stalls gives way at once; one whose wait ends is
  // served again and does not.
  EXPECT_TRUE(s.toWaiting(3, kStill));
  s.leaveWaiting(2);
  std::vector<uint64_t> v;
  EXPECT_TRUE(s.admit(200, "198.51.100.200", v));
  EXPECT_THAT(v, ElementsAre(3u));
  EXPECT_TRUE(refused(s, 201, "198.51.100.201"));
}

// Within the share of anonymous bodies, one whose client sends nothing goes
// before one that arrives, whatever its address holds.
TEST(ConnSlots, AnAnonymousBodyThatMovesNoDataGivesWayFirst) {
  ConnSlots s({.maxConns = 100, .maxBodies = 3});
  std::vector<uint64_t> v;
  for (auto [id, from] : {std::pair<uint64_t, const char*>{1, "192.0.2.2"}, {2, "192.0.2.2"}, {3, "192.0.2.3"}}) {
    admitted(s, id, from);
    EXPECT_TRUE(s.toBody(id, v));
  }
  EXPECT_TRUE(s.toWaiting(3));
  admitted(s, 4, "192.0.2.4");
  EXPECT_TRUE(s.toBody(4, v));
  EXPECT_THAT(v, ElementsAre(3u));
  // Its client sends again: among bodies that move, the busiest address's oldest.
  EXPECT_TRUE(s.toWaiting(4));
  s.leaveWaiting(4);
  v.clear();
  admitted(s, 5, "192.0.2.5");
  EXPECT_TRUE(s.toBody(5, v));
  EXPECT_THAT(v, ElementsAre(1u));
}

// An attacker who reconnects only pushes out connections of addresses holding at
// least as many as its own would: its own, never an honest newcomer's head.
TEST(ConnSlots, AReconnectingAddressPushesOutItsOwnNotAnotherNewcomersHead) {
  ConnSlots s({.maxConns = 4});
  for (uint64_t id : {1, 2, 3}) waitingOn(s, id, "192.0.2.66", Class::technician);
  admitted(s, 4, "192.0.2.7");  // an honest client's head, anonymous
  std::vector<uint64_t> v;
  EXPECT_TRUE(s.admit(5, "192.0.2.66", v));
  EXPECT_THAT(v, ElementsAre(1u));
  EXPECT_TRUE(s.holds(4));
  // Another honest newcomer takes the place of what moves no data: the oldest
  // stalled technician, not the attacker's head on its way (a newcomer too).
  v.clear();
  EXPECT_TRUE(s.admit(6, "192.0.2.8", v));
  EXPECT_THAT(v, ElementsAre(2u));
  // Waits that end make the requests ones being served again: the attacker's
  // address has nothing left to give way, and the honest heads stay.
  s.leaveWaiting(2);
  s.leaveWaiting(3);
  EXPECT_EQ(s.waiting(), 0u);
  EXPECT_TRUE(refused(s, 7, "192.0.2.66"));
  EXPECT_TRUE(s.holds(4));
  EXPECT_TRUE(s.holds(6));
}

// A connection from `from` whose request, served with `cls`, waits on a client
// that moves at `pace`.
void pacedOn(ConnSlots& s, uint64_t id, const std::string& from, Class cls, PaceLevel pace) {
  waitingOn(s, id, from, cls);
  EXPECT_TRUE(s.toWaiting(id, pace, 1200));
}

// Every place held by requests that move data, just above the minimum: a
// newcomer waits in the head share until its credentials are checked, then takes
// the place of the slowest of its class or a lower one, by address and age; what
// moves at the place rate keeps its place, and the admin always gets in.
TEST(ConnSlots, WhatMovesTheLeastGivesWayOnceTheNewcomersClassIsKnown) {
  ConnSlots s({.maxConns = 7, .maxHeads = 4});
  pacedOn(s, 1, "192.0.2.1", Class::technician, 5);  // 16 KiB/s
  pacedOn(s, 2, "192.0.2.1", Class::technician, 5);
  pacedOn(s, 3, "192.0.2.1", Class::technician, 5);
  pacedOn(s, 4, "192.0.2.2", Class::technician, 2);  // 1.2 KiB/s
  pacedOn(s, 5, "192.0.2.3", Class::technician, 2);
  pacedOn(s, 6, "192.0.2.3", Class::technician, 2);
  pacedOn(s, 7, "192.0.2.4", Class::technician, kFast);  // a PC deploying an image
  struct Step {
    Class cls;       // the newcomer's credentials
    uint64_t victim;  // 0: refused
    const char* why;
  } steps[] = {
      {Class::technician, 5, "the slowest; .3 holds two of them, before the older 4"},
      {Class::technician, 4, "the slowest, one each: the longest wait"},
      {Class::technician, 6, "the last of the slowest"},
      {Class::technician, 1, "then the next slowest, of the address holding the most"},
      {Class::anonymous, 0, "without credentials: a technician's slow place is not its to take"},
  };
  uint64_t id = 100;
  for (const auto& st : steps) {
    std::string from = fmt::format("198.51.100.{}", id - 99);
    EXPECT_THAT(admitted(s, id, from), IsEmpty()) << st.why;
    EXPECT_FALSE(s.placed(id)) << st.why;
    EXPECT_TRUE(s.toActive(id));
    std::vector<uint64_t> v;
    EXPECT_FALSE(s.takePlace(id, v)) << "nothing moves no data: " << st.why;
    EXPECT_THAT(v, IsEmpty()) << st.why;
    bool in = st.cls == Class::anonymous ? s.takePlace(id, v) : s.setClass(id, st.cls, v);
    if (st.victim == 0) {
      EXPECT_FALSE(in) << st.why;
      EXPECT_THAT(v, IsEmpty()) << st.why;
    } else {
      EXPECT_TRUE(in) << st.why;
      EXPECT_THAT(v, ElementsAre(st.victim)) << st.why;
      EXPECT_EQ(s.takeGone(st.victim)->rate, 1200) << st.why;
      EXPECT_TRUE(s.placed(id)) << st.why;
      // It is served at the place rate from now on.
      EXPECT_TRUE(s.toWaiting(id, kFast));
    }
    ++id;
  }
  s.remove(104);
  // The admin's request takes the slowest technician's place; once only what
  // moves at the place rate is left, it is seated past the cap.
  for (uint64_t victim : {2u, 3u, 0u}) {
    admitted(s, id, "203.0.113.1");
    EXPECT_TRUE(s.toActive(id));
    std::vector<uint64_t> v;
    EXPECT_TRUE(s.setClass(id, Class::admin, v)) << victim;
    if (victim == 0) {
      EXPECT_THAT(v, IsEmpty());
    } else {
      EXPECT_THAT(v, ElementsAre(victim));
    }
    EXPECT_TRUE(s.toWaiting(id, kFast));
    ++id;
  }
  EXPECT_EQ(s.count(), 8u);
  EXPECT_TRUE(s.holds(7));
  // Without a place, an anonymous request is served from the head share; the
  // share still bounds how many wait so.
  for (uint64_t n = 0; n < 4; ++n) EXPECT_THAT(admitted(s, 300 + n, "203.0.113.9"), IsEmpty());
  EXPECT_THAT(admitted(s, 304, "203.0.113.10"), ElementsAre(300u));
}

// A slow anonymous request gives way to a technician newcomer before anything of
// a higher class, whatever moves less there; a technician who stops moving gives
// way to anyone.
TEST(ConnSlots, ClassComesBeforePace) {
  ConnSlots s({.maxConns = 3, .maxHeads = 2});
  pacedOn(s, 1, "192.0.2.1", Class::technician, 1);
  pacedOn(s, 2, "192.0.2.2", Class::anonymous, 6);
  pacedOn(s, 3, "192.0.2.3", Class::admin, 1);
  // Its class is known once its credentials are checked: then it takes that place.
  EXPECT_THAT(admitted(s, 4, "198.51.100.1"), IsEmpty());
  EXPECT_FALSE(s.placed(4));
  EXPECT_TRUE(s.toActive(4));
  std::vector<uint64_t> v;
  EXPECT_TRUE(s.setClass(4, Class::technician, v));
  EXPECT_THAT(v, ElementsAre(2u));
  EXPECT_TRUE(s.placed(4));
  EXPECT_TRUE(s.toWaiting(1, kStill));
  EXPECT_THAT(admitted(s, 5, "198.51.100.2"), ElementsAre(1u));
  EXPECT_TRUE(s.placed(5));
  EXPECT_TRUE(s.holds(3));
}

// Before its class is known a newcomer (a bare connect, or a request just after
// its head) takes only the place of what moves no data: console files or a
// sign-in at 32 KiB/s are not cut for it, nor anything that moves more slowly.
TEST(ConnSlots, ANewcomerOfUnknownClassTakesOnlyWhatMovesNoData) {
  struct Case {
    const char* what;
    bool body;  // a body sent, else a reply taken
    Class cls;
    PaceLevel pace;
  } cases[] = {
      {"console files taken at 32 KiB/s", false, Class::anonymous, 6},
      {"a reply taken at 1.2 KiB/s", false, Class::anonymous, 2},
      {"a sign-in body sent at 32 KiB/s", true, Class::anonymous, 6},
      {"a body sent at 1.2 KiB/s", true, Class::anonymous, 2},
      {"a technician's download at 1.2 KiB/s", false, Class::technician, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnSlots s({.maxConns = 2, .maxHeads = 4});
    std::vector<uint64_t> v;
    admitted(s, 1, "192.0.2.1");
    if (c.body) {
      EXPECT_TRUE(s.toBody(1, v));
    } else {
      EXPECT_TRUE(s.toActive(1));
      classed(s, 1, c.cls);
    }
    EXPECT_TRUE(s.toWaiting(1, c.pace, 32768));
    admitted(s, 2, "192.0.2.2");
    EXPECT_TRUE(s.toActive(2));
    // A bare connect waits in the head share.
    EXPECT_THAT(admitted(s, 3, "198.51.100.1"), IsEmpty());
    EXPECT_FALSE(s.placed(3));
    // Its head is in, without credentials.
    EXPECT_TRUE(s.toActive(3));
    EXPECT_FALSE(s.takePlace(3, v));
    EXPECT_THAT(v, IsEmpty());
    // Once the holder moves no data it gives way to anyone.
    EXPECT_TRUE(s.toWaiting(1, kStill));
    EXPECT_TRUE(s.takePlace(3, v));
    EXPECT_THAT(v, ElementsAre(1u));
  }
}

// Class first: a connection without credentials that waits on its client gives
// way to a newcomer with credentials whatever its pace. One the server works for
// keeps its place (a request being served, a body read as it came: brief, and
// the newcomer looks again), and a technician's download at the place rate keeps
// its place even for the admin, who goes past the cap.
TEST(ConnSlots, WithoutCredentialsGivesWayToCredentialsWhateverItsPace) {
  enum class Holder { reply, body, read, resumed, served };
  struct Case {
    const char* what;
    Holder holder;
    Class cls;
    PaceLevel pace;
    Class newcomer;
    bool givesWay;
  } cases[] = {
      {"console files taken at the place rate", Holder::reply, Class::anonymous, kFast, Class::technician, true},
      {"console files taken at the place rate", Holder::reply, Class::anonymous, kFast, Class::admin, true},
      {"a body sent at the place rate", Holder::body, Class::anonymous, kFast, Class::technician, true},
      {"a body sent at 32 KiB/s", Holder::body, Class::anonymous, 6, Class::technician, true},
      {"a body the server reads as it came, waiting for nothing", Holder::read, Class::anonymous, kFast,
       Class::technician, false},
      {"a body whose wait at 32 KiB/s is over", Holder::resumed, Class::anonymous, 6, Class::technician, false},
      {"a request without credentials being served", Holder::served, Class::anonymous, kFast, Class::technician,
       false},
      {"a request without credentials being served", Holder::served, Class::anonymous, kFast, Class::admin, false},
      {"a technician's download at the place rate", Holder::reply, Class::technician, kFast, Class::technician,
       false},
      {"a technician's download at the place rate", Holder::reply, Class::technician, kFast, Class::admin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, for a newcomer of class {}", c.what, static_cast<int>(c.newcomer)));
    ConnSlots s({.maxConns = 1, .maxHeads = 4});
    std::vector<uint64_t> v;
    admitted(s, 1, "192.0.2.1");
    if (c.holder == Holder::body || c.holder == Holder::read || c.holder == Holder::resumed) {
      EXPECT_TRUE(s.toBody(1, v));
    } else {
      EXPECT_TRUE(s.toActive(1));
      classed(s, 1, c.cls);
    }
    if (c.holder == Holder::reply || c.holder == Holder::body || c.holder == Holder::resumed) {
      EXPECT_TRUE(s.toWaiting(1, c.pace, 70000));
    }
    if (c.holder == Holder::resumed) s.leaveWaiting(1);
    EXPECT_THAT(admitted(s, 2, "198.51.100.2"), IsEmpty());
    EXPECT_FALSE(s.placed(2));
    EXPECT_TRUE(s.toActive(2));
    bool in = s.setClass(2, c.newcomer, v);
    if (c.givesWay) {
      EXPECT_TRUE(in);
      EXPECT_THAT(v, ElementsAre(1u));
      EXPECT_EQ(s.count(), 1u);
    } else {
      EXPECT_EQ(in, c.newcomer == Class::admin);
      EXPECT_THAT(v, IsEmpty());
      EXPECT_TRUE(s.holds(1));
    }
  }
}

// Connections of known addresses for the share tests: who holds what, and
// newcomers told by the address of the connection that gave way for them.
class Holdings {
 public:
  explicit Holdings(size_t places) : s_({.maxConns = places, .maxHeads = 256}) {}

  // `n` downloads of `cls` from `addr`, each taken at the place rate.
  void hold(const std::string& addr, size_t n, Class cls) {
    for (size_t i = 0; i < n; ++i) {
      from_[next_] = addr;
      ++held_[addr];
      movingOn(s_, next_++, addr, cls);
    }
  }
  // A newcomer from `addr` whose credentials are `cls`: the address of the one
  // that gave way for it; "" when it was refused, "past the cap" for an admin
  // for whom nothing gave way.
  std::string newcomer(const std::string& addr, Class cls) {
    uint64_t id = next_++;
    EXPECT_THAT(admitted(s_, id, addr), IsEmpty());
    EXPECT_TRUE(s_.toActive(id));
    std::vector<uint64_t> v;
    bool in = cls == Class::anonymous ? s_.takePlace(id, v) : s_.setClass(id, cls, v);
    EXPECT_LE(v.size(), 1u);
    if (!in) {
      EXPECT_THAT(v, IsEmpty());
      s_.remove(id);
      return "";
    }
    from_[id] = addr;
    ++held_[addr];
    EXPECT_TRUE(s_.toWaiting(id, kFast));
    if (v.empty()) return "past the cap";
    --held_[from_.at(v[0])];
    return from_.at(v[0]);
  }
  size_t held(const std::string& addr) { return held_[addr]; }

 private:
  ConnSlots s_;
  std::map<uint64_t, std::string> from_;
  std::map<std::string, size_t> held_;
  uint64_t next_ = 1;
};

// Under pressure an address holding more than its share of a class's places
// gives way to a newcomer of that class or a higher one from another address,
// whatever its pace. The share is the places over the addresses that want them:
// one address at the place rate no longer keeps every place, and a lab behind
// one address keeps every download.
TEST(ConnSlots, AnAddressHoldingMoreThanItsShareGivesWayToOtherAddresses) {
  for (size_t places : {size_t{1024}, size_t{4096}}) {
    SCOPED_TRACE(places);
    Holdings h(places);
    const std::string lab = "192.0.2.64", hog = "192.0.2.1", other = "198.51.100.1";
    h.hold(lab, 64, Class::technician);
    h.hold(hog, places - 64, Class::technician);
    struct Step {
      const char* from;
      Class cls;
      const char* givesWay;
      const char* why;
    } steps[] = {
        {"198.51.100.1", Class::anonymous, "", "a newcomer whose class is not known takes nothing that moves"},
        {"192.0.2.1", Class::technician, "", "a newcomer of its own address: none of its own gives way"},
        {"198.51.100.1", Class::technician, "192.0.2.1", "another address: the one over its share gives way"},
        {"198.51.100.2", Class::admin, "192.0.2.1", "the admin takes its place too, before going past the cap"},
    };
    for (const auto& st : steps) EXPECT_EQ(h.newcomer(st.from, st.cls), st.givesWay) << st.why;
    // Three addresses want technicians' places: the hog gives way down to a third.
    while (h.newcomer(other, Class::technician) == hog) {
    }
    EXPECT_EQ(h.held(hog), places / 3);
    EXPECT_EQ(h.held(lab), 64u);
    EXPECT_EQ(h.held(other), places - 64 - 2 - places / 3 + 1);
    // A fourth: a quarter each; of those over it, the address holding the most.
    EXPECT_EQ(h.newcomer("198.51.100.3", Class::technician), other);
    EXPECT_EQ(h.held(lab), 64u);
  }
}

// However many addresses want places, an address's share is never below a
// lab's worth (64): with every address at most at it, nothing gives way.
TEST(ConnSlots, AnAddressShareIsNeverBelowALab) {
  for (size_t places : {size_t{1024}, size_t{4096}}) {
    SCOPED_TRACE(places);
    Holdings h(places);
    const size_t full = (places - 128) / 64;
    for (size_t i = 0; i < full; ++i) h.hold(fmt::format("192.0.2.{}", i), 64, Class::technician);
    h.hold("198.51.100.96", 96, Class::technician);
    h.hold("198.51.100.64", 32, Class::technician);  // a lab still growing
    // More addresses than places over a lab: the share is a lab's worth.
    for (int n = 0; n < 32; ++n) ASSERT_EQ(h.newcomer("203.0.113.1", Class::technician), "198.51.100.96") << n;
    EXPECT_EQ(h.newcomer("203.0.113.1", Class::technician), "");
    EXPECT_EQ(h.newcomer("198.51.100.64", Class::technician), "");
    EXPECT_EQ(h.held("198.51.100.96"), 64u);
    EXPECT_EQ(h.held("198.51.100.64"), 32u);
  }
}

TEST(ConnSlots, AnIPv6HostCountsAsItsSlash64) {
  struct Case {
    const char* host;
    const char* counted;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4::/64"},
      {"fe80::1%eth0", "fe80:0:0:0::/64"},
      {"64:ff9b::192.0.2.1", "64:ff9b:0:0::/64"},
      {"::", "0:0:0:0::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4-mapped: the IPv4 address
      {"::1", "::1"},
      {"192.0.2.7", "192.0.2.7"},
      {"1:2:3", "1:2:3"},  // no address: as it is
      {"1::2::3", "1::2::3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareAddressOf(c.host), c.counted) << c.host;
}

// The addresses of one /64 are one address for the shares: a host that takes
// an address of its /64 for each connection holds one share, not one each. A
// lab behind one IPv4 address and 63 addresses of one /64 holding 64 places
// each: the /64 holds 4,032 of 4,096 places, over its share, and gives way to
// the lab's newcomer; a newcomer from yet another of its addresses takes
// nothing of the lab's. A lab behind one /64 still keeps every download.
TEST(ConnSlots, TheAddressesOfOneSlash64HoldOneShare) {
  Holdings h(4096);
  h.hold("192.0.2.1", 64, Class::technician);
  for (int a = 1; a <= 63; ++a) h.hold(fmt::format("2001:db8:1:2::{:x}", a), 64, Class::technician);
  EXPECT_THAT(h.newcomer("192.0.2.1", Class::technician), StartsWith("2001:db8:1:2::"));
  EXPECT_EQ(h.newcomer("2001:db8:1:2::ffff", Class::technician), "");
  EXPECT_EQ(h.held("192.0.2.1"), 65u);

  Holdings lab(128);
  for (int a = 1; a <= 64; ++a) lab.hold(fmt::format("2001:db8:7:7::{:x}", a), 1, Class::technician);
  lab.hold("192.0.2.9", 64, Class::technician);
  EXPECT_EQ(lab.newcomer("198.51.100.1", Class::technician), "");
  EXPECT_EQ(lab.newcomer("2001:db8:7:8::1", Class::technician), "");
}

// An address over its share of a class's places takes none of the class's places
// from an address within its share when it opens again, not even one slower than
// its own or one that seems to move no data (a PC's download whose client took a
// buffer's worth at once and now drains it): its own give way, the slowest first.
// Nor does another's newcomer while that address is over its share: it gives way.
TEST(ConnSlots, AnAddressOverItsShareTakesOnlyItsOwnPlaces) {
  struct Case {
    const char* what;
    PaceLevel pace;
  } cases[] = {
      {"a PC's download slower than the hog's", 1},
      {"a PC's download that seems to move no data", kStill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnSlots s({.maxConns = 256, .maxHeads = 256});
    const std::string hog = "192.0.2.1", pcs = "198.51.100.6";
    for (uint64_t id = 1; id <= 250; ++id) pacedOn(s, id, hog, Class::technician, 3);
    for (uint64_t id = 251; id <= 256; ++id) pacedOn(s, id, pcs, Class::technician, 5);
    EXPECT_TRUE(s.toWaiting(251, c.pace, 0));
    std::vector<uint64_t> v;
    ASSERT_TRUE(s.admit(300, hog, v));
    EXPECT_THAT(v, IsEmpty()) << "nothing of another address gives way to the hog's bare connect";
    EXPECT_TRUE(s.toActive(300));
    v.clear();
    EXPECT_TRUE(s.setClass(300, Class::technician, v));
    EXPECT_THAT(v, ElementsAre(1u)) << "the hog's own slowest, oldest gives way";
    EXPECT_TRUE(s.holds(251));
    // While the hog is over its share, a newcomer from elsewhere takes its place,
    // not the PC's: not at its bare connect, nor once its class is known.
    v.clear();
    ASSERT_TRUE(s.admit(302, "203.0.113.1", v));
    EXPECT_THAT(v, IsEmpty());
    EXPECT_TRUE(s.toActive(302));
    EXPECT_TRUE(s.setClass(302, Class::technician, v));
    EXPECT_THAT(v, ElementsAre(2u));
    EXPECT_TRUE(s.holds(251));
    // Its own that move at the place rate do not give way to it.
    for (uint64_t id = 1; id <= 250; ++id) s.toWaiting(id, kFast);
    ASSERT_TRUE(s.admit(301, hog, v));
    EXPECT_TRUE(s.toActive(301));
    v.clear();
    EXPECT_FALSE(s.setClass(301, Class::technician, v));
    EXPECT_THAT(v, IsEmpty());
    EXPECT_TRUE(s.holds(251));
  }
}

TEST(ConnSlots, NoLimitsAdmitEveryone) {
  ConnSlots s({});
  for (uint64_t id = 1; id <= 5000; ++id) EXPECT_THAT(admitted(s, id, "192.0.2.1"), IsEmpty());
  EXPECT_EQ(s.count(), 5000u);
}

}  // namespace
}  // namespace corvane::httpd::detail
