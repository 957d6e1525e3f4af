#include "consensus/evidence_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/amount.h"
#include "common/bls.h"
#include "consensus/stake_changes_ffg.h"
#include "consensus/tests/finality_fixture.h"

namespace qmar {
namespace {

using test::outpoint_of;

// Three BLS keys, ascending; a double vote (same target epoch, two target hashes).
struct EvidenceFixture {
  const NetworkParams& p = regtest_params();  // epoch length 5
  FfgDomain domain;
  std::vector<BlsSecretKey> secrets;
  std::vector<BlsKey48> keys;
  FinalityState st;

  EvidenceFixture() {
    Hash256 genesis;
    genesis.bytes.fill(0x22);
    domain = ffg_domain(p, genesis);
    std::vector<std::pair<BlsKey48, BlsSecretKey>> pairs;
    for (std::uint8_t i = 0; i < 3; ++i) {
      ByteArray<32> ikm{};
      ikm.fill(static_cast<std::uint8_t>(0x70 + i));
      BlsSecretKey sk = *bls_keygen(ikm);
      pairs.emplace_back(*bls_public_key(sk), sk);
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, s] : pairs) {
      keys.push_back(k);
      secrets.push_back(s);
    }
    st.activation_epoch = 10;
    for (const BlsKey48& k : keys) st.proven_keys.insert(k, 1);
  }

  SignedFinalityVote signed_vote(std::vector<std::size_t> who, std::uint64_t target, std::uint8_t hash_fill) const {
    SignedFinalityVote v;
    v.vote = FinalityVote{target * 5 + 2, target - 1, Hash256{}, target, Hash256{}};
    v.vote.target_hash.bytes.fill(hash_fill);
    const Hash256 digest = finality_vote_digest(domain, v.vote);
    std::vector<BlsSignature> sigs;
    for (std::size_t i : who) {
      v.keys.push_back(keys[i]);
      sigs.push_back(*bls_sign(secrets[i], digest.span()));
    }
    v.signature = *bls_aggregate_signatures(sigs);
    return v;
  }

  Evidence double_vote(std::vector<std::size_t> first, std::vector<std::size_t> second, std::uint64_t t1 = 12,
                       std::uint64_t t2 = 12) const {
    return Evidence{signed_vote(first, t1, 0xa1), signed_vote(second, t2, 0xa2), {}};
  }

  std::string run(const Evidence& ev, std::uint64_t height = 200, bool sigs = true) {
    auto r = process_evidence(st, p, domain, height, ev, FinalityExtras{}, sigs);
    return r ? "ok" : r.error().reason;
  }
};

TEST(ProcessEvidence, RefusalsInOrder) {
  EvidenceFixture base;
  base.st.stakes.insert(outpoint_of(1), test::stake_of(outpoint_of(1), base.keys[0], COIN,
                                                        FinalityStakeStatus::Active));
  const Evidence good = base.double_vote({0, 1}, {0});

  {
    EvidenceFixture f = base;
    f.st.activation_epoch.reset();
    Evidence ev = good;
    ev.first.signature[0] ^= 1;  // whatever else is wrong
    EXPECT_EQ(f.run(ev), "evidence before finality has switched on");
  }
  {
    EvidenceFixture f = base;
    EXPECT_EQ(f.run(f.double_vote({0}, {0}, 9, 12)), "ok");  // 9 = activation - 1
    EvidenceFixture g = base;
    EXPECT_EQ(g.run(g.double_vote({0}, {0}, 8, 12)), "evidence for votes finality never counted");
  }
  {
    EvidenceFixture f = base;
    Evidence ev = good;
    ev.second.keys[0].fill(0xff);  // not a point
    EXPECT_EQ(f.run(ev), "evidence names an invalid key");
  }
  {
    EvidenceFixture f = base;
    Evidence ev = good;
    ev.proofs.push_back(InlineProof{f.keys[1], *bls_pop_prove(f.secrets[1])});
    EXPECT_EQ(f.run(ev), "an inline proof for a proven key");  // even a valid one
  }
  {
    // Key 1 is named by one vote only: still needs a proof, though it is not punished.
    EvidenceFixture f = base;
    f.st.proven_keys.erase(f.keys[1]);
    EXPECT_EQ(f.run(good), "evidence names a key with no proof of possession");
    Evidence with_bad = good;
    with_bad.proofs.push_back(InlineProof{f.keys[1], *bls_pop_prove(f.secrets[2])});
    EXPECT_EQ(f.run(with_bad), "evidence inline proof");
    Evidence with_proof = good;
    with_proof.proofs.push_back(InlineProof{f.keys[1], *bls_pop_prove(f.secrets[1])});
    EXPECT_EQ(f.run(with_proof), "ok");
    EXPECT_FALSE(f.st.burned_keys.contains(f.keys[1]));
  }
  {
    EvidenceFixture f = base;
    Evidence ev = good;
    ev.second.signature = ev.first.signature;
    EXPECT_EQ(f.run(ev), "evidence signature");
    EvidenceFixture g = base;
    EXPECT_EQ(g.run(ev, 200, false), "ok");  // replay skips every pairing
  }
  {
    EvidenceFixture f = base;
    f.st.burned_keys.insert(f.keys[0]);
    EXPECT_EQ(f.run(good), "evidence burns nothing");
    EvidenceFixture g = base;
    g.st.stakes.get_mut(outpoint_of(1))->status = FinalityStakeStatus::Exited;
    UnbondingEntry u;
    u.outpoint = outpoint_of(2);
    u.finality_key = g.keys[0];
    u.withdrawable_epoch = 40;  // withdrawable at the burn epoch
    g.st.unbonding.insert(u.outpoint, u);
    const FinalityState before = g.st;
    EXPECT_EQ(g.run(good), "evidence burns nothing");
    EXPECT_EQ(g.st, before);
  }
}

// The split the template path makes: the checks that need no state first (with no lock),
// then process_evidence with those known good. Every item is refused or burns as the full
// step has it; an item the first half passes fails, if at all, with the full step's text,
// the rules that read the state (proofs against the proven keys) still run, and what it
// burns is the same.
TEST(ProcessEvidence, SignaturesCheckedApartGiveTheFullStep) {
  EvidenceFixture base;
  base.st.stakes.insert(outpoint_of(1), test::stake_of(outpoint_of(1), base.keys[0], COIN,
                                                        FinalityStakeStatus::Active));
  const Evidence good = base.double_vote({0, 1}, {0});
  struct Case {
    const char* name;
    std::function<void(EvidenceFixture&, Evidence&)> change;
  };
  const std::vector<Case> cases = {
      {"valid", [](EvidenceFixture&, Evidence&) {}},
      {"invalid key", [](EvidenceFixture&, Evidence& ev) { ev.second.keys[0].fill(0xff); }},
      {"proof for a proven key",
       [](EvidenceFixture& f, Evidence& ev) { ev.proofs.push_back(InlineProof{f.keys[1], *bls_pop_prove(f.secrets[1])}); }},
      {"no proof of possession", [](EvidenceFixture& f, Evidence&) { f.st.proven_keys.erase(f.keys[1]); }},
      {"inline proof by another key",
       [](EvidenceFixture& f, Evidence& ev) {
         f.st.proven_keys.erase(f.keys[1]);
         ev.proofs.push_back(InlineProof{f.keys[1], *bls_pop_prove(f.secrets[2])});
       }},
      {"inline proof",
       [](EvidenceFixture& f, Evidence& ev) {
         f.st.proven_keys.erase(f.keys[1]);
         ev.proofs.push_back(InlineProof{f.keys[1], *bls_pop_prove(f.secrets[1])});
       }},
      {"signature", [](EvidenceFixture&, Evidence& ev) { ev.second.signature = ev.first.signature; }},
      {"burns nothing", [](EvidenceFixture& f, Evidence&) { f.st.burned_keys.insert(f.keys[0]); }},
      {"bad signature before finality",
       [](EvidenceFixture& f, Evidence& ev) {
         f.st.activation_epoch.reset();
         ev.first.signature[0] ^= 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceFixture full = base;
    Evidence ev = good;
    c.change(full, ev);
    EvidenceFixture split = full;
    auto whole = process_evidence(full.st, full.p, full.domain, 200, ev, FinalityExtras{}, EvidenceSignatures::check);
    const auto first_half = check_evidence_signatures(ev, split.domain);
    if (!first_half.ok()) {
      EXPECT_FALSE(whole.ok());
      continue;
    }
    auto rest = process_evidence(split.st, split.p, split.domain, 200, ev, FinalityExtras{},
                                 EvidenceSignatures::known_good);
    ASSERT_EQ(rest.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_EQ(*rest, *whole);
      EXPECT_EQ(split.st, full.st);
    } else {
      EXPECT_EQ(rest.error().reason, whole.error().reason);
    }
  }
  // What the first half stops, with the full step's texts.
  Evidence forged = good;
  forged.second.signature = forged.first.signature;
  EXPECT_EQ(check_evidence_signatures(forged, base.domain).error().reason, "evidence signature");
  Evidence bad_key = good;
  bad_key.second.keys[0].fill(0xff);
  EXPECT_EQ(check_evidence_signatures(bad_key, base.domain).error().reason, "evidence names an invalid key");
  Evidence bad_proof = good;
  bad_proof.proofs.push_back(InlineProof{base.keys[1], *bls_pop_prove(base.secrets[2])});
  EXPECT_EQ(check_evidence_signatures(bad_proof, base.domain).error().reason, "evidence inline proof");
  EXPECT_TRUE(check_evidence_signatures(good, base.domain).ok());
}

TEST(ProcessEvidence, BurnsStakesAndUnbondingOfSharedKeys) {
  EvidenceFixture f;
  const BlsKey48 k = f.keys[0];
  f.st.stakes.insert(outpoint_of(1), test::stake_of(outpoint_of(1), k, 5 * COIN, FinalityStakeStatus::Active));
  FinalityStake exiting = test::stake_of(outpoint_of(2), k, 5 * COIN, FinalityStakeStatus::Exiting);
  exiting.exit_epoch = 100;
  f.st.stakes.insert(outpoint_of(2), exiting);
  f.st.stakes.insert(outpoint_of(3), test::stake_of(outpoint_of(3), k, 2 * COIN, FinalityStakeStatus::Deposited));
  UnbondingEntry waiting;
  waiting.outpoint = outpoint_of(4);
  waiting.finality_key = k;
  waiting.amount = 3 * COIN;
  f.st.unbonding.insert(waiting.outpoint, waiting);
  UnbondingEntry free = waiting;
  free.outpoint = outpoint_of(5);
  free.withdrawable_epoch = 40;
  f.st.unbonding.insert(free.outpoint, free);
  f.st.burned_total = 7;

  FinalityExtras extras;
  extras.created_stakes.push_back(outpoint_of(3));
  // Key 2 is shared too but holds nothing: it joins the burned keys all the same.
  auto r = process_evidence(f.st, f.p, f.domain, 200, f.double_vote({0, 2}, {0, 1, 2}), extras, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<BurnEntry>{{outpoint_of(1), 500'000'000, false},
                                        {outpoint_of(3), 200'000'000, true},
                                        {outpoint_of(4), 300'000'000, false}}));
  EXPECT_EQ(f.st.burned_total, 7u + 1'000'000'000);
  EXPECT_TRUE(f.st.burned_keys.contains(f.keys[0]));
  EXPECT_FALSE(f.st.burned_keys.contains(f.keys[1]));  // named by one vote only
  EXPECT_TRUE(f.st.burned_keys.contains(f.keys[2]));
  // Burn epoch 200 / 5 = 40: exit epochs lowered to 42.
  EXPECT_EQ(f.st.stakes.get(outpoint_of(1))->exit_epoch, 42u);
  EXPECT_EQ(f.st.stakes.get(outpoint_of(1))->status, FinalityStakeStatus::Exited);
  EXPECT_EQ(f.st.stakes.get(outpoint_of(2))->exit_epoch, 42u);
  EXPECT_EQ(f.st.stakes.get(outpoint_of(2))->status, FinalityStakeStatus::Exited);
  EXPECT_FALSE(f.st.unbonding.contains(outpoint_of(4)));
  EXPECT_TRUE(f.st.unbonding.contains(outpoint_of(5)));
  // Again: everything shared is burned already.
  EXPECT_EQ(f.run(f.double_vote({0}, {0})), "evidence burns nothing");
}

// The parent unstaked an Active stake and carried evidence burning its key: its burns hold
// the new unbonding entry (same block), not the Unstaked stake. Cancelling the parent
// restores the stake, takes back the entry's amount and burns the stake itself instead.
TEST(RevertCancelledParent, RestoresAndReburns) {
  EvidenceFixture f;
  const BlsKey48 k = f.keys[0];
  test::add_active_stake(f.st, outpoint_of(1), k, 5 * COIN, 3);
  f.st.burned_total = 100;
  const FinalityState before_parent = f.st;

  const Hash256 unstake = outpoint_of(0x50).txid;
  auto extras = apply_stake_spends(f.st, f.p, 200,
                                   std::vector<StakeChange>{StakeSpend{outpoint_of(1)},
                                                            StakeUnstake{unstake, {outpoint_of(1)},
                                                                         {{outpoint_of(0x50), 5 * COIN}}}});
  ASSERT_TRUE(extras);
  auto burns = process_evidence(f.st, f.p, f.domain, 200, f.double_vote({0}, {0}), *extras, true);
  ASSERT_TRUE(burns);
  EXPECT_EQ(*burns, (std::vector<BurnEntry>{{outpoint_of(0x50), 5 * COIN, true}}));
  EXPECT_EQ(f.st.burned_total, 100 + 5 * COIN);

  auto again = revert_cancelled_parent(f.st, f.p, 205, *extras, *burns);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<BurnEntry>{{outpoint_of(1), 5 * COIN, false}}));
  EXPECT_EQ(f.st.burned_total, 100 + 5 * COIN);
  const FinalityStake& s = *f.st.stakes.get(outpoint_of(1));
  EXPECT_EQ(s.status, FinalityStakeStatus::Exited);
  EXPECT_EQ(s.exit_epoch, 43u);  // 205 / 5 + 2
  EXPECT_EQ(s.unstake_txid, Hash256{});
  EXPECT_FALSE(f.st.unbonding.contains(outpoint_of(0x50)));

  // A parent with no burns: the revert alone gives back the state before it.
  FinalityState plain = before_parent;
  auto ex = apply_stake_spends(plain, f.p, 200, std::vector<StakeChange>{StakeDeposit{outpoint_of(9), COIN, k}});
  ASSERT_TRUE(ex);
  auto none = revert_cancelled_parent(plain, f.p, 205, *ex, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(plain, before_parent);

  // A same-block burn larger than the total cannot be taken back.
  FinalityState low = before_parent;
  const std::vector<BurnEntry> big = {{outpoint_of(9), 1000, true}};
  auto under = revert_cancelled_parent(low, f.p, 205, FinalityExtras{}, big);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().reason, "burned total underflows");
}

TEST(EvidenceKeySets, AscendingAndUnique) {
  EvidenceFixture f;
  Evidence ev = f.double_vote({1, 2}, {0, 1});
  ev.proofs = {InlineProof{f.keys[2], {}}, InlineProof{f.keys[0], {}}, InlineProof{f.keys[2], {}}};
  auto named = collect_key_ref_set(ev);
  ASSERT_EQ(named.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(named[i].get(), f.keys[i]);
  auto proofs = collect_record_key_set(ev);
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_EQ(proofs[0].get(), f.keys[0]);
  EXPECT_EQ(proofs[1].get(), f.keys[2]);
}

}  // namespace
}  // namespace qmar

#include "consensus/tests/finality_sim.h"

namespace qmar {
namespace {

// On the running regtest chain, a validator signs two votes for epoch 11: the evidence
// burns its one stake (proven by its deposit, so no inline proof) and its weight ends two
// epochs later. The five others keep finality going, but in committees of 1, 2 and 2 the
// first two slots hold 3 of 5, so each boundary justifies only a - 2 and the finalized
// checkpoint trails by four epochs.
TEST(ProcessEvidence, DoubleVoteOnTheScenarioChain) {
  test::FinalitySim sim(6);
  sim.run_to_epoch(11);
  const BlsKey48 key = sim.keys[3];
  auto vote = [&](std::uint8_t fill) {
    SignedFinalityVote v;
    v.keys = {key};
    v.vote = FinalityVote{57, 10, test::ListBranch::id_at(50), 11, Hash256{}};
    v.vote.target_hash.bytes.fill(fill);
    v.signature = *bls_sign(sim.secret_of(key), finality_vote_digest(sim.domain, v.vote).span());
    return v;
  };
  const Evidence ev{vote(1), vote(2), {}};
  auto burns = process_evidence(sim.state, sim.params, sim.domain, 57, ev, FinalityExtras{}, true);
  ASSERT_TRUE(burns) << burns.error().text();
  EXPECT_EQ(*burns, (std::vector<BurnEntry>{{test::outpoint_of(0x13), 10 * COIN, false}}));
  EXPECT_EQ(sim.state.burned_total, 10 * COIN);
  EXPECT_EQ(sim.state.stakes.get(test::outpoint_of(0x13))->exit_epoch, 13u);
  EXPECT_EQ(validator_weights(sim.state, 13)[*sim.state.validator_index.get(key)], 0u);
  sim.run_to_epoch(16);
  EXPECT_EQ(sim.state.justification_bits, 0b1110);
  EXPECT_EQ(sim.state.current_justified.epoch, 14u);
  EXPECT_EQ(sim.state.finalized.epoch, 12u);
}

}  // namespace
}  // namespace qmar
