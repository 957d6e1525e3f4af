// The pools on a fixture chain whose finality is on: single votes aggregated by the pool are
// the attestation the chain accepts; two conflicting votes of one key become one evidence
// item, judged as burning that key's stake, selected for a template, carried by a block
// the chain connects; after that block the refresh retires it.
#include "node/finality_pools/chain_views.h"

#include <gtest/gtest.h>

#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/finality_pools/evidence_paths.h"
#include "node/finality_pools/evidence_refresh.h"
#include "node/finality_pools/vote_filing.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::finality_pools {
namespace {

using test::ChainFixture;

// Four stakes of 10 coins (finality key scalars 1 to 4), attested until finality is on.
void staked_attested_chain(ChainFixture& f) {
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  f.mine_attested_to(60);
}

EvidenceContext context_of(ChainFixture& f) {
  EvidenceContextRead read = read_evidence_context(f.chain());
  EXPECT_FALSE(read.error.has_value()) << read.error->text();
  return read.context;
}

TEST(FinalityPoolsOnChain, PooledSingleVotesAggregateToWhatTheChainAccepts) {
  ChainFixture f;
  staked_attested_chain(f);
  // A tip whose own height is a committee slot, so that the next block may carry its votes.
  for (int i = 0; i < 10 && !f.attestation_for_slot(f.height()); ++i) f.mine(f.attested_contents());
  const std::uint64_t slot_height = f.height();
  const auto everyone = f.attestation_for_slot(slot_height);
  ASSERT_TRUE(everyone.has_value());
  AttestationPool pool;
  std::size_t signers = 0;
  for (std::uint8_t s = 1; s <= 4; ++s) {
    std::set<std::uint8_t> silent{1, 2, 3, 4};
    silent.erase(s);
    auto one = f.attestation_for_slot(slot_height, silent);
    if (!one) continue;  // not in this slot's committee
    const auto index = single_signer_index(one->participation_bits);
    ASSERT_TRUE(index.has_value());
    EXPECT_FALSE(signer_is_pooled(pool, *one, *index));
    EXPECT_TRUE(insert_attestation(pool, *one, test::fixture_bls_key(s), *index, one->participation_bits.size() * 8));
    EXPECT_TRUE(signer_is_pooled(pool, *one, *index));
    file_vote_by_key(pool, test::fixture_bls_key(s), one->vote);
    ++signers;
  }
  ASSERT_GT(signers, 0u);
  prune_attestations_before(pool, (f.height() + 1) / f.params().finality_epoch_blocks);
  auto aggregated = aggregate_pooled_attestations(pool, [](auto...) { return true; });
  ASSERT_EQ(aggregated.size(), 1u);
  EXPECT_EQ(aggregated[0].attestation.signature, everyone->signature);
  EXPECT_EQ(aggregated[0].attestation.participation_bits, everyone->participation_bits);
  EXPECT_EQ(aggregated[0].keys.size(), signers);
  auto checked = chain::check_attestation(f.chain(), aggregated[0].attestation, /*check_signatures=*/true);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->size(), signers);

  // The block that carries it takes those signatures out; the keys keep their votes.
  test::BlockContents contents = f.attested_contents();
  contents.attestations = {aggregated[0].attestation};
  f.mine(contents);
  auto carried = chain::block_finality_votes(f.chain(), f.chain().tip_id(), chain::PendingBlockData{});
  ASSERT_TRUE(carried.ok()) << carried.error().text();
  ASSERT_EQ(carried->size(), 1u);
  take_block_votes(pool, f.chain().tip_id(), *carried);
  EXPECT_TRUE(pool.groups.empty());
  EXPECT_EQ(pool.total, 0u);
  for (const BlsKey48& key : aggregated[0].keys) EXPECT_EQ(votes_of_key(pool, key).size(), 1u);
  EXPECT_EQ(check_attestation_pool(pool), "");
}

TEST(FinalityPoolsOnChain, ConflictingVotesOfOneKeyBecomeEvidenceABlockCarries) {
  ChainFixture f;
  staked_attested_chain(f);
  const NetworkParams& params = f.params();
  const BlsKey48 key = test::fixture_bls_key(2);
  const std::uint64_t epoch = f.height() / params.finality_epoch_blocks;
  const Evidence pair = f.double_vote(2, epoch);

  EvidenceContext ctx = context_of(f);
  ASSERT_TRUE(ctx.bound.has_value());
  ASSERT_TRUE(ctx.epoch_keys->contains(key));
  EvidencePool pool;

  // The first vote is filed; the second, conflicting one makes one candidate.
  VoteFiling first = find_conflicting_votes(pool, pair.first, params, ctx.bound, ctx.in_epoch_set());
  EXPECT_TRUE(first.filed);
  EXPECT_TRUE(first.candidates.empty());
  VoteFiling second = find_conflicting_votes(pool, pair.second, params, ctx.bound, ctx.in_epoch_set());
  ASSERT_EQ(second.candidates.size(), 1u);
  EXPECT_EQ(second.candidates[0], pair);

  // Its verdict burns key 2's ten coins, and the pool offers it to blocks.
  const EvidenceVerdict verdict = judge_evidence(ctx, params, second.candidates[0]);
  ASSERT_EQ(verdict.kind, EvidenceVerdict::Kind::Burns);
  EXPECT_EQ(verdict.burns, (std::map<BlsKey48, std::uint64_t>{{key, 10 * COIN}}));
  EXPECT_TRUE(add_to_evidence_pool(pool, second.candidates[0], verdict, ctx.bound, ctx.in_epoch_set()));
  EXPECT_TRUE(evidence_already_covered(pool, pair, true, *ctx.bound));
  // A third vote of the key is covered now: no second item.
  Evidence third = f.double_vote(2, epoch);
  third.second.vote.target_hash.bytes.fill(0x77);
  EXPECT_TRUE(find_conflicting_votes(pool, third.second, params, ctx.bound, ctx.in_epoch_set()).candidates.empty());
  EXPECT_EQ(check_evidence_pool(pool), "");

  const std::vector<Evidence> picks = collect_pooled_evidence(pool, skip_outside_epoch(f.chain()), ctx.bound, 16);
  ASSERT_EQ(picks, std::vector<Evidence>{pair});
  auto choice = chain::pick_block_evidence(f.chain(), picks);
  ASSERT_TRUE(choice.ok()) << choice.error().text();
  ASSERT_EQ(choice->carry, picks);
  demote_rejected_evidence(pool, ctx.tip, choice->refused);

  test::BlockContents contents = f.attested_contents();
  contents.evidence = choice->carry;
  f.mine(contents);
  auto burned = chain::is_finality_key_burned(f.chain(), key);
  ASSERT_TRUE(burned.ok());
  EXPECT_TRUE(*burned);

  // After the block the key is out of the epoch set: the refresh demotes its entry, and
  // neither selection offers the item again.
  EvidenceContext after = context_of(f);
  EXPECT_FALSE(after.epoch_keys->contains(key));
  refresh_evidence_pool(pool, after.tip, after.bound, after.in_epoch_set(), /*reset_given_up=*/false);
  EXPECT_EQ(pool.primary.at(key).burn, 0u);
  EXPECT_TRUE(collect_pooled_evidence(pool, skip_outside_epoch(f.chain()), after.bound, 64).empty());
  // The item judged again now burns nothing: it is out of the epoch.
  EXPECT_EQ(judge_evidence(after, params, pair).kind, EvidenceVerdict::Kind::OutsideEpoch);
  EXPECT_EQ(recheck_evidence(after, params, pair).kind, EvidenceVerdict::Kind::Rejected);
  EXPECT_EQ(check_evidence_pool(pool), "");
}

// An item by a staked key and a new one it proves inline, pooled while the new key is
// unproven. A deposit under the new key is then confirmed in a block that does not carry the
// item, and from then on the chain refuses the inline proof. The item still burns: the pool
// judges it without that proof, and the block built from the pool carries it so.
TEST(FinalityPoolsOnChain, EvidenceOutlivesADepositThatProvesItsNewKey) {
  ChainFixture f;
  staked_attested_chain(f);
  const NetworkParams& params = f.params();
  const std::uint8_t staked = 2, fresh = 50;
  const BlsKey48 key = test::fixture_bls_key(staked), new_key = test::fixture_bls_key(fresh);
  const Evidence item = f.double_vote_with_new_key(staked, fresh, f.height() / params.finality_epoch_blocks);
  EvidencePool pool;
  EvidenceContext ctx = context_of(f);
  const EvidenceVerdict first = judge_evidence(ctx, params, item);
  ASSERT_EQ(first.kind, EvidenceVerdict::Kind::Burns);
  ASSERT_TRUE(add_to_evidence_pool(pool, item, first, ctx.bound, ctx.in_epoch_set()));

  test::BlockContents with_deposit = f.attested_contents();
  with_deposit.transactions.push_back(f.stake_deposit(f.spendable(), params.min_stake, 60, fresh, 100'000));
  f.mine(with_deposit);
  ctx = context_of(f);
  ASSERT_TRUE(ctx.next_state->proven_keys.contains(new_key));

  // Judged again on the new tip (a re-check, or a peer's copy), it burns key 2's stake and
  // now the new deposit too.
  const EvidenceVerdict again = recheck_evidence(ctx, params, item);
  ASSERT_EQ(again.kind, EvidenceVerdict::Kind::Burns);
  EXPECT_EQ(again.burns, (std::map<BlsKey48, std::uint64_t>{{key, 10 * COIN}, {new_key, params.min_stake}}));
  EXPECT_EQ(judge_evidence(ctx, params, item).kind, EvidenceVerdict::Kind::Burns);

  // The template's pick: were it refused, the entry would be demoted and then given up.
  const std::vector<Evidence> picks = collect_pooled_evidence(pool, skip_outside_epoch(f.chain()), ctx.bound, 16);
  ASSERT_EQ(picks, std::vector<Evidence>{item});
  auto choice = chain::pick_block_evidence(f.chain(), picks);
  ASSERT_TRUE(choice.ok()) << choice.error().text();
  EXPECT_TRUE(choice->refused.empty());
  ASSERT_EQ(choice->carry.size(), 1u);
  Evidence carried = item;
  carried.proofs.clear();
  EXPECT_EQ(choice->carry[0], carried);

  test::BlockContents contents = f.attested_contents();
  contents.evidence = choice->carry;
  f.mine(contents);
  for (const BlsKey48& k : {key, new_key}) {
    auto burned = chain::is_finality_key_burned(f.chain(), k);
    ASSERT_TRUE(burned.ok());
    EXPECT_TRUE(*burned);
  }
  EXPECT_EQ(check_evidence_pool(pool), "");
}

TEST(FinalityPoolsOnChain, EvidencePathsInTheirOrder) {
  ChainFixture f;
  staked_attested_chain(f);
  const NetworkParams& params = f.params();
  const std::uint64_t epoch = f.height() / params.finality_epoch_blocks;
  EvidencePool pool;

  // Votes arrive: search under the pool lock, judge with none, file under it again.
  EvidenceContext ctx = context_of(f);
  const Evidence by_1 = f.double_vote(1, epoch);
  const SignedFinalityVote votes[] = {by_1.first, by_1.second};
  std::vector<Evidence> found = search_votes(pool, votes, params, ctx);
  ASSERT_EQ(found, std::vector<Evidence>{by_1});
  std::vector<Evidence> relay = file_judged(pool, judge_all(ctx, params, found), ctx);
  EXPECT_EQ(relay, std::vector<Evidence>{by_1});

  // An item filed while the next state could not be built waits unchecked in `secondary`;
  // the refresh after the next block picks it, and its re-check makes it live.
  const Evidence by_4 = f.double_vote(4, epoch);
  EXPECT_TRUE(add_to_evidence_pool(pool, by_4, EvidenceVerdict::unchecked(), ctx.bound, ctx.in_epoch_set()));
  EXPECT_EQ(collect_pooled_evidence(pool, skip_outside_epoch(f.chain()), ctx.bound, 16), std::vector<Evidence>{by_1});

  f.mine(f.attested_contents());
  ctx = context_of(f);
  std::vector<Evidence> picks = refresh_after_block(pool, ctx, /*reset_given_up=*/false);
  ASSERT_EQ(picks, std::vector<Evidence>{by_4});
  relay = file_judged(pool, recheck_all(ctx, params, picks), ctx);
  EXPECT_EQ(relay, std::vector<Evidence>{by_4});
  const auto offered = collect_pooled_evidence(pool, skip_outside_epoch(f.chain()), ctx.bound, 16);
  EXPECT_EQ(offered.size(), 2u);
  // Both go into one block.
  auto choice = chain::pick_block_evidence(f.chain(), offered);
  ASSERT_TRUE(choice.ok()) << choice.error().text();
  EXPECT_EQ(choice->carry.size(), 2u);
  EXPECT_EQ(check_evidence_pool(pool), "");
}

TEST(FinalityPoolsOnChain, Verdicts) {
  ChainFixture f;
  staked_attested_chain(f);
  const NetworkParams& params = f.params();
  const std::uint64_t epoch = f.height() / params.finality_epoch_blocks;
  const EvidenceContext ctx = context_of(f);

  // A key without stake is outside the epoch.
  EXPECT_EQ(judge_evidence(ctx, params, f.double_vote(9, epoch)).kind, EvidenceVerdict::Kind::OutsideEpoch);
  // A forged signature is rejected.
  Evidence forged = f.double_vote(3, epoch);
  forged.second.signature = forged.first.signature;
  EXPECT_EQ(judge_evidence(ctx, params, forged).kind, EvidenceVerdict::Kind::Rejected);
  // Votes older than finality counted are rejected.
  ASSERT_TRUE(ctx.bound.has_value());
  if (*ctx.bound > 0) {
    EXPECT_EQ(judge_evidence(ctx, params, f.double_vote(3, *ctx.bound - 1)).kind, EvidenceVerdict::Kind::Rejected);
  }
  // Votes that don't conflict are rejected by the block-content rules.
  Evidence same = f.double_vote(3, epoch);
  same.second = same.first;
  EXPECT_EQ(judge_evidence(ctx, params, same).kind, EvidenceVerdict::Kind::Rejected);
  // Without a next state nothing can be checked.
  EvidenceContext blind = ctx;
  blind.next_state.reset();
  EXPECT_EQ(judge_evidence(blind, params, f.double_vote(3, epoch)).kind, EvidenceVerdict::Kind::Unchecked);
  EXPECT_EQ(judge_evidence(ctx, params, f.double_vote(3, epoch)).kind, EvidenceVerdict::Kind::Burns);

  // The same items as a peer sends them.
  using Peer = PeerEvidenceJudgement::Kind;
  struct Case {
    const char* name;
    Evidence item;
    Peer kind;
    std::string error;
  };
  const Case cases[] = {
      {"no stake behind the key", f.double_vote(9, epoch), Peer::NotForUs, ""},
      {"votes finality never counted", f.double_vote(3, *ctx.bound == 0 ? 0 : *ctx.bound - 1),
       *ctx.bound == 0 ? Peer::Burns : Peer::NotForUs, ""},
      {"votes that don't conflict", same, Peer::Malformed, "malformed evidence"},
      {"a forged signature", forged, Peer::Refused, "evidence signature"},
      {"a double vote", f.double_vote(3, epoch), Peer::Burns, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerEvidenceJudgement j = judge_peer_evidence(ctx, params, c.item);
    EXPECT_EQ(j.kind, c.kind);
    EXPECT_EQ(j.error, c.error);
    if (j.kind == Peer::Burns) {
      EXPECT_EQ(j.verdict.burns.at(test::fixture_bls_key(3)), 10 * COIN);
    }
  }
  // Without a next state a peer's item is not looked at.
  EXPECT_EQ(judge_peer_evidence(blind, params, f.double_vote(3, epoch)).kind, Peer::NotForUs);
}

TEST(FinalityPoolsOnChain, BoundBeforeFinality) {
  ChainFixture f;
  f.mine_many(3);
  const EvidenceContext ctx = context_of(f);
  EXPECT_FALSE(ctx.bound.has_value());
  EXPECT_TRUE(ctx.epoch_keys->empty());
  FinalityState state;
  EXPECT_EQ(relevance_bound(state), std::nullopt);
  state.activation_epoch = 0;
  EXPECT_EQ(relevance_bound(state), 0u);
  state.activation_epoch = 7;
  EXPECT_EQ(relevance_bound(state), 6u);
}

}  // namespace
}  // namespace qmar::finality_pools
