// Connection accounting without sockets: who gets a place and who is pushed out.
#include "internal/httpd/slots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::httpd::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Admits `id` and returns the victims; fails the test when refused.
std::vector<uint64_t> admitted(ConnSlots& s, uint64_t id, const std::string& from) {
  std::vector<uint64_t> victims;
  EXPECT_TRUE(s.admit(id, from, victims)) << id << " from " << from;
  return victims;
}

bool refused(ConnSlots& s, uint64_t id, const std::string& from) {
  std::vector<uint64_t> victims;
  bool ok = s.admit(id, from, victims);
  EXPECT_THAT(victims, IsEmpty()) << "a refusal dropped others";
  return !ok;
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

TEST(ConnSlots, ConnectionsServingARequestKeepTheirPlaces) {
  ConnSlots s({.maxConns = 4, .maxHeads = 3});
  for (uint64_t id : {1, 2, 3, 4}) {
    admitted(s, id, "192.0.2.2");
    EXPECT_TRUE(s.toActive(id));
  }
  EXPECT_TRUE(refused(s, 5, "192.0.2.3"));
  EXPECT_TRUE(refused(s, 5, "127.0.0.1"));
  // One waits for its next request: a newcomer may take its place.
  s.toIdle(2);
  EXPECT_THAT(admitted(s, 5, "192.0.2.3"), ElementsAre(2u));
  // The overall cap picks among heads and idle ones alike: 5 became a head before
  // 3 went idle, so 5 is the older.
  s.toIdle(3);
  EXPECT_THAT(admitted(s, 6, "192.0.2.4"), ElementsAre(5u));
  s.remove(1);
  EXPECT_THAT(admitted(s, 7, "192.0.2.4"), IsEmpty());
  EXPECT_EQ(s.count(), 4u);
}

TEST(ConnSlots, ThePerAddressLimitRefusesAndDropsNothing) {
  ConnSlots s({.maxConns = 10, .maxPerClient = 2, .maxHeads = 5});
  admitted(s, 1, "192.0.2.2");
  admitted(s, 2, "192.0.2.2");
  EXPECT_TRUE(refused(s, 3, "192.0.2.2"));
  EXPECT_THAT(admitted(s, 3, "192.0.2.3"), IsEmpty());
  s.remove(1);
  EXPECT_THAT(admitted(s, 4, "192.0.2.2"), IsEmpty());
}

TEST(ConnSlots, OverThePerAddressLimitTheAddresssOldestIdleConnectionGivesWay) {
  ConnSlots s({.maxConns = 10, .maxPerClient = 3, .maxHeads = 5, .maxBodies = 5});
  for (uint64_t id : {1, 2, 3}) {
    admitted(s, id, "192.0.2.2");
    EXPECT_TRUE(s.toActive(id));
  }
  admitted(s, 4, "192.0.2.3");
  s.toIdle(4);  // another address's idle one is never taken for this limit
  ConnSlots::Refusal why{};
  std::vector<uint64_t> victims;
  EXPECT_FALSE(s.admit(5, "192.0.2.2", victims, &why));
  EXPECT_EQ(why, ConnSlots::Refusal::perClient);
  EXPECT_THAT(victims, IsEmpty());
  s.toIdle(3);
  s.toIdle(2);
  // 3 went idle first.
  EXPECT_THAT(admitted(s, 5, "192.0.2.2"), ElementsAre(3u));
  EXPECT_THAT(admitted(s, 6, "192.0.2.2"), ElementsAre(2u));
  // Heads and bodies of the address hold their places under this limit.
  std::vector<uint64_t> v;
  EXPECT_TRUE(s.toBody(5, v));
  EXPECT_FALSE(s.admit(7, "192.0.2.2", victims, &why));
  EXPECT_EQ(why, ConnSlots::Refusal::perClient);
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
  // Two of .2, one of which serves: one body each, a tie broken by age.
  EXPECT_THAT(admitted(s, 4, "192.0.2.4"), ElementsAre(2u));
  EXPECT_TRUE(s.toActive(3));
  EXPECT_TRUE(s.toActive(4));
  EXPECT_TRUE(refused(s, 5, "192.0.2.5"));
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
  // Full: a loopback newcomer pushes out the oldest loopback head.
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

TEST(ConnSlots, NoLimitsAdmitEveryone) {
  ConnSlots s({});
  for (uint64_t id = 1; id <= 5000; ++id) EXPECT_THAT(admitted(s, id, "192.0.2.1"), IsEmpty());
  EXPECT_EQ(s.count(), 5000u);
}

}  // namespace
}  // namespace corvane::httpd::detail
