/*
 * Pins the constants of the three networks, where a changed value would split nodes from their
 * peers or alter consensus. Expected values are written out as literals and compared with the
 * shared records, which are reached by name through params_for or by one accessor per network. The
 * regtest override is checked to leave its shared record alone.
 */
#include "consensus/params.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

TEST(Params, NetworkNamesAreExact) {
  struct Case {
    const char* text;
    std::optional<Network> want;
  };
  // Matching is exact: case, surrounding spaces and shortened names all count as a mismatch and
  // give no network.
  const Case cases[] = {
      {"mainnet", Network::mainnet}, {"testnet", Network::testnet}, {"regtest", Network::regtest},
      {"Mainnet", std::nullopt},     {"mainnet ", std::nullopt},    {"main", std::nullopt},
      {" regtest", std::nullopt},    {"", std::nullopt},            {"REGTEST", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_network_name(c.text), c.want) << c.text;
  for (Network n : {Network::mainnet, Network::testnet, Network::regtest})
    EXPECT_EQ(parse_network_name(network_name(n)), n);
}

TEST(Params, RecordsSelectByNetwork) {
  for (Network n : {Network::mainnet, Network::testnet, Network::regtest}) {
    const NetworkParams& p = params_for(n);
    EXPECT_EQ(p.network, n);
    // Compares addresses, not contents, so returning an equal copy would fail.
    EXPECT_EQ(&p, &params_for(n));  // one shared record per network
  }
}

TEST(Params, IdentityFields) {
  struct Case {
    // A reference, so the table reads the shared records themselves and not copies of them.
    const NetworkParams& p;
    const char* magic;
    const char* prefix;
    std::uint16_t p2p, rpc;
    std::uint64_t nonce;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {mainnet_params(), "QMRM", "qmar", 19333, 19332, 13'911'304'134ull, 0x1d00ffff},
      {testnet_params(), "QMRT", "tqmar", 29333, 29332, 10'378'553, 0x1e00ffff},
      {regtest_params(), "QMRR", "rqmar", 39333, 39332, 1, 0x207fffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(std::string(c.p.magic.begin(), c.p.magic.end()), c.magic);
    EXPECT_EQ(c.p.address_prefix, c.prefix);
    EXPECT_EQ(c.p.p2p_port, c.p2p);
    EXPECT_EQ(c.p.rpc_port, c.rpc);
    // The same genesis time on all three networks; nonce and bits are what differ in the rows.
    EXPECT_EQ(c.p.genesis_time, 1'791'849'600u);
    EXPECT_EQ(c.p.genesis_nonce, c.nonce);
    EXPECT_EQ(c.p.genesis_bits, c.bits);
  }
  // The magic as a u32 little-endian is the same four bytes.
  EXPECT_EQ(regtest_params().magic_u32(), 0x52524d51u);
}

TEST(Params, RegtestNeedsOnlyTheLimitTarget) {
  const NetworkParams& r = regtest_params();
  EXPECT_TRUE(r.no_retarget);
  // Every entry is checked, so no algorithm on regtest has a harder limit than the others.
  for (std::uint32_t bits : r.pow_limit_bits) EXPECT_EQ(bits, 0x207fffffu);
  EXPECT_FALSE(mainnet_params().no_retarget);
  EXPECT_EQ(mainnet_params().pow_limit_bits[1], 0x1e0fffffu);
}

TEST(Params, MainnetNeverReachesDelegationOrHashLocks) {
  // The greatest height stands for "not active", while 0 on the test networks means active from
  // the genesis block.
  EXPECT_EQ(mainnet_params().delegation_height, UINT64_MAX);
  EXPECT_EQ(mainnet_params().hash_lock_height, UINT64_MAX);
  EXPECT_EQ(testnet_params().delegation_height, 0u);
  EXPECT_EQ(regtest_params().hash_lock_height, 0u);
}

TEST(Params, FundLocks) {
  // Each lock is compared as hex in full, so a change to a single byte shows.
  EXPECT_EQ(format_hash_hex(mainnet_params().dev_fund_lock),
            "be05ef15a9679c576638596c00af1d462ebd24ccf426b9eece9f81674cb39dec");
  EXPECT_EQ(format_hash_hex(testnet_params().liquidity_pool_lock),
            "0f15434cd517256e07b56ec52e164a2cb8d790c8fe97d14d8000d9d0d6a22eb7");
  EXPECT_EQ(format_hash_hex(regtest_params().dev_fund_lock),
            "89c3f97bbebdcbad5be319db6a9412f379d1d70614d4812af136d0dd401b3de8");
}

TEST(Params, RegtestVersion5Override) {
  // The result is held by value, so setting its height can't reach other users of regtest_params.
  NetworkParams p = regtest_params_with_version5_height(40);
  EXPECT_EQ(p.version5_height, 40u);
  EXPECT_EQ(p.network, Network::regtest);
  EXPECT_EQ(regtest_params().version5_height, 1u);  // the shared record is unchanged
}

TEST(Params, NoDeploymentsOrCheckpoints) {
  for (Network n : {Network::mainnet, Network::testnet, Network::regtest}) {
    // An empty list and an absent checkpoint hold for every network, so adding either to one of
    // them must be matched by a change here.
    EXPECT_TRUE(params_for(n).deployments.empty());
    EXPECT_FALSE(params_for(n).assumed_checkpoint.has_value());
  }
}

}  // namespace
}  // namespace qmar
