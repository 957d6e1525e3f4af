// The attestation pool at its edges: the 50,000-signature limit, duplicate signers, slots
// kept apart, the 16 votes per key, pruning bounds, covered signatures, the single-signer
// bit test, and aggregation with real BLS signatures.
#include "node/finality_pools/attestation_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/bls.h"

namespace qmar::finality_pools {
namespace {

// The secret key comes from n alone, by filling the key material with it, so sign(n, v) and key(n)
// called separately belong to the same signer.
BlsSecretKey secret(std::uint8_t n) {
  ByteArray<32> ikm;
  ikm.fill(n);
  return *bls_keygen(ikm);
}
BlsKey48 key(std::uint8_t n) { return *bls_public_key(secret(n)); }
// Forty-eight equal bytes, for tests in which a key is filed and compared but nothing is verified
// under it. Such keys sort by n.
BlsKey48 fake_key(std::uint8_t n) {
  BlsKey48 k{};
  k.fill(n);
  return k;
}

// Calls with equal arguments give equal votes, which lets a test build one again to look up its
// group. The `target` byte sets apart two votes that agree in height and epochs.
FinalityVote vote(std::uint64_t slot_height, std::uint64_t target_epoch, std::uint8_t target = 0xaa) {
  FinalityVote v;
  v.slot_height = slot_height;
  // Target epoch 0 keeps source epoch 0, as the unsigned subtraction would wrap to the largest
  // 64-bit value.
  v.source_epoch = target_epoch == 0 ? 0 : target_epoch - 1;
  v.target_epoch = target_epoch;
  v.target_hash.bytes.fill(target);
  return v;
}

// An attestation whose field of `bits` positions has the one bit at `index` set. The signature is
// taken as given, so a test may pass one that is no curve point.
Attestation single(const FinalityVote& v, std::uint32_t slot, std::uint64_t index, std::uint64_t bits,
                   const BlsSignature96& sig) {
  Attestation a;
  a.slot_index = slot;
  a.vote = v;
  const std::uint32_t pos[] = {static_cast<std::uint32_t>(index)};
  a.participation_bits = make_participation_bits(bits, pos);
  a.signature = sig;
  return a;
}

// The message is the encoded vote alone, without slot or position, so signers of equal votes sign
// the same bytes and their signatures can be aggregated and checked against one message.
BlsSignature96 sign(std::uint8_t n, const FinalityVote& v) {
  const Bytes msg = encode_finality_vote(v);
  return *bls_sign(secret(n), msg);
}

BlsSignature96 junk_signature() { return BlsSignature96{}; }

// Comparing the returned text, rather than testing whether it is empty, makes a failing test print
// what the check found.
void expect_consistent(const AttestationPool& pool) { EXPECT_EQ(check_attestation_pool(pool), ""); }

TEST(AttestationPool, RefusesTheSignatureAfterFiftyThousand) {
  AttestationPool pool;
  const BlsSignature96 junk{};  // not a point: cheap to file, never aggregated
  // Height i / 1000 and signer i % 1000 make every pair distinct, so no insert fails as a
  // duplicate. The last, i = 49,998, is signer 998 of the vote at height 49.
  for (std::uint64_t i = 0; i < MAX_POOLED_SIGNATURES - 1; ++i)
    ASSERT_TRUE(insert_attestation(pool, single(vote(i / 1000, 2), 0, i % 1000, 1000, junk), fake_key(1), i % 1000,
                                   1000));
  EXPECT_EQ(pool.total, 49'999u);
  // A vote without a group yet takes the last free place, so the limit counts signatures over all
  // groups together.
  EXPECT_TRUE(insert_attestation(pool, single(vote(900, 2), 0, 3, 8, junk), fake_key(2), 3, 8));
  EXPECT_EQ(pool.total, 50'000u);
  const auto groups_before = pool.groups.size();
  // The refused vote, at height 901, has no group either. The unchanged group count shows that a
  // refusal leaves no empty group behind.
  EXPECT_FALSE(insert_attestation(pool, single(vote(901, 2), 0, 3, 8, junk), fake_key(2), 3, 8));
  EXPECT_EQ(pool.total, 50'000u);
  EXPECT_EQ(pool.groups.size(), groups_before);
  expect_consistent(pool);
}

TEST(AttestationPool, DuplicateSignerKeepsTheFirstSignature) {
  AttestationPool pool;
  const FinalityVote v = vote(10, 2);
  BlsSignature96 first{}, second{};
  first[0] = 1;
  second[0] = 2;
  EXPECT_TRUE(insert_attestation(pool, single(v, 0, 4, 8, first), fake_key(1), 4, 8));
  // Same vote, slot and position 4, but another key, signature and field length: the position
  // alone decides what counts as a duplicate within a group.
  EXPECT_FALSE(insert_attestation(pool, single(v, 0, 4, 16, second), fake_key(2), 4, 16));
  ASSERT_EQ(pool.groups.size(), 1u);
  const AttestationGroup& g = pool.groups.begin()->second;
  EXPECT_EQ(g.signers.at(4).signature, first);
  EXPECT_EQ(g.signers.at(4).key, fake_key(1));
  EXPECT_EQ(g.bit_count, 16u);  // set by every insert, a duplicate's too
  EXPECT_EQ(pool.total, 1u);
  // The same vote in another slot is another group.
  EXPECT_TRUE(insert_attestation(pool, single(v, 1, 4, 8, second), fake_key(2), 4, 8));
  EXPECT_EQ(pool.groups.size(), 2u);
  expect_consistent(pool);
}

TEST(AttestationPool, SeventeenthVoteOfAKeyDropsTheLowest) {
  AttestationPool pool;
  // Heights 10 to 25 are sixteen votes, exactly what one key may keep.
  for (std::uint64_t h = 10; h < 26; ++h) file_vote_by_key(pool, fake_key(1), vote(h, 3));
  ASSERT_EQ(votes_of_key(pool, fake_key(1)).size(), 16u);
  const auto before = votes_of_key(pool, fake_key(1));
  file_vote_by_key(pool, fake_key(1), vote(5, 3));  // lower than all kept: gone at once
  EXPECT_EQ(votes_of_key(pool, fake_key(1)), before);
  // Height 30 is the seventeenth vote and pushes out height 10, so the kept range runs from 11 to
  // 30.
  file_vote_by_key(pool, fake_key(1), vote(30, 3));
  const auto after = votes_of_key(pool, fake_key(1));
  ASSERT_EQ(after.size(), 16u);
  EXPECT_EQ(after.front().slot_height, 11u);
  EXPECT_EQ(after.back().slot_height, 30u);
  file_vote_by_key(pool, fake_key(1), vote(30, 3));  // already there
  EXPECT_EQ(votes_of_key(pool, fake_key(1)), after);
  EXPECT_TRUE(votes_of_key(pool, fake_key(9)).empty());
  expect_consistent(pool);
}

// The two indexes are pruned at different distances. A group stays while its target epoch is at
// least epoch - 1, a key's vote while it is at least epoch - 4. At epoch 5 that leaves groups from
// 4 and votes from 1.
TEST(AttestationPool, PruneBounds) {
  struct Case {
    std::uint64_t epoch;
    std::vector<std::uint64_t> groups_left;  // target epochs of the groups kept
    std::vector<std::uint64_t> votes_left;   // target epochs of key 1's votes kept
  };
  // Epochs 0 and 1 lie below the four-epoch distance, where a plain unsigned subtraction would
  // wrap and drop every vote. At 11 the bounds are 10 and 7, above all the epochs filed.
  const Case cases[] = {
      {0, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}},
      {1, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}},
      {4, {3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}},
      {5, {4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {11, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    AttestationPool pool;
    const BlsSignature96 junk{};
    // Each target epoch gets one group with two signers, which is why the total expected below is
    // twice the number of groups left.
    for (std::uint64_t e = 0; e <= 6; ++e) {
      insert_attestation(pool, single(vote(e * 5, e), 0, 1, 8, junk), fake_key(1), 1, 8);
      insert_attestation(pool, single(vote(e * 5, e), 0, 2, 8, junk), fake_key(2), 2, 8);
      // Inserting an attestation does not file its vote by key; that takes this separate call. Key
      // 2 signs in every epoch here, yet is expected to have just the one vote filed after the
      // loop.
      file_vote_by_key(pool, fake_key(1), vote(e * 5, e));
    }
    // Target epoch 0 is the first to fall to the vote bound, at epoch 5, and with it goes the only
    // vote key 2 has.
    file_vote_by_key(pool, fake_key(2), vote(0, 0));
    prune_attestations_before(pool, c.epoch);
    std::vector<std::uint64_t> groups;
    // The comparison with `groups_left` also relies on the groups being iterated in ascending
    // target epoch.
    for (const auto& [gk, g] : pool.groups) groups.push_back(gk.epoch);
    EXPECT_EQ(groups, c.groups_left);
    EXPECT_EQ(pool.total, 2 * c.groups_left.size());
    std::vector<std::uint64_t> votes;
    for (const FinalityVote& v : votes_of_key(pool, fake_key(1))) votes.push_back(v.target_epoch);
    EXPECT_EQ(votes, c.votes_left);
    // A key whose only vote is pruned leaves the index.
    EXPECT_EQ(pool.votes_by_key.contains(fake_key(2)), c.epoch < 5);
    expect_consistent(pool);
  }
}

// Removal goes by key and exact vote over all slots. Of the four signatures, the two key 1 gave
// for v go; key 2's for v and key 1's for the other vote stay.
TEST(AttestationPool, CoveredSignaturesLeaveEverySlot) {
  AttestationPool pool;
  const FinalityVote v = vote(12, 2);
  const BlsSignature96 junk{};
  insert_attestation(pool, single(v, 0, 1, 8, junk), fake_key(1), 1, 8);
  insert_attestation(pool, single(v, 3, 5, 8, junk), fake_key(1), 5, 8);
  insert_attestation(pool, single(v, 3, 6, 8, junk), fake_key(2), 6, 8);
  // Differs from v only in its target hash, so a comparison by height or epochs alone would
  // wrongly remove it.
  insert_attestation(pool, single(vote(12, 2, 0xbb), 0, 1, 8, junk), fake_key(1), 1, 8);
  ASSERT_EQ(pool.total, 4u);
  remove_covered_attestations(pool, fake_key(1), v);
  EXPECT_EQ(pool.total, 2u);
  EXPECT_EQ(pool.groups.size(), 2u);  // slot 0 of v emptied and gone; slot 3 keeps key 2
  EXPECT_FALSE(pool.groups.contains(GroupKey{2, 0, v}));
  EXPECT_EQ(pool.groups.at(GroupKey{2, 3, v}).signers.size(), 1u);
  EXPECT_EQ(pool.groups.at(GroupKey{2, 0, vote(12, 2, 0xbb)}).signers.size(), 1u);  // another vote
  expect_consistent(pool);
}

TEST(AttestationPool, SignaturesABlockTookOutGoBackWhenItIsDisconnected) {
  const FinalityVote v = vote(12, 2);
  BlsSignature96 first{}, second{};
  first[0] = 1;
  second[0] = 2;
  Hash256 block, other;
  block.bytes.fill(0x11);
  other.bytes.fill(0x22);
  // A pool from which `block` has taken key 1's signatures in slots 0 and 3, while key 2's in slot
  // 3 stays. Each part of the test starts from a fresh one, because restoring uses up the block's
  // entry.
  const auto filled = [&] {
    AttestationPool pool;
    insert_attestation(pool, single(v, 0, 1, 8, first), fake_key(1), 1, 8);
    insert_attestation(pool, single(v, 3, 5, 16, second), fake_key(1), 5, 16);
    insert_attestation(pool, single(v, 3, 6, 16, junk_signature()), fake_key(2), 6, 16);
    set_aside_covered_attestations(pool, block, fake_key(1), v);
    return pool;
  };

  AttestationPool pool = filled();
  EXPECT_EQ(pool.total, 1u);
  EXPECT_EQ(pool.covered_total, 2u);
  expect_consistent(pool);
  // Asking for a block that set nothing aside must also leave the entry of `block` alone, which
  // the next call still finds. A null filter is accepted.
  EXPECT_EQ(restore_covered_attestations(pool, other, nullptr), 0u) << "another block took nothing";
  // Back with their slots, positions, bit counts and signatures, as they were pooled.
  std::vector<std::pair<Attestation, BlsKey48>> asked;
  // The filter sees each signature as a whole attestation with its key, so a caller can judge it
  // against the chain as it now stands. The result counts those put back.
  EXPECT_EQ(restore_covered_attestations(pool, block,
                                         [&](const Attestation& a, const BlsKey48& k) {
                                           asked.emplace_back(a, k);
                                           return true;
                                         }),
            2u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, single(v, 0, 1, 8, first));
  // The field length of 16 is kept with the set-aside signature. Slot 0's group had vanished and
  // could not have supplied its own length of 8.
  EXPECT_EQ(asked[1].first, single(v, 3, 5, 16, second));
  EXPECT_EQ(asked[1].second, fake_key(1));
  EXPECT_EQ(pool.total, 3u);
  EXPECT_EQ(pool.groups.at(GroupKey{2, 3, v}).signers.at(5).signature, second);
  EXPECT_TRUE(pool.covered.empty());
  expect_consistent(pool);
  EXPECT_EQ(restore_covered_attestations(pool, block, nullptr), 0u) << "once only";

  // What the filter refuses stays out, and the block's entry goes all the same.
  pool = filled();
  // Only slot 3 passes, so the total is key 2's signature, which never left, plus one restored.
  // The refused one is dropped rather than kept for a later call.
  EXPECT_EQ(restore_covered_attestations(pool, block, [](const Attestation& a, const BlsKey48&) {
              return a.slot_index == 3;
            }),
            1u);
  EXPECT_EQ(pool.total, 2u);
  EXPECT_FALSE(pool.groups.contains(GroupKey{2, 0, v}));
  EXPECT_EQ(pool.covered_total, 0u);
  expect_consistent(pool);

  // Pruning drops set-aside signatures with the groups of their epoch.
  pool = filled();
  // The votes have target epoch 2, which pruning at 3 still keeps and pruning at 4 drops: the same
  // bound as for groups.
  prune_attestations_before(pool, 3);
  EXPECT_EQ(pool.covered_total, 2u);
  prune_attestations_before(pool, 4);
  EXPECT_TRUE(pool.covered.empty());
  EXPECT_EQ(pool.covered_total, 0u);
  expect_consistent(pool);
}

TEST(AttestationPool, SignaturesSetAsideStopAtTheirLimit) {
  AttestationPool pool;
  const BlsSignature96 junk{};
  // Fifty votes with 1000 signers each fill the pool. All are filed under key 1, so one call per
  // vote below sets aside a thousand signatures.
  for (std::uint64_t i = 0; i < MAX_POOLED_SIGNATURES; ++i)
    ASSERT_TRUE(insert_attestation(pool, single(vote(i / 1000, 2), 0, i % 1000, 1000, junk), fake_key(1), i % 1000,
                                   1000));
  Hash256 full, late;
  full.bytes.fill(1);
  late.bytes.fill(2);
  for (std::uint64_t v = 0; v < MAX_POOLED_SIGNATURES / 1000; ++v)
    set_aside_covered_attestations(pool, full, fake_key(1), vote(v, 2));
  EXPECT_EQ(pool.total, 0u);
  EXPECT_EQ(pool.covered_total, MAX_COVERED_SIGNATURES);
  // One more block's signatures leave the pool as ever, but nothing more is kept for them.
  ASSERT_TRUE(insert_attestation(pool, single(vote(999, 2), 0, 0, 8, junk), fake_key(2), 0, 8));
  // With the set-aside store full, the signature still has to leave the pool, since the block
  // covers it. No entry is made for `late`, not even an empty one.
  set_aside_covered_attestations(pool, late, fake_key(2), vote(999, 2));
  EXPECT_EQ(pool.total, 0u);
  EXPECT_EQ(pool.covered_total, MAX_COVERED_SIGNATURES);
  EXPECT_FALSE(pool.covered.contains(late));
  expect_consistent(pool);
  // The pool is empty at this point, so all 50,000 fit again just at its limit.
  EXPECT_EQ(restore_covered_attestations(pool, full, nullptr), MAX_POOLED_SIGNATURES);
  EXPECT_EQ(pool.covered_total, 0u);
  expect_consistent(pool);
}

// Bits count from the lowest of each byte: 0x08 in the third byte is 2 * 8 + 3 = 19. Two set bits
// give no index, whether they share a byte or sit in neighbouring ones, as positions 7 and 8 do in
// the last case.
TEST(AttestationPool, SingleSignerIndex) {
  struct Case {
    Bytes bits;
    std::optional<std::uint64_t> index;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{0, 0, 0}, std::nullopt},
      {{0x01}, 0},
      {{0, 0, 0x08}, 19},
      {{0, 0, 0, 0x80}, 31},
      {{0x03}, std::nullopt},
      {{0x01, 0, 0x01}, std::nullopt},
      {{0x80, 0x01}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits.size());
    EXPECT_EQ(single_signer_index(c.bits), c.index);
  }
}

TEST(AttestationPool, AggregatesWithRealSignatures) {
  AttestationPool pool;
  const FinalityVote v = vote(7, 1);
  const std::uint64_t bits = 24;
  std::vector<BlsSignature96> sigs;
  // Signers arrive as 3, 1, 2 at positions 15, 5, 10, so the ascending order expected below has to
  // come from the positions and not from arrival.
  for (std::uint8_t n : {3, 1, 2}) {
    const BlsSignature96 s = sign(n, v);
    ASSERT_TRUE(insert_attestation(pool, single(v, 2, n * 5, bits, s), key(n), n * 5, bits));
  }
  // Rebuilt in ascending signer order, so that sigs[i] belongs to key i + 1 in the checks by index
  // below.
  for (std::uint8_t n : {1, 2, 3}) sigs.push_back(sign(n, v));

  auto all = aggregate_pooled_attestations(pool, [](auto...) { return true; });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].attestation.signature, *bls_aggregate_signatures(sigs));
  const std::uint32_t positions[] = {5, 10, 15};
  EXPECT_EQ(all[0].attestation.participation_bits, make_participation_bits(bits, positions));
  EXPECT_EQ(all[0].attestation.slot_index, 2u);
  // Keys are listed in the order of their participation bits, so the two can be matched one to
  // one.
  EXPECT_EQ(all[0].keys, (std::vector<BlsKey48>{key(1), key(2), key(3)}));
  const std::vector<BlsPublicKey> keys(all[0].keys.begin(), all[0].keys.end());
  // This verification takes one message for all the keys, which works because a group holds
  // signatures of a single vote.
  EXPECT_TRUE(bls_fast_aggregate_verify(keys, encode_finality_vote(v), all[0].attestation.signature));

  // One accepted signer: the aggregate is its own signature, its bit alone set.
  auto one = aggregate_pooled_attestations(pool, [](std::uint64_t, std::uint32_t, const FinalityVote&,
                                                    std::uint64_t i) { return i == 10; });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].attestation.signature, sigs[1]);
  EXPECT_EQ(single_signer_index(one[0].attestation.participation_bits), 10u);
  // The field keeps the group's full 24 bits, three bytes, although the highest bit set is 10.
  EXPECT_EQ(one[0].attestation.participation_bits.size(), 3u);

  // A group with no accepted signer gives no aggregate at all, rather than one with an empty bit
  // field.
  EXPECT_TRUE(aggregate_pooled_attestations(pool, [](auto...) { return false; }).empty());

  // Rebroadcast: every signature alone, in signer order.
  auto again = collect_rebroadcast_attestations(pool);
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again[i].key, key(static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(again[i].attestation.signature, sigs[i]);
    EXPECT_EQ(single_signer_index(again[i].attestation.participation_bits), (i + 1) * 5);
    EXPECT_EQ(again[i].attestation.vote, v);
  }
}

// One undecodable signature costs its whole group the aggregate, the valid signature beside it
// included, but leaves other groups untouched.
TEST(AttestationPool, GroupWithABadSignatureIsLeftOut) {
  AttestationPool pool;
  const FinalityVote good = vote(7, 1);
  const FinalityVote bad = vote(8, 1);
  insert_attestation(pool, single(good, 0, 0, 8, sign(1, good)), key(1), 0, 8);
  insert_attestation(pool, single(bad, 0, 0, 8, sign(1, bad)), key(1), 0, 8);
  const BlsSignature96 broken{};  // without the compression flag: not a point
  insert_attestation(pool, single(bad, 0, 1, 8, broken), key(2), 1, 8);
  auto all = aggregate_pooled_attestations(pool, [](auto...) { return true; });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].attestation.vote, good);
  EXPECT_EQ(pool.groups.size(), 2u);  // kept until pruning or a block removes it
  // Leaving the bad signer out lets the group aggregate again.
  auto without = aggregate_pooled_attestations(
      pool, [](std::uint64_t, std::uint32_t, const FinalityVote&, std::uint64_t i) { return i == 0; });
  EXPECT_EQ(without.size(), 2u);
}

TEST(AttestationPool, SignerBeyondAShorterFieldIsNotAggregated) {
  // A later attestation of the slot with a shorter bit field sets the group's bit count;
  // a signer it cannot show must not add its signature to an aggregate whose bits omit it.
  AttestationPool pool;
  const FinalityVote v = vote(7, 1);
  // Position 12 fits this field of 16, but the next insert lowers the group's count to 8, which
  // leaves no bit to show it.
  insert_attestation(pool, single(v, 0, 12, 16, sign(1, v)), key(1), 12, 16);
  insert_attestation(pool, single(v, 0, 2, 8, sign(2, v)), key(2), 2, 8);
  auto all = aggregate_pooled_attestations(pool, [](auto...) { return true; });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].attestation.signature, sign(2, v));
  EXPECT_EQ(all[0].keys, std::vector<BlsKey48>{key(2)});
  // The rebroadcast leaves the signer at position 12 out as well, since its attestation needs the
  // same bit.
  EXPECT_EQ(collect_rebroadcast_attestations(pool).size(), 1u);
}

// Pruning and removal must accept a pool with nothing to find, and the collecting calls return
// empty lists.
TEST(AttestationPool, EmptyPool) {
  AttestationPool pool;
  EXPECT_TRUE(aggregate_pooled_attestations(pool, [](auto...) { return true; }).empty());
  EXPECT_TRUE(collect_rebroadcast_attestations(pool).empty());
  EXPECT_TRUE(votes_of_key(pool, fake_key(1)).empty());
  prune_attestations_before(pool, 9);
  remove_covered_attestations(pool, fake_key(1), vote(1, 1));
  expect_consistent(pool);
}

}  // namespace
}  // namespace qmar::finality_pools
