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


// Values fixed once from the built blocks; each id was checked apart as SHA-256d of the
// header bytes (Python hashlib). A change here changes every network's identity and every
// finality digest: it is never a refactoring.
struct PinnedGenesis {
  Network network;
  const char* header;  // the 217 header bytes
  const char* id;
};

// The merkle, filter and stake roots are the same on all three networks (only bits and nonce
// differ): one coinbase, no parent filter, the empty stake state.
constexpr const char* GENESIS_MERKLE_ROOT = "41f5716d8a2ad352db09aa295e74098288faa86b7f1c219b4c6741e91e437618";
constexpr const char* GENESIS_FILTER_ROOT = "57a0396de1b5d067f4f8629a15fd936b8e36d4deebbf651a56c210e3c03f51eb";
constexpr const char* GENESIS_STAKE_ROOT = "ff6f1c9ccb3832a279f019717fad992822ab33227549de4d3b428ea9212a9249";
constexpr const char* EMPTY_REST_ROOT = "64b6766f45e3f52c58bcab276c100e88844cc08bcc7db6ebcf953df5d01ead59";
constexpr const char* INITIAL_REGISTRY_ROOT = "13ea42a6dd7b2b871d12f41986db16639f20539a86b6311405e35e87bce21d33";
constexpr const char* INITIAL_FINALITY_ROOT = "e0feec689d633fbcc92fa28e333f2928b1c32e9ccdf8dc9534edc5424376695a";

constexpr PinnedGenesis PINNED_GENESIS[] = {
    {Network::mainnet,
     "04000000"  // version
     "0000000000000000000000000000000000000000000000000000000000000000"  // parent
     "41f5716d8a2ad352db09aa295e74098288faa86b7f1c219b4c6741e91e437618"  // merkle root
     "57a0396de1b5d067f4f8629a15fd936b8e36d4deebbf651a56c210e3c03f51eb"  // filter root
     "ff6f1c9ccb3832a279f019717fad992822ab33227549de4d3b428ea9212a9249"  // stake root
     "0000000000000000000000000000000000000000000000000000000000000000"  // reserved
     "8074cd6a00000000"  // time
     "ffff001d"  // bits
     "00"  // algorithm
     "c6a72d3d03000000"  // nonce
     "0000000000000000000000000000000000000000000000000000000000000000",  // extra
     "93d7c04c52bdf1862d90caba8ffdb0d4eef05da2823cf33b4b886edb55c0a8f5"},
    {Network::testnet,
     "04000000"  // version
     "0000000000000000000000000000000000000000000000000000000000000000"  // parent
     "41f5716d8a2ad352db09aa295e74098288faa86b7f1c219b4c6741e91e437618"  // merkle root
     "57a0396de1b5d067f4f8629a15fd936b8e36d4deebbf651a56c210e3c03f51eb"  // filter root
     "ff6f1c9ccb3832a279f019717fad992822ab33227549de4d3b428ea9212a9249"  // stake root
     "0000000000000000000000000000000000000000000000000000000000000000"  // reserved
     "8074cd6a00000000"  // time
     "ffff001e"  // bits
     "00"  // algorithm
     "395d9e0000000000"  // nonce
     "0000000000000000000000000000000000000000000000000000000000000000",  // extra
     "9d3c67058757238ac6d2ac23ce939f7c5a35a54a318aaae336d31a7fd23f6712"},
    {Network::regtest,
     "04000000"  // version
     "0000000000000000000000000000000000000000000000000000000000000000"  // parent
     "41f5716d8a2ad352db09aa295e74098288faa86b7f1c219b4c6741e91e437618"  // merkle root
     "57a0396de1b5d067f4f8629a15fd936b8e36d4deebbf651a56c210e3c03f51eb"  // filter root
     "ff6f1c9ccb3832a279f019717fad992822ab33227549de4d3b428ea9212a9249"  // stake root
     "0000000000000000000000000000000000000000000000000000000000000000"  // reserved
     "8074cd6a00000000"  // time
     "ffff7f20"  // bits
     "00"  // algorithm
     "0100000000000000"  // nonce
     "0000000000000000000000000000000000000000000000000000000000000000",  // extra
     "975bf8dd79ffb717812b779acde40c532e08ab0803e4262f39276f1a4deca84b"},
};

TEST(Genesis, PinnedHeadersIdsAndRoots) {
  StakeRoot empty = empty_stake_root();
  EXPECT_EQ(format_hash_hex(empty.rest), EMPTY_REST_ROOT);
  EXPECT_EQ(format_hash_hex(empty.registry), INITIAL_REGISTRY_ROOT);
  EXPECT_EQ(format_hash_hex(empty.ffg), INITIAL_FINALITY_ROOT);
  EXPECT_EQ(format_hash_hex(stake_root_digest(empty)), GENESIS_STAKE_ROOT);
  for (const PinnedGenesis& pin : PINNED_GENESIS) {
    const NetworkParams& p = params_for(pin.network);
    SCOPED_TRACE(network_name(p.network));
    Block g = build_genesis_block(p);
    EXPECT_EQ(format_hash_hex(g.header.merkle_root), GENESIS_MERKLE_ROOT);
    EXPECT_EQ(format_hash_hex(g.header.filter_root), GENESIS_FILTER_ROOT);
    EXPECT_EQ(format_hash_hex(g.header.stake_root), GENESIS_STAKE_ROOT);
    ASSERT_EQ(std::string_view(pin.header).size(), 2 * BLOCK_HEADER_SIZE);
    EXPECT_EQ(to_hex(header_bytes(g.header)), pin.header);
    EXPECT_EQ(format_hash_hex(block_id(g)), pin.id);
    EXPECT_EQ(format_hash_hex(genesis_block_id(p)), pin.id);
    EXPECT_EQ(format_hash_hex(genesis_ffg_domain(p).genesis_id), pin.id);
  }
}

}  // namespace
}  // namespace qmar
