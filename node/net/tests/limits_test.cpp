#include "node/net/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qmar {
namespace {

using namespace std::chrono_literals;

const MonotonicTime T0 = MonotonicTime(1000s);

TEST(RateBucket, AFreshBucketIsFullAndRefillsWithoutLosingFractions) {
  PeerLimits limits(1'000, T0);
  for (int i = 0; i < 1'000; ++i) ASSERT_TRUE(limits.take_token(0, T0)) << i;
  EXPECT_FALSE(limits.take_token(0, T0));
  EXPECT_FALSE(limits.take_token(0, T0 + 9ms));  // 0.9 of a token
  EXPECT_TRUE(limits.take_token(0, T0 + 10ms));  // the tenth millisecond completes it
  EXPECT_FALSE(limits.take_token(0, T0 + 10ms));
  // A bucket idle for a year is full, not overflowed.
  const MonotonicTime later = T0 + 365 * 24h;
  for (int i = 0; i < 1'000; ++i) ASSERT_TRUE(limits.take_token(0, later));
  EXPECT_FALSE(limits.take_token(0, later));
  // A clock read that goes back refills nothing.
  EXPECT_FALSE(limits.take_token(0, T0));
  EXPECT_FALSE(limits.take_token(9, T0));  // no such kind
}

TEST(RateBucket, EachKindHasItsOwnRateAndCapacity) {
  PeerLimits limits(0, T0);
  int evidence = 0;
  while (limits.take_token(2, T0)) ++evidence;
  EXPECT_EQ(evidence, 64);
  EXPECT_TRUE(limits.take_token(2, T0 + 1s));
  int gossip = 0;
  while (limits.take_token(4, T0)) ++gossip;
  EXPECT_EQ(gossip, 100);
}

TEST(CostWindow, FiftyNineSecondsAddSixtyStartAgain) {
  CostWindow w{100, 0, 1'000};
  EXPECT_TRUE(w.charge(100, 600));
  EXPECT_FALSE(w.charge(159, 401));  // 1,001 in the same window
  EXPECT_FALSE(w.charge(159, 0));    // refused until the window restarts, even for nothing
  EXPECT_TRUE(w.charge(160, 1'000));
  EXPECT_EQ(w.start, 160u);
  EXPECT_EQ(w.used, 1'000u);
  EXPECT_TRUE(w.charge(50, 0));  // a clock that went back stays in the window
}

TEST(PeerLimits, HourlyAllowanceAndStrikes) {
  PeerLimits limits(10'000, T0);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limits.allow_hourly_request(10'000 + i));
  EXPECT_FALSE(limits.allow_hourly_request(13'600));
  EXPECT_TRUE(limits.allow_hourly_request(13'601));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(limits.strike_votes());
    EXPECT_TRUE(limits.strike_votes());
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(limits.strike_transactions());
    EXPECT_TRUE(limits.strike_transactions());
  }
}

SocketAddress v4(std::uint8_t d, std::uint16_t port = 1) { return SocketAddress::ipv4({10, 0, 0, d}, port); }

TEST(PeerKeys, InboundByAddressOutboundBySocket) {
  EXPECT_EQ(inbound_peer_key(v4(1, 1)), inbound_peer_key(v4(1, 2)));
  EXPECT_NE(outbound_peer_key(v4(1, 1)), outbound_peer_key(v4(1, 2)));
  EXPECT_NE(inbound_peer_key(v4(1)), outbound_peer_key(v4(1)));
  ByteArray<16> a{0x20, 1, 0xd, 0xb8, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9};
  ByteArray<16> b = a;
  b[15] = 1;
  EXPECT_EQ(inbound_peer_key(SocketAddress::ipv6(a, 1)), inbound_peer_key(SocketAddress::ipv6(b, 2)));
  b[7] = 2;
  EXPECT_NE(inbound_peer_key(SocketAddress::ipv6(a, 1)), inbound_peer_key(SocketAddress::ipv6(b, 2)));
}

TEST(LimitsMap, ReconnectsFindTheirRecordAndPruningSparesLiveSessions) {
  LimitsMap map;
  auto first = map.for_key(inbound_peer_key(v4(1, 1)), 5'000, T0);
  EXPECT_EQ(map.for_key(inbound_peer_key(v4(1, 99)), 5'000, T0), first);  // another port
  EXPECT_NE(map.for_key(outbound_peer_key(v4(1, 99)), 5'000, T0), first);
  EXPECT_EQ(map.size(), 2u);

  // 4,096 idle records; one of them over an hour old.
  LimitsMap full;
  for (std::uint32_t i = 0; i < 4'096; ++i) {
    const std::uint64_t seen = i == 77 ? 1'000 : 13'000 + i;
    SocketAddress a = SocketAddress::ipv4({11, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}, 1);
    (void)full.for_key(inbound_peer_key(a), seen, T0);
  }
  auto held = full.for_key(inbound_peer_key(SocketAddress::ipv4({11, 0, 0, 3}, 1)), 13'003, T0);  // a live session
  ASSERT_EQ(full.size(), 4'096u);
  (void)full.for_key(inbound_peer_key(v4(200)), 14'000, T0);
  EXPECT_EQ(full.size(), 4'096u);  // the hour-old one went, and only it
  // With none older than an hour, the least recently seen idle record goes (not the held one).
  (void)full.for_key(inbound_peer_key(v4(201)), 14'001, T0);
  EXPECT_EQ(full.size(), 4'096u);
  EXPECT_EQ(full.for_key(inbound_peer_key(SocketAddress::ipv4({11, 0, 0, 3}, 1)), 14'002, T0), held);
}

TEST(BanMap, TenMinutesNeverShortenADayAndADayReplaces) {
  BanMap bans;
  const PeerKey k = inbound_peer_key(v4(5));
  bans.ban_replacing(k, 100'000);
  bans.ban_at_least(k, 1'000);
  EXPECT_EQ(bans.until(k), 100'000u);
  bans.ban_at_least(k, 200'000);
  EXPECT_EQ(bans.until(k), 200'000u);
  bans.ban_replacing(k, 50'000);
  EXPECT_EQ(bans.until(k), 50'000u);
  EXPECT_TRUE(bans.is_banned(k, 49'999));
  EXPECT_FALSE(bans.is_banned(k, 50'000));  // free at exactly the second the ban ends
  EXPECT_FALSE(bans.until(k).has_value());  // and the entry is gone
}

// The rules at the bound: a map of three holding A (ends at 1,000), B (5,000) and C (90,000,
// a day-long ban), then the steps of a row; D is a new key.
TEST(BanMap, AtItsBoundTheBanEndingSoonestGoesAndExpiryUsesTheEnds) {
  enum Op { AT_LEAST, REPLACING, TEST_AT };
  struct Step {
    Op op;
    int key;  // 0..3: A, B, C, D
    std::uint64_t value;  // until, or now for TEST_AT
    bool banned = false;  // TEST_AT's expected answer
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t expected[4];  // until of A, B, C, D; 0: absent
  };
  const Case cases[] = {
      {"a new ban pushes out the one ending soonest", {{AT_LEAST, 3, 2'000}}, {0, 5'000, 90'000, 2'000}},
      {"a new day-long ban pushes out the one ending soonest", {{REPLACING, 3, 100'000}}, {0, 5'000, 90'000, 100'000}},
      {"a new ban ending first is not kept", {{AT_LEAST, 3, 500}}, {1'000, 5'000, 90'000, 0}},
      {"on equal ends the held ban stays", {{AT_LEAST, 3, 1'000}}, {1'000, 5'000, 90'000, 0}},
      {"a short ban never pushes out longer ones",
       {{AT_LEAST, 0, 95'000}, {AT_LEAST, 1, 95'000}, {AT_LEAST, 3, 2'000}},
       {95'000, 95'000, 90'000, 0}},
      {"a held key's ban is raised, not shortened, and pushes out nobody",
       {{AT_LEAST, 2, 2'000}, {AT_LEAST, 1, 6'000}},
       {1'000, 6'000, 90'000, 0}},
      {"a raised end moves in the order",
       {{AT_LEAST, 0, 95'000}, {AT_LEAST, 3, 6'000}},
       {95'000, 0, 90'000, 6'000}},
      {"a replaced end moves in the order",
       {{REPLACING, 2, 500}, {AT_LEAST, 3, 4'000}},
       {1'000, 5'000, 0, 4'000}},
      {"expiry drops what ended, at exactly its end",
       {{TEST_AT, 1, 4'999, true}, {TEST_AT, 1, 5'000, false}},
       {0, 0, 90'000, 0}},
      {"expiry follows a raised end", {{AT_LEAST, 0, 95'000}, {TEST_AT, 0, 5'000, true}}, {95'000, 0, 90'000, 0}},
      {"expiry follows a shortened end", {{REPLACING, 2, 3'000}, {TEST_AT, 2, 3'000, false}}, {0, 5'000, 0, 0}},
      {"after expiry a new key fits beside the held ones",
       {{TEST_AT, 3, 1'000, false}, {AT_LEAST, 3, 4'000}},
       {0, 5'000, 90'000, 4'000}},
  };
  const PeerKey keys[4] = {inbound_peer_key(v4(1)), inbound_peer_key(v4(2)), outbound_peer_key(v4(3)),
                           inbound_peer_key(SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8}, 1))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BanMap bans(3);
    bans.ban_at_least(keys[0], 1'000);
    bans.ban_at_least(keys[1], 5'000);
    bans.ban_replacing(keys[2], 90'000);
    for (const Step& step : c.steps) {
      if (step.op == AT_LEAST) bans.ban_at_least(keys[step.key], step.value);
      if (step.op == REPLACING) bans.ban_replacing(keys[step.key], step.value);
      if (step.op == TEST_AT) {
        EXPECT_EQ(bans.is_banned(keys[step.key], step.value), step.banned);
      }
      EXPECT_LE(bans.size(), 3u);
    }
    std::size_t held = 0;
    for (int k = 0; k < 4; ++k) {
      const std::optional<std::uint64_t> until = bans.until(keys[k]);
      EXPECT_EQ(until.value_or(0), c.expected[k]) << "key " << k;
      held += until.has_value();
    }
    EXPECT_EQ(bans.size(), held);
  }
}

// Many /64 networks earning 10-minute bans, one a second: the map stays at its bound, the
// day-long bans held before the flood survive it, and the newest bans hold.
TEST(BanMap, AFloodOfDistinctKeysKeepsTheMapAtItsBound) {
  BanMap bans;
  const auto network = [](std::uint32_t n) {
    return inbound_peer_key(SocketAddress::ipv6(
        {0x20, 0x01, 0x0d, 0xb8, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n),
         0, 0, 0, 0, 0, 0, 0, 1},
        1));
  };
  const std::uint64_t start = 1'000'000;
  const PeerKey day_long[2] = {outbound_peer_key(v4(7, 19333)), inbound_peer_key(v4(8))};
  for (const PeerKey& k : day_long) bans.ban_replacing(k, start + BAD_WORK_BAN_SECONDS);
  const std::uint32_t flood = 3 * BAN_MAP_LIMIT;
  std::size_t largest = 0;
  for (std::uint32_t n = 0; n < flood; ++n) {
    // The accept loop's test comes before the ban; only every hundredth one here, so that
    // entries stay unexpired long enough to fill the map.
    if (n % 100 == 0) {
      EXPECT_FALSE(bans.is_banned(network(n), start + n / 64));
    }
    bans.ban_at_least(network(n), start + n / 64 + BAN_SECONDS);
    largest = std::max(largest, bans.size());
  }
  EXPECT_EQ(largest, BAN_MAP_LIMIT);
  EXPECT_EQ(bans.size(), BAN_MAP_LIMIT);
  const std::uint64_t end = start + (flood - 1) / 64;
  for (const PeerKey& k : day_long) EXPECT_TRUE(bans.is_banned(k, end));
  EXPECT_TRUE(bans.is_banned(network(flood - 1), end));
  EXPECT_FALSE(bans.until(network(0)).has_value());
  // Ten minutes on, only the day-long bans are left.
  EXPECT_FALSE(bans.is_banned(network(flood - 1), end + BAN_SECONDS));
  EXPECT_EQ(bans.size(), 2u);
}

Hash256 h(std::uint8_t b) {
  Hash256 x;
  x.bytes[0] = b;
  return x;
}

TEST(RejectedTxSet, ANewTipForgetsEverything) {
  RejectedTxSet set(3);
  set.insert(h(1), h(10));
  EXPECT_TRUE(set.contains(h(1), h(10)));
  EXPECT_FALSE(set.contains(h(2), h(10)));  // another tip: forgotten, and the set emptied
  EXPECT_FALSE(set.contains(h(1), h(10)));
  for (std::uint8_t i = 0; i < 5; ++i) set.insert(h(1), h(20 + i));
  EXPECT_FALSE(set.contains(h(1), h(20)));  // the oldest beyond the limit
  EXPECT_FALSE(set.contains(h(1), h(21)));
  EXPECT_TRUE(set.contains(h(1), h(22)));
  EXPECT_TRUE(set.contains(h(1), h(24)));
}

TEST(DeferredBlocks, AMinuteEachAndSixtyFourAtMost) {
  DeferredBlocks d;
  for (std::uint8_t i = 0; i < 64; ++i) d.remember(h(i), T0 + std::chrono::seconds(i));
  d.remember(h(200), T0 + 100s);
  EXPECT_EQ(d.size(), 64u);
  EXPECT_FALSE(d.contains(h(0)));  // the one that expires first
  EXPECT_TRUE(d.purge(T0 + 60s).empty());
  EXPECT_EQ(d.purge(T0 + 61s), std::vector<Hash256>{h(1)});
  EXPECT_EQ(d.purge(T0 + 62s), std::vector<Hash256>{h(2)});
}

TEST(Reachability, OneNegativeAnswerKeepsTheStateTwoMakeItUnreachable) {
  Reachability r;
  r.record(0, true, 0);
  EXPECT_EQ(r.family[0].state, 1);
  EXPECT_EQ(r.family[0].last_time, 1u);  // a time of 0 is stored as 1
  r.record(0, false, 5);
  EXPECT_EQ(r.family[0].state, 1);
  r.record(0, false, 6);
  EXPECT_EQ(r.family[0].state, 0);
  EXPECT_EQ(r.family[0].failures, 2);
  EXPECT_EQ(r.family[1], ReachabilityEntry{});
}

}  // namespace
}  // namespace qmar
