// The chain's side of the service-node registry: what every block does to it (counting the
// first-five committee seats and carried votes of nodes, dropping the delegation of a spent
// stake, presenting a stake as it votes), the update at every staking-epoch boundary
// (expiring tombs, retiring and releasing failing nodes, putting scheduled changes and
// pending delegations in force, recomputing the minimum self-stake and the active-node
// count), the commitments of the registry, and the check of a transaction's records against
// the tip for the mempool.
//
// Everything goes through a DelegationSession, so each step sees the writes of the steps
// before it and every change ends up in the block's change set.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "consensus/coin.h"
#include "consensus/delegation_records.h"
#include "consensus/delegation_rules.h"
#include "consensus/errors.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"
#include "consensus/stake.h"
#include "consensus/vote.h"
#include "node/chain/delegation_index.h"
#include "node/chain/store.h"

namespace qmar::chain {

// Seats drawn from a block's vote committee whose duty is counted.
inline constexpr std::uint64_t DUTY_SEATS = 5;

// Draws the block's first five committee stakes and, for each one that votes under a
// service node's key, counts a seat, and a carried vote when the block carries its vote.
void count_committee_duty(DelegationSession& session, const StakeSnapshot& snapshot, const Hash256& seed,
                          std::span<const BlockVote> votes);

// A spent stake leaves its delegation entry behind no longer.
void drop_stake_delegation(DelegationSession& session, const OutPoint& stake);

// The stake with the key its votes verify under, and its node's commission and reward lock
// when it is delegated to an active node that is not retiring.
StakeEntry delegated_stake_view(const DelegationSession& session, StakeEntry stake);

// The amounts the delegation rules check: every stake counted under its delegation entry.
DelegationAmounts build_helper_node_totals(const DelegationSession& session, std::span<const StakeEntry> stakes);
// Takes a stake's amount back out under its current delegation entry.
void remove_stake_from_totals(DelegationAmounts& totals, const DelegationSession& session, const StakeEntry& stake);

// How release_delegations treats pending moves to a released key.
enum class ReleaseMode : std::uint8_t {
  current_only = 0,   // only the current node is cleared
  with_pending = 1,   // a pending move to the key is cancelled too
};

// Every delegation entry whose current node is one of `keys` loses it.
void release_delegations(DelegationSession& session, const std::set<PublicKey33>& keys, ReleaseMode mode);

// The staking-epoch update at `height` (a multiple of the staking epoch length). `stakes`
// are the unspent stakes; `minted` is the chain's issued-supply total. Fails only when a
// node's self-stake overflows.
Status<DelegationError> registry_epoch_update(DelegationSession& session, std::span<const StakeEntry> stakes,
                                              std::uint64_t height, std::uint64_t minted,
                                              const NetworkParams& params);

// The registry as one session lists it.
struct RegistrySnapshot {
  std::vector<std::pair<PublicKey33, HelperNodeRecord>> nodes;
  std::vector<std::pair<OutPoint, DelegationEntry>> entries;
  std::vector<std::pair<PublicKey33, std::uint32_t>> tombs;
  RegistryMeta meta;
};

RegistrySnapshot take_registry_snapshot(const DelegationSession& session);

// The three chunked lists of the registry and its counters.
RegistryOpening registry_commitments(const RegistrySnapshot& registry);

// What a stake-snapshot block commits to besides its stakes: the registry opening with its
// root and node count, and the chunked lists of its finality state with that state's root.
struct RegistryAndFinalityCommitments {
  RegistryOpening registry;
  Hash256 registry_root;
  std::uint32_t registry_count = 0;
  FinalityListChunks finality;
  Hash256 ffg_root;

  friend bool operator==(const RegistryAndFinalityCommitments&, const RegistryAndFinalityCommitments&) = default;
};

RegistryAndFinalityCommitments registry_and_finality_commitments(const RegistrySnapshot& registry,
                                                                 const FinalityState& finality);

// The coin under an outpoint in the tip's coin set, nothing when unspent by no one, or the
// store's failure.
using TipCoinLookup = std::function<Result<std::optional<Coin>, StoreError>(const OutPoint&)>;

// Whether a transaction's records (as check_registry_record decoded them) still apply on
// the tip, for a block at `next_height`. `binding` is the outpoint the transaction's first
// input spends. Writes nothing.
Status<DelegationError> check_registry_records(const DelegationSession& session,
                                               std::span<const RegistryRecord> records, const OutPoint& binding,
                                               const TipCoinLookup& coins, const NetworkParams& params,
                                               std::uint64_t next_height);

}  // namespace qmar::chain
