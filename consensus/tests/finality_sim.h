// A small chain of finality states on regtest parameters: validators with real BLS keys
// deposit at height 1, and every committee slot's members (except the silent ones)
// attest, their attestation included in the block after the slot.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/amount.h"
#include "common/bls.h"
#include "consensus/attestation_check.h"
#include "consensus/committee.h"
#include "consensus/epoch.h"
#include "consensus/stake_changes_ffg.h"
#include "consensus/tests/finality_fixture.h"

namespace qmar::test {

struct FinalitySim {
  const NetworkParams& params = regtest_params();
  FfgDomain domain;
  FinalityState state = new_finality_state();
  ListBranch branch{0};
  std::vector<BlsSecretKey> secrets;
  std::vector<BlsKey48> keys;
  std::set<BlsKey48> silent;
  std::map<std::pair<std::uint64_t, Hash256>, std::vector<Committee>> committee_cache;
  std::uint64_t height = 1;
  std::uint64_t attestations_applied = 0;

  explicit FinalitySim(std::size_t validators, Amount amount = 10 * COIN) {
    Hash256 genesis;
    genesis.bytes.fill(0x6e);
    domain = ffg_domain(params, genesis);
    std::vector<StakeChange> deposits;
    for (std::size_t i = 0; i < validators; ++i) {
      ByteArray<32> ikm{};
      ikm.fill(static_cast<std::uint8_t>(0x40 + i));
      secrets.push_back(*bls_keygen(ikm));
      keys.push_back(*bls_public_key(secrets.back()));
      deposits.push_back(StakeDeposit{outpoint_of(static_cast<std::uint8_t>(0x10 + i)), amount, keys.back()});
    }
    auto extras = apply_stake_spends(state, params, 1, deposits);
    EXPECT_TRUE(extras);
  }

  const BlsSecretKey& secret_of(const BlsKey48& key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return secrets[i];
    ADD_FAILURE() << "unknown key";
    return secrets[0];
  }

  CommitteeLookup lookup() {
    return [this](std::uint64_t epoch, std::uint32_t slot) -> const Committee* {
      auto seed = committee_seed(params, epoch, branch);
      if (!seed) return nullptr;
      auto key = std::make_pair(epoch, *seed);
      auto it = committee_cache.find(key);
      if (it == committee_cache.end())
        it = committee_cache.emplace(key, epoch_committees(state, params, epoch, *seed)).first;
      return slot < it->second.size() ? &it->second[slot] : nullptr;
    };
  }

  // The attestation of the slot at `slot_height` by its members that are not silent, as a
  // block at `including` would carry it; nothing when nobody attests.
  std::optional<Attestation> attestation_for(std::uint64_t slot_height, std::uint64_t including) {
    const std::uint64_t length = params.finality_epoch_blocks;
    const std::uint64_t t = slot_height / length;
    const auto slot = static_cast<std::uint32_t>(slot_height % length - params.committee_slot_offset);
    const Committee* committee = lookup()(t, slot);
    if (!committee || committee->empty()) return std::nullopt;
    std::vector<std::uint32_t> positions;
    std::vector<BlsSignature> sigs;
    Attestation a;
    a.slot_index = slot;
    a.vote.slot_height = slot_height;
    const Checkpoint& source = t == including / length ? state.current_justified : state.previous_justified;
    a.vote.source_epoch = source.epoch;
    a.vote.source_hash = source.block_hash;
    a.vote.target_epoch = t;
    a.vote.target_hash = ListBranch::id_at(t * length);
    const Hash256 digest = finality_vote_digest(domain, a.vote);
    for (std::size_t pos = 0; pos < committee->size(); ++pos) {
      const BlsKey48& key = state.validators[(*committee)[pos]].finality_key;
      if (silent.count(key)) continue;
      positions.push_back(static_cast<std::uint32_t>(pos));
      sigs.push_back(*bls_sign(secret_of(key), digest.span()));
    }
    if (positions.empty()) return std::nullopt;
    a.participation_bits = make_participation_bits(committee->size(), positions);
    a.signature = *bls_aggregate_signatures(sigs);
    return a;
  }

  // Applies the next block: the boundary step at an epoch start, then the attestation of
  // the slot just before it, if there is one.
  void next_block() {
    ++height;
    const std::uint64_t length = params.finality_epoch_blocks;
    branch.set_tip(height - 1);
    if (height % length == 0) process_epoch_boundary(state, params, height / length, branch);
    const std::uint64_t prev = height - 1;
    if (prev % length >= params.committee_slot_offset) {
      if (auto a = attestation_for(prev, height)) {
        auto r = apply_attestation(state, params, domain, height, *a, branch, lookup(), true);
        ASSERT_TRUE(r) << r.error().text() << " at height " << height;
        ++attestations_applied;
      }
    }
  }

  // Runs blocks until the boundary into `epoch` has been applied (and that block's
  // attestation).
  void run_to_epoch(std::uint64_t epoch) {
    while (height < epoch * params.finality_epoch_blocks) next_block();
  }

  const ValidatorRecord& validator_of(const BlsKey48& key) const {
    return state.validators[*state.validator_index.get(key)];
  }
};

}  // namespace qmar::test
