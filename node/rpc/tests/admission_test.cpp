// Slot counts, token buckets and the per-address rate map.
#include "node/rpc/admission.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/ip_address.h"

namespace qmar::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::hours;

IpAddress ip(const char* text) { return parse_ip_address(text).value(); }

TEST(CanonicalIp, MappedAddressesAndLoopback) {
  EXPECT_EQ(canonical_ip(ip("::ffff:127.0.0.1")), ip("127.0.0.1"));
  EXPECT_EQ(canonical_ip(ip("::1")), ip("::1"));
  EXPECT_EQ(canonical_ip(ip("::127.0.0.1")), ip("::127.0.0.1"));
  EXPECT_EQ(canonical_ip(SocketAddress::ipv6(ip("::ffff:10.1.2.3").bytes, 5)), ip("10.1.2.3"));
  EXPECT_TRUE(is_loopback_address(ip("127.0.0.1")));
  EXPECT_TRUE(is_loopback_address(ip("::1")));
  EXPECT_TRUE(is_loopback_address(ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_address(ip("127.0.0.2")));
  EXPECT_FALSE(is_loopback_address(ip("::2")));
  EXPECT_FALSE(is_loopback_address(ip("10.0.0.1")));
}

TEST(AddressSlots, LimitAndRelease) {
  auto counts = std::make_shared<AddressCounts>();
  const IpAddress a = ip("127.0.0.1"), b = ip("127.0.0.2");
  AddressSlot s1 = acquire_address_slot(counts, a, 2);
  AddressSlot s2 = acquire_address_slot(counts, a, 2);
  AddressSlot s3 = acquire_address_slot(counts, a, 2);
  EXPECT_TRUE(s1.held());
  EXPECT_TRUE(s2.held());
  EXPECT_FALSE(s3.held());
  EXPECT_TRUE(acquire_address_slot(counts, b, 2).held());  // dropped at once
  EXPECT_EQ(counts->count(b), 0u);
  EXPECT_EQ(counts->size(), 1u);
  s1.release();
  s1.release();  // a second release gives nothing back
  EXPECT_EQ(counts->count(a), 1u);
  {
    RpcSlot slot(std::make_shared<SlotCounter>(1), std::move(s2));
  }
  EXPECT_EQ(counts->size(), 0u);
}

TEST(SlotCounter, NeverMoreThanTheLimit) {
  SlotCounter c{0};
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(try_take_count(c, 16));
  EXPECT_FALSE(try_take_count(c, 16));
  EXPECT_EQ(c.load(), 16u);
}

TEST(RateBucket, BurstThenRate) {
  const MonotonicTime t0{};
  RateBucket b = RateBucket::full(40, 20, t0);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(take_rate_token(b, t0)) << i;
  EXPECT_FALSE(take_rate_token(b, t0));
  EXPECT_FALSE(take_rate_token(b, t0 + milliseconds(49)));
  EXPECT_TRUE(take_rate_token(b, t0 + milliseconds(50)));   // 20 per second: one each 50 ms
  EXPECT_FALSE(take_rate_token(b, t0 + milliseconds(50)));
  // A time before the last refill adds nothing and does not move the refill time back.
  EXPECT_FALSE(take_rate_token(b, t0));
  EXPECT_TRUE(take_rate_token(b, t0 + milliseconds(100)));
  // Idle for hours: exactly full again.
  const MonotonicTime later = t0 + hours(1000);
  int taken = 0;
  while (take_rate_token(b, later)) ++taken;
  EXPECT_EQ(taken, 40);
}

TEST(RateMap, EvictsTheLeastRecentOnlyForANewAddress) {
  const MonotonicTime t0{};
  MergeMiningLimits limits(true, t0);
  for (int i = 0; i < 256; ++i) {
    IpAddress a = IpAddress::v4({10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)});
    address_rate_limits(limits, a, t0 + milliseconds(i == 0 ? 500 : i));
  }
  ASSERT_EQ(limits.by_address.size(), 256u);
  // An address already present evicts nothing.
  address_rate_limits(limits, ip("10.0.0.5"), t0 + milliseconds(600));
  EXPECT_EQ(limits.by_address.size(), 256u);
  // The least recent is 10.0.0.1 (10.0.0.0 was used at 500 ms).
  EXPECT_EQ(least_recent_rate_entry(limits.by_address), ip("10.0.0.1"));
  address_rate_limits(limits, ip("::1"), t0 + milliseconds(700));
  EXPECT_EQ(limits.by_address.size(), 256u);
  EXPECT_FALSE(limits.by_address.count(ip("10.0.0.1")));
  EXPECT_TRUE(limits.by_address.count(ip("10.0.0.0")));
  // Equal times: the first in address order, IPv4 before IPv6.
  std::map<IpAddress, AddressRateLimits> tie;
  tie[ip("::1")] = new_address_limits(t0);
  tie[ip("10.0.0.9")] = new_address_limits(t0);
  EXPECT_EQ(least_recent_rate_entry(tie), ip("10.0.0.9"));
}

}  // namespace
}  // namespace qmar::rpc
