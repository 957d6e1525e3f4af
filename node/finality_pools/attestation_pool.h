// The attestation pool: the signed finality votes the node has received and checked, kept
// so that a block template can carry them aggregated, the keep-alive thread can relay them
// again and the finality signer can see what a key has signed elsewhere.
//
// Entries are grouped by what they sign (target epoch, committee slot, whole vote), so that
// all signatures over one vote for one slot aggregate into one signature with a bit field.
// A second index keeps, per key, the latest distinct votes it was seen to sign.
//
// It is an engine: no lock, thread or clock. The node keeps one behind its attestation-pool
// mutex, taken after the chain lock when both are needed; every call below assumes it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bls.h"
#include "common/bytes.h"
#include "common/hash.h"
#include "consensus/finality_records.h"
#include "node/finality_pools/key_order.h"
#include "node/finality_pools/small_sorted.h"

namespace qmar::finality_pools {

inline constexpr std::uint64_t MAX_POOLED_SIGNATURES = 50'000;
inline constexpr std::size_t MAX_VOTES_PER_KEY = 16;

// Votes in field order: slot height, source epoch, source hash, target epoch, target hash.
struct FinalityVoteLess {
  bool operator()(const FinalityVote& a, const FinalityVote& b) const;
};
bool finality_vote_less(const FinalityVote& a, const FinalityVote& b);

struct GroupKey {
  std::uint64_t epoch = 0;  // the vote's target epoch, first so that groups sort by epoch
  std::uint32_t slot = 0;
  FinalityVote vote;
};
struct GroupKeyLess {
  bool operator()(const GroupKey& a, const GroupKey& b) const;
};

struct PooledVote {
  BlsKey48 key{};
  BlsSignature96 signature{};
  // The signature decompressed once on insert, so that each template's aggregation only
  // adds points; nothing when it is not a valid point (its group then never aggregates).
  std::optional<BlsSignaturePoint> point;
};

struct AttestationGroup {
  std::uint64_t bit_count = 0;  // bytes of the last inserted bit field x 8
  std::map<std::uint64_t, PooledVote> signers;  // committee position -> key and signature
};

// A signature that a connected block's attestations took out of the pool, kept so that the
// block's disconnection can put it back: the new branch may still need it, and only its
// signer's own node would otherwise send it again (and only while it is the vote due).
struct CoveredSignature {
  GroupKey group;
  std::uint64_t index = 0;      // the signer's committee position
  std::uint64_t bit_count = 0;  // its group's bit count when it was taken out
  PooledVote vote;
};

// Most signatures kept aside for all connected blocks together; past it a block's
// signatures simply leave the pool.
inline constexpr std::uint64_t MAX_COVERED_SIGNATURES = MAX_POOLED_SIGNATURES;

struct AttestationPool {
  std::map<GroupKey, AttestationGroup, GroupKeyLess> groups;
  std::uint64_t total = 0;  // signers over all groups
  std::map<BlsKey48, SmallSortedSet<FinalityVote, FinalityVoteLess>, FinalityKeyLess> votes_by_key;
  std::map<Hash256, std::vector<CoveredSignature>> covered;  // by the id of the block that took them
  std::uint64_t covered_total = 0;                           // signatures over all of `covered`
};

// Files a checked single-signer attestation under its group; true when the signature was
// added (false when the pool holds 50,000 signatures or the signer index is taken).
bool insert_attestation(AttestationPool& pool, const Attestation& attestation, const BlsKey48& signer_key,
                        std::uint64_t signer_index, std::uint64_t bit_count);

// Records that the key signed the vote, keeping the key's 16 greatest votes.
void file_vote_by_key(AttestationPool& pool, const BlsKey48& key, const FinalityVote& vote);

// The key's votes, ascending; empty for an unknown key.
std::vector<FinalityVote> votes_of_key(const AttestationPool& pool, const BlsKey48& key);

// Drops what is too old for a block of finality epoch `epoch`: groups (and signatures kept
// aside for disconnections) below epoch - 1 and per-key votes whose target epoch is below
// epoch - 4.
void prune_attestations_before(AttestationPool& pool, std::uint64_t epoch);

// Drops the key's signatures over the vote, in every slot (a connected block carries them).
void remove_covered_attestations(AttestationPool& pool, const BlsKey48& key, const FinalityVote& vote);
// The same for the block `block` on the active chain, keeping what it drops aside under the
// block's id (within MAX_COVERED_SIGNATURES) for restore_covered_attestations.
void set_aside_covered_attestations(AttestationPool& pool, const Hash256& block, const BlsKey48& key,
                                    const FinalityVote& vote);

// Decides whether a signature kept aside goes back: its single-signer attestation and key.
using RestoreFilter = std::function<bool(const Attestation&, const BlsKey48&)>;
// The block was disconnected: the signatures its connection set aside go back into the pool
// where `keep` accepts them (and the pool has room), and the block's entry is dropped. The
// number put back.
std::size_t restore_covered_attestations(AttestationPool& pool, const Hash256& block, const RestoreFilter& keep);

// Decides which signers go into an aggregate: (target epoch, slot index, vote, signer index).
using SignerFilter = std::function<bool(std::uint64_t, std::uint32_t, const FinalityVote&, std::uint64_t)>;

struct AggregatedAttestation {
  Attestation attestation;
  std::vector<BlsKey48> keys;  // the signers, in ascending index order
};

// One aggregate per group with an accepted signer, in group order; a group holding a
// signature that is not a valid point is left out.
std::vector<AggregatedAttestation> aggregate_pooled_attestations(const AttestationPool& pool,
                                                                 const SignerFilter& filter);

struct SingleAttestation {
  Attestation attestation;
  BlsKey48 key{};
};

// Every pooled signature again as a single-signer attestation with its key, in group and
// signer order.
std::vector<SingleAttestation> collect_rebroadcast_attestations(const AttestationPool& pool);

// The one position a bit field names; nothing when no bit or more than one is set.
std::optional<std::uint64_t> single_signer_index(ByteSpan bits);

// Whether the pool keeps its invariants: the total matches the groups, no empty group, no
// per-key set empty or above 16. A description of the first broken one, or empty. For tests.
std::string check_attestation_pool(const AttestationPool& pool);

}  // namespace qmar::finality_pools
