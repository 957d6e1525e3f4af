#include "consensus/genesis.h"

#include <gtest/gtest.h>

#include <iostream>

#include "consensus/block_commitments.h"
#include "consensus/filter.h"
#include "consensus/stake_root.h"

namespace qmar {
namespace {

TEST(Genesis, ThreeStableDistinctIds) {
  const NetworkParams* nets[] = {&mainnet_params(), &testnet_params(), &regtest_params()};
  std::vector<Hash256> ids;
  for (const NetworkParams* p : nets) {
    Block a = build_genesis_block(*p);
    Block b = build_genesis_block(*p);
    EXPECT_EQ(encode_block(a), encode_block(b));
    Hash256 id = block_id(a);
    EXPECT_EQ(id, header_hash(a.header));  // format 4: the header hash
    EXPECT_EQ(genesis_block_id(*p), id);
    EXPECT_EQ(genesis_ffg_domain(*p).genesis_id, id);
    std::cout << network_name(p->network) << " genesis " << format_hash_hex(id) << "\n";
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);
}

TEST(Genesis, Contents) {
  const NetworkParams& p = regtest_params();
  Block g = build_genesis_block(p);
  ASSERT_EQ(g.transactions.size(), 1u);
  const Transaction& cb = g.transactions[0];
  EXPECT_EQ(cb.version, 2u);
  EXPECT_TRUE(cb.inputs.empty());
  EXPECT_TRUE(cb.outputs.empty());
  EXPECT_EQ(cb.lock, 0u);
  EXPECT_EQ(g.header.version, 4u);
  EXPECT_EQ(g.header.parent, Hash256{});
  EXPECT_EQ(g.header.reserved, Hash256{});
  EXPECT_EQ(g.header.extra, Hash256{});
  EXPECT_EQ(g.header.time, p.genesis_time);
  EXPECT_EQ(g.header.bits, p.genesis_bits);
  EXPECT_EQ(g.header.nonce, p.genesis_nonce);
  EXPECT_EQ(g.header.algo, 0);
  EXPECT_EQ(g.header.stake_root, stake_root_digest(empty_stake_root()));
  EXPECT_EQ(g.header.merkle_root, block_merkle_root(g));
  EXPECT_EQ(g.header.filter_root, filter_root(g, Hash256{}));
  EXPECT_TRUE(g.pow_proof.is_none());
  EXPECT_TRUE(g.votes.empty() && g.extensions.empty() && g.attestations.empty() && g.evidence.empty());

  // A record of its own is not served from the built-in cache.
  NetworkParams other = p;
  other.genesis_nonce += 1;
  EXPECT_NE(genesis_block_id(other), genesis_block_id(p));
  EXPECT_EQ(genesis_block_id(other), block_id(build_genesis_block(other)));
}

}  // namespace
}  // namespace qmar
