// The stake root: the 157-byte record whose digest every header commits to. For the voter
// period that holds the block it commits to the stakes that may vote (a sum tree over their
// leaves), every other unspent stake (a chunked list of leaves), whether voting is on, the
// coins minted so far, the service-node registry and the finality state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/codec.h"
#include "common/hash.h"
#include "consensus/stake.h"

namespace qmar {

inline constexpr std::size_t STAKE_ROOT_SIZE = 157;
inline constexpr std::size_t STAKE_LEAF_MESSAGE_SIZE = 356;
inline constexpr std::size_t STAKE_CHUNK_LEAVES = 1024;

struct StakeRoot {
  Hash256 top;                  // sum-tree root over the voting stakes
  std::uint64_t total_units = 0;  // their amounts summed
  std::uint32_t count = 0;      // number of voting stakes
  std::uint8_t active = 0;      // the snapshot's voting flag, 0 or 1
  Hash256 rest;                 // list root of every other unspent stake
  std::uint32_t rest_count = 0;
  std::uint64_t minted_units = 0;
  Hash256 registry;             // the service-node registry's root
  std::uint32_t registry_count = 0;
  Hash256 ffg;                  // the finality state's root

  friend bool operator==(const StakeRoot&, const StakeRoot&) = default;
};

void encode_stake_root(const StakeRoot& r, Encoder& e);
// An active byte above 1 is InvalidValue "active must be 0 or 1".
DecodeResult<StakeRoot> decode_stake_root(Decoder& d);
// tagged_hash("QMAR/stake-root/v3", the 157-byte encoding).
Hash256 stake_root_digest(const StakeRoot& r);

// tagged_hash("QMAR/stake-leaf/v3", outpoint txid || index || created height (low 32 bits)
// || amount || lock || voting key || reward lock || signing key || commission || commission
// lock || finality key || deposit signature).
Hash256 stake_leaf_hash(const StakeEntry& entry);

// One node of the stake sum tree.
struct StakeNode {
  Hash256 hash;
  std::uint64_t sum = 0;

  friend bool operator==(const StakeNode&, const StakeNode&) = default;
};

// tagged_hash("QMAR/stake-node/v1", left hash || left sum || right hash || right sum).
Hash256 stake_node_hash(const StakeNode& left, const StakeNode& right);
// Pairs are folded level by level, an odd last node moving up unchanged; no node gives the
// zero hash with sum 0. Nothing when a sum overflows.
std::optional<StakeNode> stake_sum_tree_root(std::span<const StakeNode> nodes);
// The sum-tree root of each run of 1024 consecutive leaf nodes (the last run shorter);
// nothing when a sum overflows.
std::optional<std::vector<StakeNode>> stake_chunk_roots(std::span<const StakeNode> leaves);

// The registry's and the finality state's part of a stake root.
struct RegistryRoots {
  Hash256 registry;
  Hash256 ffg;
  std::uint64_t minted_units = 0;
  std::uint32_t registry_count = 0;

  friend bool operator==(const RegistryRoots&, const RegistryRoots&) = default;
};

// The record over the voting and the other stakes, each taken in outpoint order. Nothing
// when an outpoint occurs twice (within a list or across both), a list is longer than a u32
// can count, or the voting amounts overflow.
std::optional<StakeRoot> compute_stake_root(std::vector<StakeEntry> voting, std::vector<StakeEntry> others,
                                            bool active, const RegistryRoots& registry);

// The record of an empty stake set over the empty registry and a new finality state.
StakeRoot empty_stake_root();

}  // namespace qmar
