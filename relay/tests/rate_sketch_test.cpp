/*
 * Checks the deposit rate limit, a sketch of counters in which an address and the prefixes around
 * it each pick one counter per row. For a deposit, sketch_indices must come first, since it alone
 * is given the time and starts a new window when one is due; sketch_allows then compares the
 * counters with the limit, and sketch_add raises them. Senders can share counters, so a count may
 * be too high but not too low.
 */
#include "relay/rate_sketch.h"

#include <gtest/gtest.h>

#include <limits>

#include "relay/tests/relay_fixture.h"

namespace qmar {
namespace {

using test::ipv4;

constexpr std::uint64_t NOW = 1'700'000'000;

// The fixed key makes the same senders land on the same counters in every run, so the tests that
// expect different indices give a steady result.
RateSketch sketch() { return new_rate_sketch(SipKey{0x0706050403020100, 0x0f0e0d0c0b0a0908}); }

// Deposits counted for `who` while the check passes; the number passed.
int deposits_allowed(RateSketch& s, const IpAddress& who, std::uint32_t limit, int attempts, std::uint64_t now = NOW) {
  int passed = 0;
  for (int i = 0; i < attempts; ++i) {
    SketchIndices at = sketch_indices(s, who, now);
    // The check comes before the add, so a refused attempt is not counted and the result is
    // exactly what was added.
    if (!sketch_allows(s, at, limit)) break;
    sketch_add(s, at);
    ++passed;
  }
  return passed;
}

TEST(RateSketch, TheHundredAndTwentyFirstDepositIsRefused) {
  RateSketch s = sketch();
  EXPECT_EQ(deposits_allowed(s, ipv4(192, 0, 2, 7), 120, 119), 119);
  // The 120th passes and is counted; the 121st attempt is refused.
  EXPECT_EQ(deposits_allowed(s, ipv4(192, 0, 2, 7), 120, 5), 1);
  // Another /16 is untouched.
  EXPECT_EQ(deposits_allowed(s, ipv4(198, 51, 100, 1), 120, 1), 1);
}

TEST(RateSketch, AMappedAddressIsTheSameSender) {
  RateSketch s = sketch();
  ByteArray<16> mapped{};
  // Ten zero bytes and two of 0xff mark an IPv4 address mapped into IPv6. It must be counted as
  // IPv4, or one host would have two allowances.
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[13] = 0;
  mapped[14] = 2;
  mapped[15] = 7;
  const SketchIndices a = sketch_indices(s, ipv4(192, 0, 2, 7), NOW);
  const SketchIndices b = sketch_indices(s, IpAddress::v6(mapped), NOW);
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.prefix, b.prefix);
  EXPECT_FALSE(b.ipv6);
}

TEST(RateSketch, IPv6SendersShareTheirSlash64AndTheirPrefixes) {
  RateSketch s = sketch();
  ByteArray<16> x{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
  ByteArray<16> y = x;
  y[15] = 0x99;  // the same /64
  ByteArray<16> z = x;
  z[7] = 3;  // the same /48, another /64
  ByteArray<16> w = x;
  w[5] = 9;  // the same /32, another /48
  const SketchIndices a = sketch_indices(s, IpAddress::v6(x), NOW);
  const SketchIndices b = sketch_indices(s, IpAddress::v6(y), NOW);
  const SketchIndices c = sketch_indices(s, IpAddress::v6(z), NOW);
  const SketchIndices d = sketch_indices(s, IpAddress::v6(w), NOW);
  EXPECT_TRUE(a.ipv6);
  // For IPv6 the address counter is keyed by the first 8 bytes, the prefix by 6 and the wide
  // prefix by 4. So a change in byte 15 alters nothing, byte 7 only the address, and byte 5 the
  // address and the prefix.
  EXPECT_EQ(a.address, b.address);
  EXPECT_NE(a.address, c.address);
  EXPECT_EQ(a.prefix, c.prefix);
  EXPECT_NE(a.prefix, d.prefix);
  EXPECT_EQ(a.wide_prefix, d.wide_prefix);
}

TEST(RateSketch, PrefixesGetSixteenAndSixtyFourTimesTheLimit) {
  RateSketch s = sketch();
  // 16 addresses of one /16 at 6 each fill the prefix's 96.
  for (std::uint8_t host = 0; host < 16; ++host) EXPECT_EQ(deposits_allowed(s, ipv4(10, 1, 0, host), 6, 6), 6);
  // This host has sent nothing, but its prefix stands at 16 x 6 = 96. One full level is enough to
  // refuse.
  EXPECT_EQ(deposits_allowed(s, ipv4(10, 1, 0, 200), 6, 1), 0);

  RateSketch v6 = sketch();
  // 64 /48s of one /32, 6 each from 16 /64s would pass their prefixes; the /32 stops at 384.
  int passed = 0;
  for (int p = 0; p < 64; ++p) {
    // `p` is byte 4, inside the /48 but past the /32, so each round is a new address and a new
    // prefix under the same wide prefix.
    ByteArray<16> a{0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(p), 0, 0, 0};
    passed += deposits_allowed(v6, IpAddress::v6(a), 6, 6);
  }
  // Each round reaches only its own 6, well below the 96 of its /48, and 64 x 6 = 384 just fills
  // the /32.
  EXPECT_EQ(passed, 384);
  ByteArray<16> more{0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0};
  EXPECT_EQ(deposits_allowed(v6, IpAddress::v6(more), 6, 1), 0);
}

TEST(RateSketch, WindowsAreFixedSixtySeconds) {
  RateSketch s = sketch();
  const IpAddress who = ipv4(192, 0, 2, 7);
  EXPECT_EQ(deposits_allowed(s, who, 120, 120, NOW), 120);
  // A window starts at the time of the deposit that opens it, not on a whole minute: NOW is 20
  // seconds past one.
  EXPECT_EQ(s.window_start, NOW);
  EXPECT_EQ(deposits_allowed(s, who, 120, 1, NOW + 59), 0);  // still the old window
  EXPECT_EQ(deposits_allowed(s, who, 120, 1, NOW + 60), 1);  // a new one, zeroed
  EXPECT_EQ(s.window_start, NOW + 60);
  // A clock that steps back starts a window too.
  EXPECT_EQ(deposits_allowed(s, who, 1, 1, NOW), 1);
  // Passing with a limit of 1 shows the counters were cleared, because the window before had
  // already counted one deposit.
  EXPECT_EQ(s.window_start, NOW);
}

TEST(RateSketch, CountersNeverWrap) {
  RateSketch s = sketch();
  const SketchIndices at = sketch_indices(s, ipv4(192, 0, 2, 7), NOW);
  for (std::size_t r = 0; r < SKETCH_ROWS; ++r)
    s.by_address[r * SKETCH_COLUMNS + at.address[r]] = std::numeric_limits<std::uint32_t>::max();
  // Adding to a full counter has to leave it full. Wrapping to 0 would hand the sender a fresh
  // allowance.
  sketch_add(s, at);
  for (std::size_t r = 0; r < SKETCH_ROWS; ++r)
    EXPECT_EQ(s.by_address[r * SKETCH_COLUMNS + at.address[r]], std::numeric_limits<std::uint32_t>::max());
  // A count equal to the limit is refused, even at the largest limit there is.
  EXPECT_FALSE(sketch_allows(s, at, std::numeric_limits<std::uint32_t>::max()));
}

TEST(RateSketch, ConservativeUpdateRaisesOnlyTheSmallestCounters) {
  RateSketch s = sketch();
  const SketchIndices at = sketch_indices(s, ipv4(192, 0, 2, 7), NOW);
  // A sender's count is the smallest of its counters, here 0. The add brings it to 1, so the rows
  // at 0 rise and row 0, already above 1, stays; this keeps collisions from inflating counts
  // further.
  s.by_address[0 * SKETCH_COLUMNS + at.address[0]] = 5;  // a collision left row 0 higher
  sketch_add(s, at);
  EXPECT_EQ(s.by_address[0 * SKETCH_COLUMNS + at.address[0]], 5u);
  for (std::size_t r = 1; r < SKETCH_ROWS; ++r) EXPECT_EQ(s.by_address[r * SKETCH_COLUMNS + at.address[r]], 1u);
}

TEST(RateSketch, TheCounterHashIsSipHash13OverRowFamilyAndKey) {
  // The message for row 2 of IPv4 key 192.0.2.7: 02 00.. (8 bytes), 00.. (8 bytes), c0 00 02 07.
  const SipKey keys{0x0706050403020100, 0x0f0e0d0c0b0a0908};
  const Bytes message = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7};
  const ByteArray<4> key{192, 0, 2, 7};
  // The row number is part of the message, so each row hashes differently and two senders that
  // collide in one are unlikely to collide in all.
  EXPECT_EQ(sender_key_hash(keys, 2, false, key), siphash13(keys, message));
  RateSketch s = new_rate_sketch(keys);
  // The low 12 bits of the hash choose the column, 0 to 4,095.
  EXPECT_EQ(sketch_indices(s, ipv4(192, 0, 2, 7), NOW).address[2], siphash13(keys, message) & 0xfff);
}

}  // namespace
}  // namespace qmar
