/*
 * Checks the stake root: a sum tree over the voting stakes, a chunked list of the other stakes,
 * the registry roots and totals, and the encoding of the whole. compute_stake_root puts the voting
 * stakes in outpoint order and refuses repeats and overflow. Expected values are fixed hashes, or
 * are rebuilt here from the smaller functions.
 */
#include "consensus/stake_root.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "consensus/registry.h"

// Expected hashes were computed with Python's hashlib from the byte layouts.

namespace qmar {
namespace {

Hash256 H(std::string_view text) { return *parse_hash_hex(text); }

// Makes a stake whose outpoint, height and amount the caller picks; the other fields are fixed, so
// two entries differ just where the arguments do.
StakeEntry entry(std::uint8_t txid_byte, std::uint32_t index, std::uint64_t height, Amount amount) {
  StakeEntry s;
  s.outpoint.txid.bytes.fill(txid_byte);
  s.outpoint.index = index;
  s.created_height = height;
  s.amount = amount;
  s.lock.bytes.fill(3);
  s.voting_key.fill(4);
  s.voting_key[0] = 2;
  s.reward_lock.bytes.fill(5);
  s.signing_key.fill(6);
  s.signing_key[0] = 3;
  s.commission_bp = 250;
  s.commission_lock.bytes.fill(7);
  s.finality_key.fill(8);
  s.deposit_signature.fill(9);
  return s;
}

TEST(StakeRoot, LeafTakesTheLow32BitsOfTheHeight) {
  EXPECT_EQ(stake_leaf_hash(entry(0x0a, 0, 7, 100)),
            H("5573bfba9e316236402ace6be03d2b17d822197eb580d5dc6647730ce69de5dd"));
  // The height 4,294,967,296 is 2^32, whose low 32 bits are 0, so its leaf equals that of height
  // 0.
  EXPECT_EQ(stake_leaf_hash(entry(0x0a, 0, 4'294'967'296, 100)), stake_leaf_hash(entry(0x0a, 0, 0, 100)));
}

TEST(StakeRoot, VotingStakesFormTheSumTree) {
  const RegistryRoots reg = initial_registry_roots();
  auto none = compute_stake_root({}, {}, true, reg);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->top, Hash256{});
  EXPECT_EQ(none->total_units, 0u);
  EXPECT_EQ(none->active, 1);

  auto one = compute_stake_root({entry(0x0a, 0, 7, 100)}, {}, false, reg);
  ASSERT_TRUE(one);
  // A lone stake's leaf is the top itself, with no node hashed over it.
  EXPECT_EQ(one->top, stake_leaf_hash(entry(0x0a, 0, 7, 100)));
  EXPECT_EQ(one->total_units, 100u);
  EXPECT_EQ(one->count, 1u);

  // Given out of order; taken in outpoint order: node(node(A, B), C).
  auto three = compute_stake_root({entry(0x0c, 2, 9, 300), entry(0x0a, 0, 7, 100), entry(0x0b, 1, 8, 200)}, {},
                                  false, reg);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->top, H("6402785db901ad13297d96d5f5fb0b3a04fe9687085df5ae59253bd6be21a186"));
  EXPECT_EQ(three->total_units, 600u);
  EXPECT_EQ(three->count, 3u);
}

TEST(StakeRoot, RefusesRepeatsAndOverflow) {
  const RegistryRoots reg = initial_registry_roots();
  EXPECT_FALSE(compute_stake_root({entry(1, 0, 0, 5)}, {entry(1, 0, 0, 5)}, false, reg));
  // The outpoint alone decides a repeat: these two differ in height and amount and are still
  // refused.
  EXPECT_FALSE(compute_stake_root({}, {entry(1, 0, 0, 5), entry(1, 0, 3, 6)}, false, reg));
  EXPECT_TRUE(compute_stake_root({entry(1, 0, 0, 5)}, {entry(1, 1, 0, 5)}, false, reg));
  // The sum of units must fit 64 bits, and UINT64_MAX + 1 does not.
  EXPECT_FALSE(compute_stake_root({entry(1, 0, 0, UINT64_MAX), entry(2, 0, 0, 1)}, {}, false, reg));
}

TEST(StakeRoot, RestListChunksOf1024) {
  std::vector<StakeEntry> others;
  for (std::uint32_t i = 0; i < 1025; ++i) others.push_back(entry(1, i, 0, 1));
  auto r = compute_stake_root({}, others, false, initial_registry_roots());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rest_count, 1025u);

  // By hand: a chunk of 1024 leaves and one of 1, then the count and both chunk roots.
  Bytes first, second;
  // The stakes were added by rising index under one txid, so they are already in outpoint order,
  // and leaf 1024 starts the second chunk.
  for (std::uint32_t i = 0; i < 1025; ++i) {
    Hash256 leaf = stake_leaf_hash(others[i]);
    Bytes& chunk = i < 1024 ? first : second;
    chunk.insert(chunk.end(), leaf.bytes.begin(), leaf.bytes.end());
  }
  Encoder list;
  list.write_u32(1025);
  list.write_hash(tagged_hash("QMAR/stake-rest-chunk/v1", first));
  list.write_hash(tagged_hash("QMAR/stake-rest-chunk/v1", second));
  EXPECT_EQ(r->rest, tagged_hash("QMAR/stake-rest/v2", list.bytes()));
}

TEST(StakeRoot, ChunkRootsFoldToTheWholeTree) {
  std::vector<StakeNode> leaves;
  for (std::uint32_t i = 0; i < 2049; ++i) leaves.push_back({stake_leaf_hash(entry(2, i, 0, i)), i});
  auto chunks = stake_chunk_roots(leaves);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  // The third chunk holds leaf 2048 alone, which passes up unchanged.
  EXPECT_EQ((*chunks)[2], leaves[2048]);
  EXPECT_EQ((*chunks)[0], *stake_sum_tree_root(std::span(leaves).first(1024)));
  // Since 1024 is a power of two, a full chunk is a complete subtree, so folding the 3 chunk roots
  // gives the same top as folding the 2049 leaves.
  EXPECT_EQ(*stake_sum_tree_root(*chunks), *stake_sum_tree_root(leaves));
  EXPECT_TRUE(stake_chunk_roots({})->empty());
}

TEST(StakeRoot, EmptyRootAndCodec) {
  StakeRoot e = empty_stake_root();
  EXPECT_EQ(stake_root_digest(e), H("ff6f1c9ccb3832a279f019717fad992822ab33227549de4d3b428ea9212a9249"));
  EXPECT_EQ(e.registry, H("13ea42a6dd7b2b871d12f41986db16639f20539a86b6311405e35e87bce21d33"));

  StakeRoot r = e;
  r.total_units = 77;
  r.count = 3;
  r.active = 1;
  r.minted_units = 1234;
  r.registry_count = 9;
  Encoder enc;
  encode_stake_root(r, enc);
  ASSERT_EQ(enc.size(), STAKE_ROOT_SIZE);
  EXPECT_EQ(*decode_exact(enc.bytes(), decode_stake_root), r);

  Bytes bad = enc.bytes();
  // The offset is 44: a 32-byte hash, 8 bytes of units and a 4-byte count come first.
  bad[32 + 8 + 4] = 2;  // the active byte
  auto d = decode_exact(bad, decode_stake_root);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), DecodeError::invalid_value("active must be 0 or 1"));
  bad.pop_back();
  // The active byte is made valid again, so the lost last byte is the one remaining error.
  bad[44] = 1;
  EXPECT_EQ(decode_exact(bad, decode_stake_root).error(), DecodeError::unexpected_end());
}

}  // namespace
}  // namespace qmar
