/*
 * Checks how command-line options become settings for the relay, for the auxiliary payout and for
 * the seed's use marker. Most tests parse a list of words as the program would and inspect the
 * resulting record; the relay arithmetic is also driven directly with numbers, to reach extremes.
 * The marker test works on real files in a temporary directory.
 */
#include "node/main/service_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "node/main/tests/test_args.h"
#include "testing/temp_dir.h"

namespace qmar {
namespace {

using test::parse_words;

// Compares the whole record, so a changed fixed value fails here. The three option-driven fields
// are copied from the result and therefore prove nothing in this test.
TEST(RelayLimits, FixedFieldsAndTheNetwork) {
  RelayLimits l = relay_limits_from(parse_words({"--relay", "--network", "testnet"}), Network::testnet);
  RelayLimits want;
  want.retention_secs = l.retention_secs;  // from the defaults, checked below
  want.max_total_bytes = l.max_total_bytes;
  want.stamp_bits = l.stamp_bits;
  want.max_total_items = 4'000'000;
  want.max_mailbox_items = 1'000;
  want.max_mailbox_bytes = 4 << 20;
  want.max_idle_mailbox_bytes = 1 << 20;
  want.fetch_window_secs = 7 * 86'400;
  want.baseline_deposits = 1'000;
  want.max_room_items = 5'000;
  want.room_budget_bytes = 8 << 20;
  want.sender_deposits_per_window = 120;
  want.sender_room_posts_per_window = 6;
  want.network = Network::testnet;
  EXPECT_EQ(l, want);
}

struct ProductCase {
  std::uint64_t days, mib;
  std::uint32_t stamp_bits;
  std::uint64_t retention, total_bytes;
};

// Days are multiplied by 86,400 and MiB by 2^20, each capped at the largest 64-bit value. 2^44 - 1
// MiB is 2^64 - 2^20 bytes, the largest product that still fits, written as MAX - 2^20 + 1. MAX /
// 86'400 + 1 is the first number of days that overflows.
TEST(RelayLimits, ProductsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t MAX = UINT64_MAX;
  const ProductCase cases[] = {
      {0, 0, 0, 0, 0},
      {1, 1, 24, 86'400, 1'048'576},
      {365, 1024, 25, 31'536'000, 1ull << 30},
      {366, 1, 0, 31'622'400, 1'048'576},
      // 2^44 MiB is 2^64 bytes: one past the largest value, so it saturates, not 0.
      {1, 1ull << 44, 0, 86'400, MAX},
      {(1ull << 44) - 1, (1ull << 44) - 1, 0, ((1ull << 44) - 1) * 86'400, MAX - (1ull << 20) + 1},
      {MAX / 86'400 + 1, MAX, 0, MAX, MAX},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(c.days);
    RelayLimits l = relay_limits_from(c.days, c.mib, c.stamp_bits, Network::regtest);
    EXPECT_EQ(l.retention_secs, c.retention);
    EXPECT_EQ(l.max_total_bytes, c.total_bytes);
    EXPECT_EQ(l.stamp_bits, c.stamp_bits);
    EXPECT_EQ(l.network, Network::regtest);
  }
}

// Three different values, so options wired to the wrong field would show.
TEST(RelayLimits, OptionsReachTheRecord) {
  Args a = parse_words({"--relay", "--relay-days", "3", "--relay-max-mib", "5", "--relay-stamp-bits", "9"});
  RelayLimits l = relay_limits_from(a, Network::regtest);
  EXPECT_EQ(l.retention_secs, 3u * 86'400);
  EXPECT_EQ(l.max_total_bytes, 5u << 20);
  EXPECT_EQ(l.stamp_bits, 9u);
}

TEST(AuxPayout, AlgorithmAndAddress) {
  const NetworkParams& p = regtest_params();
  Hash256 lock;
  // Any recognisable pattern will do: the lock is encoded into an address here and must come back
  // unchanged from parsing.
  lock.bytes.fill(0x42);
  std::string address = encode_address(p.address_prefix, lock).value();

  // Without options the result equals a default-constructed record.
  auto plain = aux_payout_from(parse_words({}), p);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, AuxPayout{});

  auto scrypt = aux_payout_from(parse_words({"--auxpow-algo", "scrypt", "--aux-address", address}), p);
  ASSERT_TRUE(scrypt.ok());
  EXPECT_TRUE(scrypt->default_scrypt);
  EXPECT_EQ(scrypt->payout_lock, lock);

  auto sha = aux_payout_from(parse_words({"--auxpow-algo", "sha256d"}), p);
  ASSERT_TRUE(sha.ok());
  EXPECT_FALSE(sha->default_scrypt);
}

// The address is well formed but carries mainnet's prefix. Comparing with a direct parse_address
// call shows that the parser's message passes through unaltered, without fixing its wording here.
TEST(AuxPayout, AnotherNetworksAddressIsRefusedWithTheParsersText) {
  Hash256 lock;
  lock.bytes.fill(7);
  std::string mainnet_address = encode_address(mainnet_params().address_prefix, lock).value();
  auto r = aux_payout_from(parse_words({"--aux-address", mainnet_address}), regtest_params());
  ASSERT_FALSE(r.ok());
  auto direct = parse_address(regtest_params().address_prefix, mainnet_address);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(r.error().text(), direct.error().text());
}

// A value comes back only when the flag is set and no marker is present, and it is the path the
// marker would have. With the flag off the result is empty even for a fresh seed.
TEST(SeedMarker, NeverSignedOnlyWithoutAMarker) {
  test::TempDir dir;
  std::string fresh = dir / "fresh.seed";
  std::string used = dir / "used.seed";
  // Opening the stream is enough to create the marker; an empty file counts.
  std::ofstream(used + ".used") << "";
  std::string dangling = dir / "dangling.seed";
  // The link's target is never created, so a check that follows links would find nothing and take
  // the seed for unused.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dangling + ".used").c_str()), 0);

  EXPECT_EQ(seed_used_marker_exists(fresh, false), std::nullopt);
  EXPECT_EQ(seed_used_marker_exists(fresh, true), fresh + ".used");
  EXPECT_EQ(seed_used_marker_exists(used, true), std::nullopt);
  // A marker that is only a dangling link still says the seed was used.
  EXPECT_EQ(seed_used_marker_exists(dangling, true), std::nullopt);
}

}  // namespace
}  // namespace qmar
